#include "internal/logs-collector/collector/logs_collector.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "kube/labels/selector.h"
#include "support/thread.h"

namespace collector {

using namespace std::chrono_literals;

namespace {

// What a pod task sends back into the queue when it found no threads to follow its pod with.
constexpr const char* kNoThreadsEvent = "no threads";

}  // namespace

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
  auto extensions = operations::NewExtensionConfig(std::move(crClient),
                                                   config.ObservabilityDepsKey);
  return std::make_unique<LogsCollector>(std::move(pods), std::move(extensions), std::move(logger),
                                         config.PollInterval, config.ProcessTimeout);
}

support::Error LogsCollector::StartLogsCollector(const support::Context& ctx, const std::string& ns,
                                                 operations::ListOptions& listOptions,
                                                 const operations::LogOptions& logOptions) {
  auto [cctx, cancel] = support::WithCancel(ctx);
  support::Channel<operations::PodEvent> events(100);

  // Declared after the queue so that it is joined before the queue goes away, on every path.
  std::jthread collection(
      [this, cctx = cctx, &logOptions, &events] { collectLogs(cctx, logOptions, events); });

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
  // A followed pod: its follow runs on the pod operations' own threads, or, where they cannot
  // do that, on a thread of its own.
  struct PodTask {
    std::atomic<bool> done = false;
    std::jthread thread;
  };
  std::list<PodTask> tasks;
  std::mutex tasks_mu;  // `done` is set under it, and the end of a follow told under it
  std::condition_variable tasks_cv;
  // Pod tasks that have finished are joined as the loop goes, so a long run with many pods
  // coming and going holds only the live ones.
  auto reap = [&tasks] {
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->done.load(std::memory_order_acquire)) {
        if (it->thread.joinable()) it->thread.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
  };

  // Each followed pod's latest state, for its task (its containers restart or start late), and
  // the context its task runs under. Only this task touches the map.
  struct Followed {
    std::shared_ptr<operations::PodUpdates> updates;
    support::Context ctx;
    // Whether its wait for threads was logged: once per pod, however often it is tried.
    std::shared_ptr<std::atomic<bool>> told = std::make_shared<std::atomic<bool>>(false);
    bool queued = false;  // in `waiting`
  };
  std::map<std::string, Followed> followed;

  // Pods that could not be started for lack of threads (see support/thread.h), oldest first:
  // started again when the delay has passed, 250 ms while threads come free, doubling to 8 s
  // while none do. Their logs wait in the kubelet meanwhile.
  std::list<std::string> waiting;
  std::chrono::milliseconds retry_delay{0};
  support::Clock::time_point retry_at{};
  auto wait = [&](const std::string& name, Followed& f) {
    if (f.queued) return;
    f.queued = true;
    waiting.push_back(name);
    if (retry_delay.count() == 0) {
      retry_delay = 250ms;
      retry_at = support::Clock::now() + retry_delay;
    }
  };
  auto tell = [this](const std::string& name, const Followed& f, const support::Error& err) {
    if (!f.told->exchange(true)) {
      log->Errorf("cannot follow pod {} yet, err: {}; trying again", name, err);
    }
  };
  // Starts the pod's follow; false when no thread was to be had.
  auto start = [&](const std::string& name, const Followed& f) {
    auto& task = tasks.emplace_back();
    auto finished = [this, &task, &tasks_mu, &tasks_cv, &events, &tell, name,
                     f](support::Result<void> r) {
      if (!r) {
        if (r.error().Is(operations::NoThreads())) {
          // Nothing of it was read: the loop starts it again later. (Only a follow on a thread
          // of its own ends so, and that thread may wait here.)
          tell(name, f, r.error());
          (void)events.Send(f.ctx, operations::PodEvent{kNoThreadsEvent, *f.updates->Latest()});
        } else {
          log->Errorf("failed streaming logs for pod {}, err: {}", name, r.error());
          podList->Delete(name);
        }
      }
      std::lock_guard lock(tasks_mu);
      task.done.store(true, std::memory_order_release);
      tasks_cv.notify_all();  // under the lock: the variable goes once the last follow is told
    };
    auto started = PodOperations->StartFollowPod(f.ctx, f.updates, logOptions, finished);
    if (!started) {
      tasks.pop_back();
      tell(name, f, started.error());
      return false;
    }
    if (*started) return true;
    auto thread = support::StartThread([this, finished, f, &logOptions] {
      finished(PodOperations->FollowPod(f.ctx, f.updates, logOptions));
    });
    if (!thread) {
      tasks.pop_back();
      tell(name, f, thread.error());
      return false;
    }
    task.thread = std::move(*thread);
    return true;
  };
  auto startWaiting = [&] {
    reap();  // a pod task that ended has left its threads free
    bool started = false;
    while (!waiting.empty()) {
      // A name whose pod was deleted meanwhile (and maybe created again, and then queued anew or
      // started) is passed over.
      auto it = followed.find(waiting.front());
      if (it != followed.end() && it->second.queued && !it->second.ctx.IsDone()) {
        if (!start(it->first, it->second)) break;
        it->second.queued = false;
        started = true;
      }
      waiting.pop_front();
    }
    retry_delay = waiting.empty() ? std::chrono::milliseconds(0)
                  : started       ? std::chrono::milliseconds(250ms)
                                  : std::min(retry_delay * 2, std::chrono::milliseconds(8s));
    retry_at = support::Clock::now() + retry_delay;
  };

  while (true) {
    if (!waiting.empty() && support::Clock::now() >= retry_at) startWaiting();
    support::Result<operations::PodEvent> next = support::Error("");
    if (waiting.empty()) {
      next = events.Recv(ctx);
    } else {
      auto [rctx, rcancel] = support::WithDeadline(ctx, retry_at);
      next = events.Recv(rctx);
    }
    if (!next) {
      if (ctx.IsDone()) break;  // the queue is never closed
      continue;  // time to start the waiting pods again
    }
    reap();
    auto event = std::make_shared<operations::PodEvent>(std::move(*next));
    // A copy: the pod moves into its updates below.
    const std::string name = event->Pod.ObjectMeta.Name;
    if (event->Type == kNoThreadsEvent) {
      // Unless the pod was deleted meanwhile (and maybe created again: another UID).
      if (auto it = followed.find(name);
          it != followed.end() && !it->second.ctx.IsDone() &&
          it->second.updates->Latest()->ObjectMeta.UID == event->Pod.ObjectMeta.UID) {
        wait(name, it->second);
      }
      continue;
    }
    log->Infof("{}, pod:{}, status:{}", event->Type, name, event->Pod.Status.Phase);
    if (event->Type == "DELETED") {
      podList->Delete(name);
      followed.erase(name);
      continue;
    }
    if (event->Type != "ADDED" && event->Type != "MODIFIED") continue;
    if (podList->Get(name)) {
      // Also an ADDED: a watch opened again lists every pod it matches as added.
      if (auto it = followed.find(name); it != followed.end())
        it->second.updates->Update(std::move(event->Pod));
      continue;
    }
    auto [pctx, pcancel] = support::WithCancel(ctx);
    podList->Add(name, pcancel);
    Followed& f = followed
                      .insert_or_assign(
                          name,
                          Followed{std::make_shared<operations::PodUpdates>(std::move(event->Pod)),
                                   pctx})
                      .first->second;
    // Behind pods already waiting for threads, this one waits too.
    if (!waiting.empty() || !start(name, f)) wait(name, f);
  }

  log->Info("stopping collecting logs, err: context canceled");
  podList->RLock();
  for (const auto& [name, cancel] : podList->entry) {
    if (cancel) cancel();
  }
  podList->RUnlock();
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
  std::unique_lock lock(tasks_mu);
  tasks_cv.wait(lock, [&] {
    return std::all_of(tasks.begin(), tasks.end(),
                       [](const PodTask& t) { return t.done.load(std::memory_order_acquire); });
  });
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
