// logs-collector: follows the container logs of an extension's pods while the extension is being
// installed, upgraded or rolled back, and re-emits each line as a record on standard output.
#include <malloc.h>

#include <cstdlib>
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
  // Every followed container has threads of its own, and glibc gives threads up to eight malloc
  // arenas per core, each keeping freed memory of its own: on a large node that is most of the
  // resident memory. The hot path does not allocate, so one arena costs no contention there
  // (against two: the same throughput and delay, 3% less memory with 1,000 containers).
  // MALLOC_ARENA_MAX still decides when it is set.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 1);
  exitOnResourceExhaustion();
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
