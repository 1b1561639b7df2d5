#include "internal/logs-collector/collector/logs_collector.h"

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "kube/labels/selector.h"

namespace collector {

using namespace std::chrono_literals;

LogsCollector::LogsCollector(std::shared_ptr<operations::PodOperations> pods,
                             std::shared_ptr<operations::ExtensionOperations> extensions,
                             std::shared_ptr<support::Logger> log,
                             std::chrono::nanoseconds pollInterval,
                             std::chrono::nanoseconds timeout)
    : PodOperations(std::move(pods)),
      ExtensionOperations(std::move(extensions)),
      log(std::move(log)),
      podList(newList()),
      pollInterval(pollInterval),
      timeout(timeout) {}

std::unique_ptr<LogsCollector> NewLogsCollector(std::shared_ptr<kube::Clientset> k8sClientSet,
                                                std::shared_ptr<kube::ObjectClient> crClient,
                                                const LogsCollectorConfig& config) {
  auto logger = config.Log.Logger();
  auto pods = operations::NewPodConfig(std::move(k8sClientSet), logger);
  auto extensions = operations::NewExtensionConfig(std::move(crClient), config.ObservabilityDepsKey);
  return std::make_unique<LogsCollector>(std::move(pods), std::move(extensions), std::move(logger),
                                         config.PollInterval, config.ProcessTimeout);
}

support::Error LogsCollector::StartLogsCollector(const support::Context& ctx,
                                                 const std::string& ns,
                                                 operations::ListOptions& listOptions,
                                                 const operations::LogOptions& logOptions) {
  auto [cctx, cancel] = support::WithCancel(ctx);
  support::Channel<operations::PodEvent> events(100);

  // Declared after the queue so that it is joined before the queue goes away, on every path.
  std::jthread collection([this, cctx = cctx, &logOptions, &events] {
    collectLogs(cctx, logOptions, events);
  });

  static const char* const kKey = "do-not-collect-logs";
  auto requirement = kube::NewRequirement(kKey, kube::selection::NotIn, {"yes"});
  if (!requirement) {
    cancel();
    return support::Wrap(requirement.error(), fmt::format("adding requirement {} failed", kKey));
  }
  listOptions.AddRequirement(*requirement);

  auto pods = PodOperations->ListPods(cctx, ns, listOptions);
  if (!pods) {
    log->Errorf("error listing pods, err: {}", pods.error());
    cancel();
    return support::WrapWithText(pods.error(),
                                 fmt::format("error listing pods, err: {}", pods.error()));
  }
  for (auto& pod : *pods) {
    if (!events.Send(cctx, operations::PodEvent{"ADDED", std::move(pod)})) break;
  }

  // Written by the watch task; read only after it has been joined.
  std::optional<support::Error> result;
  std::jthread watch([&, cctx = cctx, cancel = cancel] {
    support::Error err = PodOperations->WatchOnPods(cctx, ns, listOptions, events);
    log->Error(err.Message());
    result = err;
    cancel();
  });

  // The monitor may already have stopped; then the run context has ended and the signal is
  // dropped.
  (void)startExtensionMonitor.Send(ctx, true);

  watch.join();
  collection.join();
  return *result;
}

void LogsCollector::collectLogs(const support::Context& ctx,
                                const operations::LogOptions& logOptions,
                                support::Channel<operations::PodEvent>& events) {
  struct PodTask {
    std::atomic<bool> done = false;
    std::jthread thread;
  };
  std::list<PodTask> tasks;
  // Pod tasks that have finished are joined as the loop goes, so a long run with many pods
  // coming and going holds only the live ones.
  auto reap = [&tasks] {
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->done.load(std::memory_order_acquire)) {
        it->thread.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
  };

  // The latest state of each followed pod, for its task: its containers restart or start late.
  // Only this task touches the map.
  std::map<std::string, std::shared_ptr<operations::PodUpdates>> states;

  while (true) {
    auto next = events.Recv(ctx);
    if (!next) break;  // only the end of ctx: the queue is never closed
    reap();
    auto event = std::make_shared<operations::PodEvent>(std::move(*next));
    const std::string& name = event->Pod.ObjectMeta.Name;
    log->Infof("{}, pod:{}, status:{}", event->Type, name, event->Pod.Status.Phase);

    if (event->Type == "DELETED") {
      podList->Delete(name);
      states.erase(name);
      continue;
    }
    if (event->Type != "ADDED" && event->Type != "MODIFIED") continue;
    if (podList->Get(name)) {
      // Also an ADDED: a watch opened again lists every pod it matches as added.
      if (auto it = states.find(name); it != states.end()) it->second->Update(event->Pod);
      continue;
    }

    auto [pctx, pcancel] = support::WithCancel(ctx);
    podList->Add(name, pcancel);
    auto updates = std::make_shared<operations::PodUpdates>(event->Pod);
    states[name] = updates;
    auto& task = tasks.emplace_back();
    task.thread = std::jthread([this, &task, event, updates, pctx = pctx, &logOptions] {
      if (auto r = PodOperations->FollowPod(pctx, updates, logOptions); !r) {
        log->Errorf("failed streaming logs for pod {}, err: {}", event->Pod.ObjectMeta.Name,
                    r.error());
        podList->Delete(event->Pod.ObjectMeta.Name);
      }
      task.done.store(true, std::memory_order_release);
    });
  }

  log->Info("stopping collecting logs, err: context canceled");
  podList->RLock();
  for (const auto& [name, cancel] : podList->entry) {
    if (cancel) cancel();
  }
  podList->RUnlock();
  for (auto& t : tasks) t.thread.join();
}

support::Error LogsCollector::MonitorExtensionStatus(const support::Context& ctx,
                                                     const std::string& ns,
                                                     const std::string& name) {
  auto end = [this](const std::string& reason, support::Level level) {
    std::string text = fmt::format("stopping monitoring extension state, err: {}", reason);
    log->Log(level, text);
    return support::Error(text);
  };
  // The time-out counts from here, across the wait for the start signal and every read.
  auto [tctx, tcancel] = support::WithTimeout(ctx, timeout);
  auto ended = [&] {
    tcancel();
    if (ctx.IsDone()) return end("context cancelled", support::Level::kError);
    return end("timeout", support::Level::kError);
  };

  if (!startExtensionMonitor.Recv(tctx)) return ended();
  log->Info("starting to monitor extension status");

  while (true) {
    if (tctx.WaitFor(pollInterval)) return ended();

    std::optional<operations::Extension> ext;
    for (int attempt = 1;; ++attempt) {
      // Under the time-out too: a server that never answers must not hold the run past it.
      auto got = ExtensionOperations->GetExtension(tctx, ns, name);
      if (got) {
        ext = std::move(*got);
        break;
      }
      log->Errorf("failed to get extension, err: {}", got.error());
      if (tctx.IsDone() && !ctx.IsDone()) return ended();
      if (attempt == 3) {
        tcancel();
        return end("timed out waiting for the condition", support::Level::kError);
      }
      // Cut short by cancellation: the remaining attempts then fail at once.
      ctx.WaitFor(2s);
    }

    int32_t state = ext->Status.State;
    if (state == 2 || state == 4 || state == 5) {
      tcancel();
      return end(fmt::format("extension state '{}' reported", state), support::Level::kInfo);
    }
  }
}

bool IsErrorTerminalState(const support::Error& err) {
  const std::string& text = err.Message();
  for (int state : {4, 2, 5}) {
    if (text.find(fmt::format("extension state '{}' reported", state)) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace collector
