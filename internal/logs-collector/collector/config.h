// The collector's configuration, filled from the command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "logconfig/config.h"
#include "support/flags.h"

namespace collector {

struct LogsCollectorConfig {
  logconfig::Config Log;
  std::string ExtensionName;
  std::chrono::nanoseconds PollInterval{0};
  std::chrono::nanoseconds ProcessTimeout{0};
  std::string ObservabilityDepsKey;
  std::string WorkloadSelectorKey;
  int64_t TailLines = 0;

  // Resets every field except ExtensionName to its default and returns the "logs-collector"
  // flag set whose options write into this record, which must outlive the set.
  std::unique_ptr<support::FlagSet> Flags();
};

// The defaults: level info, format "auto", poll every 10s, time out after 20m0s, dependency
// annotation "observability-deps", workload label "app", 200 tail lines.
LogsCollectorConfig DefaultConfig();

}  // namespace collector
