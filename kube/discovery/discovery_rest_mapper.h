// The REST mapper built from one discovery snapshot.
#pragma once

#include <memory>
#include <vector>

#include "kube/discovery/discovery_client.h"
#include "kube/discovery/rest_mapper.h"

namespace kube {

// A mapper over the groups and resources of one discovery. Immutable once built, so any number of
// threads may use it at once.
//
// - Every resource of a group version whose name has no "/" (subresources are left out) maps its
//   kind to the resource's plural name and singular name (singularName, else the lower-cased
//   kind), with scope "namespace" when namespaced and "root" otherwise. The lower-cased kind is
//   known as a kind too.
// - Preference: core v1 first; then for each group in discovery order its preferred version and
//   then its other versions in the order the server lists them; then any version of each group.
// - RESTMapping(gk, versions): the first of `versions` that serves the kind; when no version is
//   given, the best by preference. Versions that are given but none serves the kind: no match.
// - KindFor/ResourceFor/KindsFor/ResourcesFor accept partially specified resources: empty group or
//   version match any; the resource may be plural or singular, in any case. The plural lookups
//   answer best first; the single ones fail when two matches tie on every preference.
std::shared_ptr<RESTMapper> NewDiscoveryRESTMapper(const std::vector<APIGroupResources>& groups);

}  // namespace kube
