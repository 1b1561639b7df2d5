// Keeping the pod watch going when the API server ends it: the pause between attempts and what a
// new list changes in the pods the watch had reported. podConfig::WatchOnPods (pod_watch.cpp)
// uses both.
#pragma once

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "internal/logs-collector/operations/pod_operations.h"
#include "internal/logs-collector/operations/watch_retry.h"
#include "kube/core/pod.h"
#include "support/context.h"

namespace operations {

// The pause before each new attempt at the watch.
class WatchBackoff {
 public:
  explicit WatchBackoff(const WatchRetry& retry, std::minstd_rand::result_type seed = 1);
  // The pause before the next attempt, and the one after it grows.
  support::Clock::duration Next();
  // After a healthy watch: the next attempt starts at once.
  void Reset() { step_ = {}; }

 private:
  const WatchRetry retry_;
  support::Clock::duration step_{};  // zero: no pause
  std::minstd_rand rng_;
};

// What a new list of the watched pods tells the collection loop, given the pods the watch had
// reported and not yet reported gone (by name): DELETED with its last known state for each of
// them the list no longer holds, in name order, then ADDED for every listed pod, in list order.
std::vector<PodEvent> ReconcileWithList(const std::map<std::string, kube::Pod>& known,
                                        const std::vector<kube::Pod>& listed);

}  // namespace operations
