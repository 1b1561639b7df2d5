/*
 * Supplies the collector's default settings and offers them as command-line options. Flags() takes
 * its defaults from DefaultConfig(), so the two agree, and binds its options to the record it is
 * called on; parsing the returned set later writes straight into that record.
 */
#include "internal/logs-collector/collector/config.h"

namespace collector {

using namespace std::chrono_literals;

LogsCollectorConfig DefaultConfig() {
  LogsCollectorConfig c;
  // The logging defaults are whatever the logging flags say they are.
  auto log_flags = c.Log.Flags();
  (void)log_flags->Set("log-format", "auto");
  (void)log_flags->Set("log-level", "info");
  c.PollInterval = 10s;
  c.ProcessTimeout = 1200s;
  c.ObservabilityDepsKey = "observability-deps";
  c.WorkloadSelectorKey = "app";
  c.TailLines = 200;
  return c;
}

std::unique_ptr<support::FlagSet> LogsCollectorConfig::Flags() {
  const LogsCollectorConfig defaults = DefaultConfig();
  auto flags = std::make_unique<support::FlagSet>("logs-collector");

  // These options write into this record's own Log, and copying them into the new set lets one
  // Parse call handle both groups.
  auto log_flags = Log.Flags();
  log_flags->VisitAll([&](const support::Flag& f) {
    if (flags->Lookup(f.name) == nullptr) flags->AddFlag(f);
  });

  // Registering an option also stores its default in the bound field, so a value set before
  // Flags() is lost: a TailLines of 7 becomes 200.
  flags->DurationVar(&PollInterval, "extension-poll-interval", defaults.PollInterval,
                     "Poll interval to monitor extension status periodically.");
  flags->DurationVar(&ProcessTimeout, "process-timeout", defaults.ProcessTimeout,
                     "Timeout value for process to exit.");
  flags->StringVar(&ObservabilityDepsKey, "observability-deps-key", defaults.ObservabilityDepsKey,
                   "Extension's annotation key to read dependent extension names.");
  flags->StringVar(&WorkloadSelectorKey, "workload-selector-key", defaults.WorkloadSelectorKey,
                   "Label key to identify extension's workloads");
  flags->Int64Var(&TailLines, "log-tail-lines", defaults.TailLines, "number of log lines to tail");
  return flags;
}

}  // namespace collector
