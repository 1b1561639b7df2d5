#include "cmd/logs-collector/run.h"

#include "cmd/logs-collector/exit.h"

namespace logs_collector {

int run(const collector::LogsCollectorConfig& config, const std::shared_ptr<support::Logger>& log,
        const std::string& ns, const support::Context& ctx) {
  (void)ctx;
  // This build carries no cluster client yet: say so on both channels and fail.
  log->WithFields({{"name", config.ExtensionName}, {"namespace", ns}})
      .Info("log collection is not available in this build");
  exitWithError(support::Error("log collection is not available in this build"),
                "logs-collector:");
}

}  // namespace logs_collector
