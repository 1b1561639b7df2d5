/*
 * Wait reserves a token and then sleeps until its time comes. Tokens are added from elapsed time
 * whenever Reserve runs, not by a timer, and mu_ is not held during the sleep.
 */
#include "kube/rest/rate_limiter.h"

#include <algorithm>
#include <chrono>

namespace kube {

TokenBucket::TokenBucket(double qps, int burst, support::Clock::time_point now)
    : qps_(qps), burst_(std::max(1, burst)), tokens_(burst_), last_(now) {}

void TokenBucket::refill(support::Clock::time_point now) {
  // A time that is not later adds nothing, so last_ never moves back.
  if (now <= last_) return;
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
  last_ = now;
}

support::Clock::time_point TokenBucket::Reserve(support::Clock::time_point now) {
  std::lock_guard lock(mu_);
  refill(now);
  // May go negative: at 2 qps, an empty bucket drops to -1 and this caller waits 0.5 s; one right
  // behind it gets -2 and 1 s.
  tokens_ -= 1;
  if (tokens_ >= 0) return now;
  const auto wait = std::chrono::duration<double>(-tokens_ / qps_);
  return now + std::chrono::duration_cast<support::Clock::duration>(wait);
}

void TokenBucket::Unreserve() {
  std::lock_guard lock(mu_);
  tokens_ = std::min(burst_, tokens_ + 1);
}

support::Result<void> TokenBucket::Wait(const support::Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  const auto now = support::Clock::now();
  const auto go = Reserve(now);
  if (go <= now) return support::Ok();
  if (auto deadline = ctx.Deadline(); deadline && *deadline < go) {
    Unreserve();
    return support::Error("rate: Wait(n=1) would exceed context deadline");
  }
  if (ctx.WaitUntil(go)) {
    Unreserve();
    return *ctx.Err();
  }
  return support::Ok();
}

}  // namespace kube
