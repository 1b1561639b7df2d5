/*
 * Takes the extension's name from the first argument, then has a flag set made from the same
 * configuration parse the whole list; a missing or empty name returns before any flag is looked
 * at.
 */
#include "cmd/logs-collector/parse_config.h"

#include <utility>

namespace logs_collector {

support::Result<void> parseConfig(collector::LogsCollectorConfig& config,
                                  const std::vector<std::string>& args,
                                  std::function<void(std::string_view)> out) {
  if (args.empty() || args[0].empty()) {
    return support::Error("extension name not passed in argument");
  }
  config.ExtensionName = args[0];
  auto flags = config.Flags();
  if (out) flags->SetOutput(std::move(out));
  return flags->Parse(args);
}

}  // namespace logs_collector
