#include "internal/logs-collector/operations/pod_operations.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "support/event_loop.h"
#include "support/record_output.h"
#include "support/task.h"
#include "support/thread.h"

namespace operations {
const support::Error& NoThreads() {
  static const support::Error e = support::Error::Sentinel("no thread to follow the pod with yet");
  return e;
}

podConfig::podConfig(std::shared_ptr<kube::Clientset> clientSet,
                     std::shared_ptr<support::Logger> log)
    : clientSet(std::move(clientSet)), log(std::move(log)) {}

std::shared_ptr<PodOperations> NewPodConfig(std::shared_ptr<kube::Clientset> clientSet,
                                            std::shared_ptr<support::Logger> logger) {
  return std::make_shared<podConfig>(std::move(clientSet), std::move(logger));
}

support::Result<std::vector<kube::Pod>> podConfig::ListPods(const support::Context& ctx,
                                                            const std::string& ns,
                                                            const ListOptions& opts) {
  auto list = clientSet->Pods(ns).List(ctx, opts.listOptions());
  if (!list) return support::Errorf("failed listing pods, err: {}", list.error());
  return std::move(list->Items);
}

support::Result<void> podConfig::GetContainerLogs(const support::Context& ctx,
                                                  const std::string& ns, const std::string& pod,
                                                  const LogOptions& opts,
                                                  support::LineWriter& out) {
  // This task does nothing but copy the stream to the writer, so the transport may wait for it
  // when it falls behind: the output's pace then holds back the server through TCP, and no
  // stream's backlog piles up in memory.
  auto stream = clientSet->Pods(ns).GetLogs(ctx, pod, opts.getPodLogOptions(),
                                            kube::Request::SlowReader::kWaitForReader);
  if (!stream) return support::Errorf("failed reading logs stream, err: {}", stream.error());

  // The only buffer between the API stream and the line writer; the writer takes each chunk
  // before the next read, so a slow output holds the stream back.
  std::array<char, 8 * 1024> buf;
  bool failed = false;
  while (true) {
    auto n = (*stream)->Read(ctx, buf);
    if (!n) {
      failed = true;
      break;
    }
    if (*n == 0) break;
    if (!out.Write(ctx, std::string_view(buf.data(), *n))) {
      failed = true;
      break;
    }
  }
  (*stream)->Close();
  if (failed) return support::Error("error in copy information from podLogs to buf");
  return support::Ok();
}

support::Result<void> podConfig::GetPodLogs(const support::Context& ctx, const kube::Pod& pod,
                                            const LogOptions& opts) {
  return FollowPod(ctx, std::make_shared<PodUpdates>(pod), opts);
}

namespace {

// The event loop's helper threads: how many log streams are opened, or pods read, at once. Each
// waits for the API server's answer, so this bounds how fast thousands of streams open (1,000
// in 3 s against kube-sim, while their lines already flow).
constexpr size_t kBlockingThreads = 8;

support::Task<void> followContainer(support::Context ctx, FollowDeps deps,
                                    std::shared_ptr<PodUpdates> pod, std::string container,
                                    LogOptions opts) {
  auto r = co_await FollowContainer(ctx, deps, *pod, container, opts);
  if (!r) {
    deps.log->Errorf("failed streaming logs for pod:'{}' container:'{}', err: {}",
                     pod->Latest()->ObjectMeta.Name, container, r.error());
  }
}

support::Task<void> nothing() { co_return; }

}  // namespace

support::Result<podConfig::Runtime*> podConfig::runtime() {
  std::lock_guard lock(runtime_mu);
  if (runtime_) return runtime_.get();
  auto output = support::RecordOutput::New(log);
  if (!output) return output.error();
  // The records of a round of the loop's work go out together.
  auto loop = support::EventLoop::New(kBlockingThreads, [o = output->get()] { o->Flush(); });
  if (!loop) return loop.error();
  runtime_ = std::make_unique<Runtime>(Runtime{std::move(*output), std::move(*loop)});
  return runtime_.get();
}

support::Result<bool> podConfig::StartFollowPod(const support::Context& ctx,
                                                std::shared_ptr<PodUpdates> updates,
                                                const LogOptions& opts,
                                                std::function<void(support::Result<void>)> done) {
  auto rt = runtime();
  if (!rt) {
    return support::WrapWithText(
        NoThreads(), fmt::format("{}: {}", NoThreads().Message(), rt.error().Message()));
  }
  const auto pod = updates->Latest();
  std::vector<std::string> containers;
  for (const auto& c : pod->Spec.InitContainers) containers.push_back(c.Name);
  for (const auto& c : pod->Spec.Containers) containers.push_back(c.Name);

  // Each container's task reports its own failure; the pod's follow ends with the last of them.
  struct Left {
    std::atomic<size_t> tasks;
    std::function<void(support::Result<void>)> done;
  };
  auto left = std::make_shared<Left>(std::max<size_t>(containers.size(), 1), std::move(done));
  auto one_done = [left] {
    if (left->tasks.fetch_sub(1, std::memory_order_acq_rel) == 1) left->done(support::Ok());
  };
  support::EventLoop& loop = *(*rt)->loop;
  if (containers.empty()) loop.Spawn(nothing(), one_done);
  const FollowDeps deps{clientSet, log, &loop, (*rt)->output.get(), follow_policy};
  for (auto& name : containers) {
    loop.Spawn(followContainer(ctx, deps, updates, std::move(name), opts), one_done);
  }
  return true;
}

support::Result<void> podConfig::FollowPod(const support::Context& ctx,
                                           std::shared_ptr<PodUpdates> updates,
                                           const LogOptions& opts) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<support::Result<void>> result;
  auto started = StartFollowPod(ctx, std::move(updates), opts, [&](support::Result<void> r) {
    std::lock_guard lock(mu);
    result.emplace(std::move(r));
    cv.notify_all();  // under the lock: the variable goes once the waiter sees the result
  });
  if (!started) return started.error();
  // The follow ends promptly once `ctx` does.
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return result.has_value(); });
  return std::move(*result);
}

}  // namespace operations
