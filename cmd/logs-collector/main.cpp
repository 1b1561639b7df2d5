// logs-collector: follows the container logs of an extension's pods while the extension is being
// installed, upgraded or rolled back, and re-emits each line as a record on standard output.
#include <string>
#include <vector>

#include "cmd/logs-collector/exit.h"
#include "cmd/logs-collector/parse_config.h"
#include "cmd/logs-collector/run.h"
#include "extension-framework/pkg/podinfo/podinfo.h"
#include "extension-framework/pkg/signal/signal.h"
#include "internal/logs-collector/collector/config.h"

int main(int argc, char** argv) {
  using namespace logs_collector;
  collector::LogsCollectorConfig config;
  // Before anything can start a thread: the signal set-up must be inherited by every thread.
  support::Context ctx = extension_framework::signal::GetContextWithOSSignalHandler();

  exitIfError(parseConfig(config, std::vector<std::string>(argv + 1, argv + argc)),
              "failed to parse flags");
  std::shared_ptr<support::Logger> log = config.Log.Logger();
  auto ns = extension_framework::podinfo::GetPodNamespace();
  exitIfError(ns, "failed to get pod namespace");

  return run(config, log, *ns, ctx);
}
