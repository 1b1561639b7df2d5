// Following one container of a pod for as long as the pod is followed: every instance of it,
// from its start or from where its log stream broke, with no line lost or handed on twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/logs-collector/operations/options.h"
#include "kube/clientset/pods.h"
#include "kube/core/pod.h"
#include "support/context.h"
#include "support/error.h"
#include "support/event_loop.h"
#include "support/log.h"
#include "support/record_output.h"
#include "support/task.h"

namespace operations {

// The latest state of one followed pod, as the collection loop learns it from the watch; the
// container tasks wait on it for a container to start or restart.
class PodUpdates {
 public:
  explicit PodUpdates(kube::Pod pod);

  // Takes a newer state of the pod; one whose resourceVersion is older than the one held (a list
  // answer may be ahead of the watch) is ignored.
  void Update(kube::Pod pod);
  std::shared_ptr<const kube::Pod> Latest() const;
  uint64_t Version() const;
  // `w` is woken at every newer state until RemoveWaker (a task on an event loop waits so).
  void AddWaker(support::Waker& w);
  void RemoveWaker(support::Waker& w);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const kube::Pod> pod_;
  uint64_t version_ = 0;
  std::vector<support::Waker*> wakers_;
};

// How a container whose stream broke is opened again.
struct FollowPolicy {
  std::chrono::milliseconds first_delay{250};
  std::chrono::milliseconds max_delay{8000};
  // Openings in a row that bring no new line before the container is given up (the delays
  // double up to max_delay: about a minute with these figures).
  int attempts = 12;
  // After a clean end, how long the watch has to report the container's end before its state
  // is read afresh.
  std::chrono::milliseconds status_wait{1000};
};

// What a container task needs of the program around it.
struct FollowDeps {
  std::shared_ptr<kube::Clientset> clients;
  std::shared_ptr<support::Logger> log;
  support::EventLoop* loop = nullptr;  // where the task runs
  support::RecordOutput* output = nullptr;  // where its lines go, `log`'s output
  FollowPolicy policy;
};

// Follows the container named `container` of the pod `pod` holds until the pod is no longer
// followed (`ctx` ends) or its last instance has ended for good, as a task on `deps.loop`: its
// lines go to `deps.output` as records of `deps.log` with the pod's fields, each instance's last
// unterminated line as a record of its own. A state of the pod it reads afresh goes into `pod`.
// Fails with the texts of a single stream: "failed reading logs stream, err: ..." when a log
// cannot be opened and is not worth opening again, and "error in copy information from podLogs to
// buf" when a copy stops (cancellation included). Returns once its records are written out.
support::Task<support::Result<void>> FollowContainer(const support::Context& ctx,
                                                     const FollowDeps& deps, PodUpdates& pod,
                                                     const std::string& container,
                                                     const LogOptions& opts);

}  // namespace operations
