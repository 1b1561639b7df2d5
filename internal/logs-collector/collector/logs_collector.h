// The collector: follows the logs of the selected pods while the extension is being installed,
// and watches the extension's state to know when that is over.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/logs-collector/collector/config.h"
#include "internal/logs-collector/collector/list.h"
#include "internal/logs-collector/operations/extension_operations.h"
#include "internal/logs-collector/operations/options.h"
#include "internal/logs-collector/operations/pod_operations.h"
#include "kube/clientset/pods.h"
#include "kube/dynamic/object_client.h"
#include "support/channel.h"
#include "support/context.h"
#include "support/error.h"
#include "support/log.h"

namespace collector {

class LogsCollector {
 public:
  LogsCollector(std::shared_ptr<operations::PodOperations> pods,
                std::shared_ptr<operations::ExtensionOperations> extensions,
                std::shared_ptr<support::Logger> log, std::chrono::nanoseconds pollInterval,
                std::chrono::nanoseconds timeout);

  // One run of log collection: lists the pods, queues them, starts the watch, hands the monitor
  // its start signal and follows pods until `ctx` ends or the watch fails. Adds the
  // do-not-collect-logs requirement to `listOptions`. Always ends with an error, as a rule
  // "watch on pods stopped, err: context canceled" after an orderly end.
  support::Error StartLogsCollector(const support::Context& ctx, const std::string& ns,
                                    operations::ListOptions& listOptions,
                                    const operations::LogOptions& logOptions);

  // Polls the extension's state once collection is under way; ends with an error in every case
  // (a terminal state, the time-out, three failed reads, cancellation).
  support::Error MonitorExtensionStatus(const support::Context& ctx, const std::string& ns,
                                        const std::string& name);

  // The operations the collector holds, offered as its own.
  support::Result<operations::Extension> GetExtension(const support::Context& ctx,
                                                      const std::string& ns,
                                                      const std::string& name) {
    return ExtensionOperations->GetExtension(ctx, ns, name);
  }
  std::vector<std::string> GetExtensionDeps(const support::Context& ctx,
                                            const operations::Extension& ext) {
    return ExtensionOperations->GetExtensionDeps(ctx, ext);
  }
  support::Result<kube::Time> GetExtensionLastApplied(const support::Context& ctx,
                                                      const operations::Extension& ext) {
    return ExtensionOperations->GetExtensionLastApplied(ctx, ext);
  }

  std::shared_ptr<operations::PodOperations> PodOperations;
  std::shared_ptr<operations::ExtensionOperations> ExtensionOperations;

 private:
  friend class CollectorTestPeer;

  // The collection loop: takes events until `ctx` ends, starts and stops pod tasks.
  void collectLogs(const support::Context& ctx, const operations::LogOptions& logOptions,
                   support::Channel<operations::PodEvent>& events);

  // The start signal: an unbuffered hand-over from the collector to the monitor.
  support::Channel<bool> startExtensionMonitor{0};
  std::shared_ptr<support::Logger> log;
  std::unique_ptr<List> podList;
  std::chrono::nanoseconds pollInterval;
  std::chrono::nanoseconds timeout;
};

// Builds the collector with its own logger from `config.Log`.
std::unique_ptr<LogsCollector> NewLogsCollector(std::shared_ptr<kube::Clientset> k8sClientSet,
                                                std::shared_ptr<kube::ObjectClient> crClient,
                                                const LogsCollectorConfig& config);

// True when the monitor ended because the extension reached a terminal state.
bool IsErrorTerminalState(const support::Error& err);

}  // namespace collector
