#include "cmd/logs-collector/run.h"

#include <chrono>
#include <optional>

#include "cmd/logs-collector/exit.h"
#include "extensions/pkg/kubernetes/client/client.h"
#include "internal/logs-collector/collector/logs_collector.h"
#include "internal/logs-collector/operations/options.h"
#include "kube/clientset/pods.h"
#include "kube/config/klog.h"
#include "kube/config/rest_config.h"
#include "kube/core/scheme.h"
#include "kube/labels/selector.h"
#include "kube/meta/time.h"
#include "pkg/apis/apis.h"
#include "support/log.h"
#include "support/task_group.h"

namespace logs_collector {

using namespace std::chrono_literals;

namespace {

// How long start-up may spend reading the extension.
constexpr auto kStartupTimeout = 120s;

// The value of the `component` field on the client facility's own log lines.
constexpr const char* kClientLogComponent = "kube-client";

}  // namespace

int run(const collector::LogsCollectorConfig& config, const std::shared_ptr<support::Logger>& log,
        const std::string& ns, const support::Context& ctx) {
  // The client facility's own log output becomes info records of our logger. It logs from the
  // threads of its callers, the status monitor among them, which a stalled reader must not hold
  // up: the records queue instead of waiting for the output.
  auto client_log = log->WithField("component", kClientLogComponent)
                        .Writer(support::Level::kInfo, support::LineWriter::Delivery::kQueue);
  drainBeforeExit(client_log.get());
  kube::SetLogOutput([writer = client_log.get()](std::string_view line) {
    std::string text(line);
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    (void)writer->Write(support::Context::Background(), text);
  });

  log->Info("setting up rest config");
  auto rest_config = kube::LoadClusterConfig();
  exitIfError(rest_config, "failed to get rest config");
  auto shared_config = std::make_shared<kube::RestConfig>(std::move(*rest_config));

  log->Info("setting up scheme");
  exitIfError(apis::AddToScheme(kube::ProcessScheme()), "unable add APIs to scheme");

  // The extension reads go over a transport of their own. The log streams, whose transport waits
  // for their readers and so for standard output, have theirs already (the REST client keeps such
  // streams apart), so a blocked output stops neither the status polls nor the end of the run at a
  // terminal state; keeping the monitor off the pod watch's connection as well costs one more
  // connection. Clients of different configurations never share a transport; the user agent makes
  // the difference, and tells the API server's audit log which reads are the monitor's.
  auto object_config = std::make_shared<kube::RestConfig>(*shared_config);
  object_config->user_agent = shared_config->user_agent + "-monitor";
  auto k8s_client = client::NewK8SClient(ctx, object_config, log->AsEntry());
  exitIfError(k8s_client, "unable to set up object client");

  auto clientset = kube::Clientset::New(*shared_config);
  exitIfError(clientset, "unable to set up kubernetes client-set");

  auto logs_collector = collector::NewLogsCollector(*clientset, (*k8s_client)->CachingClient(),
                                                    config);

  auto [startup_ctx, cancel_startup] = support::WithTimeout(ctx, kStartupTimeout);

  auto ext = logs_collector->GetExtension(startup_ctx, ns, config.ExtensionName);
  exitIfError(ext, "unable to get extension");

  log->WithFields({{"component", "extension-info"},
                   {"name", ext->ObjectMeta.Name},
                   {"actual_version", ext->Status.Version},
                   {"previous_version", ext->Status.PreviousVersion},
                   {"desired_version", ext->Spec.Version}})
      .Info("extension info");

  std::vector<std::string> deps = logs_collector->GetExtensionDeps(startup_ctx, *ext);

  std::optional<kube::Time> last_applied;
  if (auto t = logs_collector->GetExtensionLastApplied(startup_ctx, *ext); t) {
    last_applied = *t;
  } else {
    log->Error(t.error().Message());
  }

  auto requirement = kube::NewRequirement(config.WorkloadSelectorKey, kube::selection::In, deps);
  exitIfError(requirement, "could not form requirement to list pods");

  operations::ListOptions list_options;
  list_options.AddRequirement(*requirement).Running();

  operations::LogOptions log_options;
  log_options.Follow(true);
  if (last_applied) {
    log_options.SinceTime(*last_applied);
  } else {
    log_options.TailLines(config.TailLines);
  }

  support::Result<void> result;
  {
    support::TaskGroup group(ctx);
    // However the run ends, the records still in flight get kOutputGrace to reach the output; a
    // reader that does not read must not keep the run from ending.
    auto give_up = group.Context().OnDone(
        [] { support::GiveUpOutputsAt(support::Clock::now() + kOutputGrace); });
    group.Go([&](const support::Context& gctx) -> support::Result<void> {
      return logs_collector->MonitorExtensionStatus(gctx, ns, config.ExtensionName);
    });
    group.Go([&](const support::Context& gctx) -> support::Result<void> {
      return logs_collector->StartLogsCollector(gctx, ns, list_options, log_options);
    });
    result = group.Wait();
  }

  // Both tasks always end with an error; only a terminal extension state is a normal end.
  support::Error err = result ? support::Error("task group ended without an error")
                              : result.error();
  if (!collector::IsErrorTerminalState(err)) exitWithError(err, "process exited: ");
  log->Info(err.Message());

  // The normal way out: the start-up context first, then the client-log writer.
  cancel_startup();
  kube::SetLogOutput(nullptr);
  drainBeforeExit(nullptr);
  client_log->Close();
  client_log.reset();
  // The last records, the end above among them, reach a reader that reads; the run's end has
  // already set how long a reader that does not read may hold them.
  support::FlushOutputs(support::Clock::now() + kOutputGrace);
  return 0;
}

}  // namespace logs_collector
