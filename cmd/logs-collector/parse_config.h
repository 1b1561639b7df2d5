// Turning the process arguments into the collector's configuration.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logs-collector/collector/config.h"
#include "support/error.h"

namespace logs_collector {

// `args` are the process arguments after the program's name. The first one is the extension's
// name, whatever it looks like, and is parsed again with the rest, so an option standing first
// both names the extension and takes effect. Parse failures and help requests write their line
// and the usage text to `out` (standard error when empty) before they are handed back.
support::Result<void> parseConfig(collector::LogsCollectorConfig& config,
                                  const std::vector<std::string>& args,
                                  std::function<void(std::string_view)> out = nullptr);

}  // namespace logs_collector
