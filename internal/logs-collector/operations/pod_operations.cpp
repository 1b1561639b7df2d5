#include "internal/logs-collector/operations/pod_operations.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "support/thread.h"

namespace operations {
namespace {

// Writes a log stream's small chunks out on the client's transport thread while the stream's task
// waits for more. A quiet stream brings a line or two at a time, and waking its task for each
// cost more than formatting them (with hundreds of streams, most of the CPU time). Larger chunks,
// and whatever the writer cannot take at once, still go to the task, so a busy stream's
// formatting stays off the thread that serves every stream.
// The records such writes make wait in the logger until the transport's round ends, so that one
// write request carries those of every stream served in the round.
class SmallChunkSink final : public kube::StreamSink {
 public:
  static constexpr size_t kMaxChunk = 2 * 1024;

  SmallChunkSink(support::LineWriter& out, std::shared_ptr<kube::RoundBuffer> buffer)
      : out_(out), buffer_(std::move(buffer)) {}
  size_t TryTake(std::string_view bytes) override {
    return bytes.size() > kMaxChunk ? 0 : out_.TryWrite(bytes);
  }
  const std::shared_ptr<kube::RoundBuffer>& Buffer() const override { return buffer_; }

 private:
  support::LineWriter& out_;
  const std::shared_ptr<kube::RoundBuffer> buffer_;
};

}  // namespace

const support::Error& NoThreads() {
  static const support::Error e = support::Error::Sentinel("no thread to follow the pod with yet");
  return e;
}

LoggerRoundBuffer::LoggerRoundBuffer(std::shared_ptr<support::Logger> logger)
    : logger_(std::move(logger)) {}

void LoggerRoundBuffer::Flush() { logger_->FlushDeferred(); }

podConfig::podConfig(std::shared_ptr<kube::Clientset> clientSet,
                     std::shared_ptr<support::Logger> log)
    : clientSet(std::move(clientSet)),
      log(std::move(log)),
      round_buffer(std::make_shared<LoggerRoundBuffer>(this->log)) {}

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
  SmallChunkSink sink(out, out.GetLogger() == log
                               ? round_buffer
                               : std::make_shared<LoggerRoundBuffer>(out.GetLogger()));
  (*stream)->SetSink(&sink);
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
  (*stream)->SetSink(nullptr);
  (*stream)->Close();
  if (failed) return support::Error("error in copy information from podLogs to buf");
  return support::Ok();
}

support::Result<void> podConfig::GetPodLogs(const support::Context& ctx, const kube::Pod& pod,
                                            const LogOptions& opts) {
  return FollowPod(ctx, std::make_shared<PodUpdates>(pod), opts);
}

support::Result<void> podConfig::FollowPod(const support::Context& ctx,
                                           std::shared_ptr<PodUpdates> updates,
                                           const LogOptions& opts) {
  const auto pod = updates->Latest();
  const std::string& name = pod->ObjectMeta.Name;
  const std::string& ns = pod->ObjectMeta.Namespace;

  std::vector<const kube::Container*> containers;
  for (const auto& c : pod->Spec.InitContainers) containers.push_back(&c);
  for (const auto& c : pod->Spec.Containers) containers.push_back(&c);

  const FollowDeps deps{clientSet, log, round_buffer, follow_policy};
  auto copy = [&](const std::string& container, std::unique_ptr<support::LineWriter> writer) {
    if (auto r = FollowContainer(ctx, deps, *updates, container, opts, writer); !r) {
      log->Errorf("failed streaming logs for pod:'{}' container:'{}', err: {}", name, container,
                  r.error());
    }
    // Destroying the writer closes it: the line task writes out a last unterminated line.
    writer.reset();
  };
  auto writerFor = [&](const kube::Container& c) {
    return log->WithFields({{"pod", name}, {"container", c.Name}, {"namespace", ns}})
        .Writer(support::Level::kInfo);
  };
  // Every container's copy runs at once, started in the order of the pod's spec: all of them or
  // none. When a copy (or its writer's line task) cannot be started for lack of threads, those
  // already started end before they read anything and the pod is handed back (NoThreads), to be
  // started again later: a pod never holds threads while it waits for more, so pods waiting for
  // threads cannot hold them all. The kubelet keeps the logs; they are read once the pod starts.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    enum { kWait, kGo, kAbandon } state = kWait;
  };
  auto gate = std::make_shared<Gate>();
  std::vector<std::jthread> tasks;
  tasks.reserve(containers.size());
  std::optional<support::Error> no_thread;
  for (const kube::Container* c : containers) {
    support::Result<std::jthread> task = support::Error("");
    try {
      task = support::StartThread([&copy, gate, &name = c->Name, writer = writerFor(*c)]() mutable {
        {
          std::unique_lock lock(gate->mu);
          gate->cv.wait(lock, [&] { return gate->state != Gate::kWait; });
          if (gate->state == Gate::kAbandon) return;  // its writer goes with it, unused
        }
        copy(name, std::move(writer));
      });
    } catch (const std::system_error& e) {
      task = support::ThreadStartError(e);
    }
    if (!task) {
      no_thread = task.error();
      break;
    }
    tasks.push_back(std::move(*task));
  }
  {
    std::lock_guard lock(gate->mu);
    gate->state = no_thread ? Gate::kAbandon : Gate::kGo;
  }
  gate->cv.notify_all();
  for (auto& t : tasks) t.join();
  if (no_thread) {
    return support::WrapWithText(
        NoThreads(), fmt::format("{}: {}", NoThreads().Message(), no_thread->Message()));
  }
  return support::Ok();
}

}  // namespace operations
