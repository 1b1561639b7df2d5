// Reading kubeconfig files the way kubectl does: a list of files merged into one view, paths
// inside each file taken relative to that file, and one context chosen from the view.
#pragma once

#include <string>
#include <vector>

#include "kube/config/rest_config.h"
#include "support/error.h"

namespace kube {

// The files KUBECONFIG names (':'-separated; empty entries dropped, repeats kept once), or none
// when it is unset or empty.
std::vector<std::string> KubeconfigPathsFromEnv();

// "<home>/.kube/config", the home directory being HOME or, when HOME is unset or empty, the
// account database's entry for this user.
support::Result<std::string> DefaultKubeconfigPath();

// The configuration of context `context_override` (or of the current context when empty) in
// the merged view of `paths`. Files that do not exist are skipped; for every map (clusters,
// users, contexts) the first file that names a key wins, and so does the first current-context.
support::Result<RestConfig> KubeconfigConfigFromFiles(const std::vector<std::string>& paths,
                                                      const std::string& context_override = "");

}  // namespace kube
