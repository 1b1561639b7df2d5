// The run of one collection, from a parsed configuration to the end of the process.
#pragma once

#include <memory>
#include <string>

#include "internal/logs-collector/collector/config.h"
#include "support/context.h"
#include "support/log.h"

namespace logs_collector {

// Runs the collection for `config` in namespace `ns` on the run context `ctx`, logging through
// `log`. Ends the process through exitIfError on any failure; returns the exit status otherwise.
int run(const collector::LogsCollectorConfig& config, const std::shared_ptr<support::Logger>& log,
        const std::string& ns, const support::Context& ctx);

}  // namespace logs_collector
