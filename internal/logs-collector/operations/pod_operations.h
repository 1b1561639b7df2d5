// How the collector reaches pods: list, watch, and follow container logs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/logs-collector/operations/container_follower.h"
#include "internal/logs-collector/operations/options.h"
#include "internal/logs-collector/operations/watch_retry.h"
#include "kube/clientset/pods.h"
#include "kube/core/pod.h"
#include "support/channel.h"
#include "support/context.h"
#include "support/error.h"
#include "support/line_writer.h"
#include "support/log.h"

namespace operations {

// One change of the watched pod set; each event owns its copy of the pod.
struct PodEvent {
  std::string Type;  // "ADDED", "MODIFIED", "DELETED", ...
  kube::Pod Pod;
};

// FollowPod's error when the process has no thread to follow the pod with at the moment (see
// support/thread.h): nothing of the pod was read, and it is worth starting again later.
const support::Error& NoThreads();

class PodOperations {
 public:
  virtual ~PodOperations() = default;
  // Copies the log of the container named in `opts` into `out` until the stream ends.
  virtual support::Result<void> GetContainerLogs(const support::Context& ctx, const std::string& ns,
                                                 const std::string& pod, const LogOptions& opts,
                                                 support::LineWriter& out) = 0;
  // Follows every container of `pod`, init containers first, until all streams have ended.
  virtual support::Result<void> GetPodLogs(const support::Context& ctx, const kube::Pod& pod,
                                           const LogOptions& opts) = 0;
  // GetPodLogs for a pod whose newer states the caller hands in through `pod` while it is
  // followed, so that restarted and late-starting containers are followed too.
  virtual support::Result<void> FollowPod(
      const support::Context& ctx,
      // NOLINTNEXTLINE(performance-unnecessary-value-param): overrides keep the pod
      std::shared_ptr<PodUpdates> pod, const LogOptions& opts) {
    return GetPodLogs(ctx, *pod->Latest(), opts);
  }
  // Starts FollowPod's work and returns at once, if these operations can follow a pod without
  // a thread of its own: true then, and `done` is called once with FollowPod's result when the
  // pod's follow has ended (on any thread; it must not block). False when they cannot: the
  // caller runs FollowPod on a thread of its own. NoThreads when the threads they follow every
  // pod with cannot be started yet.
  // NOLINTBEGIN(performance-unnecessary-value-param): overrides keep the pod and `done`
  virtual support::Result<bool> StartFollowPod(
      const support::Context& /*ctx*/, std::shared_ptr<PodUpdates> /*pod*/,
      const LogOptions& /*opts*/, std::function<void(support::Result<void>)> /*done*/) {
    return false;
  }
  // NOLINTEND(performance-unnecessary-value-param)
  virtual support::Result<std::vector<kube::Pod>> ListPods(const support::Context& ctx,
                                                           const std::string& ns,
                                                           const ListOptions& opts) = 0;
  // Feeds every pod event of a new watch into `events` until the watch ends; it only ever
  // returns an error.
  virtual support::Error WatchOnPods(const support::Context& ctx, const std::string& ns,
                                     const ListOptions& opts,
                                     support::Channel<PodEvent>& events) = 0;
};

// PodOperations on the typed client's core/v1 pods.
class podConfig : public PodOperations {
 public:
  podConfig(std::shared_ptr<kube::Clientset> clientSet, std::shared_ptr<support::Logger> log);

  support::Result<void> GetContainerLogs(const support::Context& ctx, const std::string& ns,
                                         const std::string& pod, const LogOptions& opts,
                                         support::LineWriter& out) override;
  // Follows every instance of every container until the pod is no longer followed or each
  // container has ended for good; a stream that breaks is opened again where it stopped.
  support::Result<void> GetPodLogs(const support::Context& ctx, const kube::Pod& pod,
                                   const LogOptions& opts) override;
  support::Result<void> FollowPod(const support::Context& ctx, std::shared_ptr<PodUpdates> pod,
                                  const LogOptions& opts) override;
  // Every container of every pod is followed by a task on one event loop, whose lines go out
  // through one writer thread: a fixed set of threads however many containers are followed.
  support::Result<bool> StartFollowPod(const support::Context& ctx, std::shared_ptr<PodUpdates> pod,
                                       const LogOptions& opts,
                                       std::function<void(support::Result<void>)> done) override;
  // How broken streams are opened again (tests shorten the delays).
  void SetFollowPolicy(const FollowPolicy& policy) { follow_policy = policy; }
  support::Result<std::vector<kube::Pod>> ListPods(const support::Context& ctx,
                                                   const std::string& ns,
                                                   const ListOptions& opts) override;
  // Re-establishes the watch whenever the server ends it (pod_watch.cpp); it returns only when
  // `ctx` ends, the server refuses the watch, re-establishing it keeps failing, or the watch
  // delivers an object that is not a pod.
  support::Error WatchOnPods(const support::Context& ctx, const std::string& ns,
                             const ListOptions& opts, support::Channel<PodEvent>& events) override;
  // How the watch is re-established (tests shorten the delays).
  void SetWatchRetry(const WatchRetry& retry) { watch_retry = retry; }

 private:
  // The threads the pods are followed on, started with the first pod.
  struct Runtime {
    std::unique_ptr<support::RecordOutput> output;
    std::unique_ptr<support::EventLoop> loop;  // after the output: its tasks write there
  };
  support::Result<Runtime*> runtime();

  std::shared_ptr<kube::Clientset> clientSet;
  std::shared_ptr<support::Logger> log;
  WatchRetry watch_retry;
  FollowPolicy follow_policy;
  std::mutex runtime_mu;
  std::unique_ptr<Runtime> runtime_;
};

std::shared_ptr<PodOperations> NewPodConfig(std::shared_ptr<kube::Clientset> clientSet,
                                            std::shared_ptr<support::Logger> logger);

}  // namespace operations
