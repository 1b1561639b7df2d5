#include "internal/logs-collector/operations/pod_watch.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "kube/errors/errors.h"
#include "support/duration.h"

namespace operations {
namespace {

using support::Clock;

// Answers that no new attempt changes: the credentials (which the client has already refreshed
// once when they were refused), the permissions, or the resource itself.
bool refused(const support::Error& err) {
  return kube::IsUnauthorized(err) || kube::IsForbidden(err) || kube::IsNotFound(err);
}

// The resourceVersion to resume from is gone from the server's history: only a new list helps.
bool expired(const support::Error& err) {
  if (kube::IsGone(err) || kube::IsResourceExpired(err)) return true;
  const kube::Status* status = kube::FindStatus(err);
  return status != nullptr && status->Code == 410;
}

support::Error establishFailed(const support::Error& err) {
  return support::WrapWithText(err, fmt::format("failed to establish watch on pods, err :{}", err));
}

}  // namespace

WatchBackoff::WatchBackoff(const WatchRetry& retry, std::minstd_rand::result_type seed)
    : retry_(retry), rng_(seed) {}

Clock::duration WatchBackoff::Next() {
  const Clock::duration pause = step_;
  step_ = step_ == Clock::duration{} ? retry_.initial_pause : std::min(step_ * 2, retry_.max_pause);
  if (pause == Clock::duration{}) return pause;
  std::uniform_real_distribution<double> share(0.0, 1.0);
  const auto jitter = std::chrono::duration_cast<Clock::duration>(pause * share(rng_));
  // Whole milliseconds: the pause is logged, and finer figures would only be noise there.
  return std::chrono::floor<std::chrono::milliseconds>(std::min(pause + jitter, retry_.max_pause));
}

std::vector<PodEvent> ReconcileWithList(const std::map<std::string, kube::Pod>& known,
                                        const std::vector<kube::Pod>& listed) {
  std::set<std::string_view> names;
  for (const auto& pod : listed) names.insert(pod.ObjectMeta.Name);
  std::vector<PodEvent> out;
  out.reserve(known.size() + listed.size());
  for (const auto& [name, pod] : known) {
    if (!names.contains(name)) out.push_back(PodEvent{"DELETED", pod});
  }
  for (const auto& pod : listed) out.push_back(PodEvent{"ADDED", pod});
  return out;
}

// The watch is opened once as it always was (no resourceVersion: the server starts with ADDED
// for every matching pod). When it ends for any reason but our own cancellation, it is opened
// again from the last resourceVersion it delivered, so that no change made meanwhile is missed;
// when that resourceVersion has expired (or none was seen), the pods are listed again and the
// difference sent on as events before watching from the list's resourceVersion.
support::Error podConfig::WatchOnPods(const support::Context& ctx, const std::string& ns,
                                      const ListOptions& opts, support::Channel<PodEvent>& events) {
  static const char* const kStopped = "watch on pods stopped, err: context canceled";
  static const char* const kNotAPod = "type assert failure from runtinme object to pod";

  kube::PodClient pods = clientSet->Pods(ns);
  // The pods the watch reported and has not reported gone, in their last known state: what a
  // new list is compared with.
  std::map<std::string, kube::Pod> known;
  std::string rv;  // the last resourceVersion delivered
  bool relist = false;
  WatchBackoff backoff(watch_retry, static_cast<std::minstd_rand::result_type>(
                                        Clock::now().time_since_epoch().count()));
  Clock::time_point healthy_at = Clock::now();  // when the last healthy watch ended
  std::optional<support::Error> failure;        // why the last attempt ended
  bool first = true;

  while (true) {
    if (!first) {
      if (Clock::now() - healthy_at >= watch_retry.give_up_after) return establishFailed(*failure);
      const Clock::duration pause = backoff.Next();
      log->Infof(
          "re-establishing watch on pods from {} in {}, err: {}",
          relist || rv.empty() ? std::string("a new list") : fmt::format("resource version {}", rv),
          support::FormatDuration(pause), *failure);
      if (ctx.WaitFor(pause)) return support::Error(kStopped);

      if (relist || rv.empty()) {
        auto list = pods.List(ctx, opts.listOptions());
        if (ctx.IsDone()) return support::Error(kStopped);
        if (!list) {
          auto err = support::WrapWithText(
              list.error(), fmt::format("failed listing pods, err: {}", list.error()));
          if (refused(err)) return establishFailed(err);
          failure = std::move(err);
          continue;
        }
        for (auto& event : ReconcileWithList(known, list->Items)) {
          if (!events.Send(ctx, std::move(event))) return support::Error(kStopped);
        }
        known.clear();
        for (auto& pod : list->Items) {
          std::string name = pod.ObjectMeta.Name;
          known.insert_or_assign(std::move(name), std::move(pod));
        }
        rv = list->ListMeta.ResourceVersion;
        relist = false;
      }
    }

    kube::ListOptions watch_options = opts.listOptions();
    if (!first) {
      watch_options.ResourceVersion = rv;
      watch_options.AllowWatchBookmarks = true;
    }
    auto watcher = pods.Watch(ctx, std::move(watch_options));
    if (!watcher) {
      if (ctx.IsDone()) return support::Error(kStopped);
      // The first watch fails the run as it always did: at the start, an answer like this is
      // far more likely a setting to fix than a passing fault.
      if (first || refused(watcher.error())) return establishFailed(watcher.error());
      relist = expired(watcher.error());
      failure = watcher.error();
      continue;
    }
    if (first) {
      log->Infof("watch established on pods with conditions {} in namespace {}",
                 opts.LabelSelectorText(), ns);
    } else {
      log->Infof("watch re-established on pods from resource version {}", rv);
    }
    first = false;

    // Every way out below stops the watch (the watcher's destructor closes the stream).
    const Clock::time_point opened = Clock::now();
    bool delivered = false;
    while (true) {
      auto next = (*watcher)->Next(ctx);
      if (ctx.IsDone()) return support::Error(kStopped);
      if (!next) {
        // A cut connection, or an event that does not decode (the stream is no longer framed).
        failure = next.error();
        break;
      }
      if (!next->has_value()) {
        failure = support::Error("the server ended the watch");
        break;
      }
      kube::PodEventRaw& event = **next;
      if (event.type == "ERROR") {
        failure = kube::NewStatusError(event.status);
        relist = expired(*failure);
        break;
      }
      if (!event.IsPod()) return support::Error(kNotAPod);
      if (!event.pod.ObjectMeta.ResourceVersion.empty()) rv = event.pod.ObjectMeta.ResourceVersion;
      if (event.type == "BOOKMARK") continue;  // it only moves the resourceVersion on
      if (event.type == "DELETED") {
        known.erase(event.pod.ObjectMeta.Name);
      } else {
        known.insert_or_assign(event.pod.ObjectMeta.Name, event.pod);
      }
      delivered = true;
      if (!events.Send(ctx, PodEvent{event.type, std::move(event.pod)})) {
        return support::Error(kStopped);
      }
    }
    if (delivered || Clock::now() - opened >= watch_retry.healthy_after) {
      backoff.Reset();
      healthy_at = Clock::now();
    }
  }
}

}  // namespace operations
