/*
 * Builds retries, polling and a timer on the waits of a Context, so that the end of the context
 * cuts a pause short. The waiting functions return the context's own error in that case and
 * ErrWaitTimeout() when they give up by themselves. Timer keeps a child context of its parent and
 * replaces it whenever it is armed or stopped.
 */
#include "support/retry.h"

#include <algorithm>

namespace support {

const Error& ErrWaitTimeout() {
  static const Error e = Error::Sentinel("timed out waiting for the condition");
  return e;
}

Result<void> Sleep(const support::Context& ctx, Clock::duration d) {
  if (ctx.WaitFor(d)) return *ctx.Err();
  return Ok();
}

Result<void> Retry(const support::Context& ctx, int attempts, Clock::duration pause,
                   const std::function<Result<void>()>& attempt) {
  // With `attempts` at 0 or below, `attempt` is never called and the result is ErrWaitTimeout().
  for (int i = 1; i <= attempts; ++i) {
    if (attempt()) return Ok();
    if (i == attempts) break;
    if (auto r = Sleep(ctx, pause); !r) return r;
  }
  return ErrWaitTimeout();
}

Result<void> PollImmediate(const support::Context& ctx, Clock::duration interval,
                           Clock::duration timeout,
                           const std::function<Result<bool>()>& condition) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    Result<bool> done = condition();
    if (!done) return done.error();
    if (*done) return Ok();
    auto now = Clock::now();
    if (now >= deadline) return ErrWaitTimeout();
    // The deadline itself gets one more look at the condition.
    if (ctx.WaitUntil(std::min(deadline, now + interval))) return *ctx.Err();
  }
}

// The members need some value before the body runs: a copy of the parent and a cancel that does
// nothing, both replaced at once.
Timer::Timer(const support::Context& parent) : parent_(parent), ctx_(parent), cancel_([] {}) {
  auto [ctx, cancel] = WithCancel(parent_);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

void Timer::Reset(Clock::duration d) {
  // Ends the earlier context first, which releases whoever still waits on it.
  cancel_();
  auto [ctx, cancel] = WithTimeout(parent_, d);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

void Timer::Stop() {
  cancel_();
  auto [ctx, cancel] = WithCancel(parent_);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

bool Timer::Fired() const {
  // The parent is asked first, since its own deadline can end `ctx_` with the same
  // DeadlineExceeded error as the timer's.
  if (parent_.IsDone()) return false;
  auto err = ctx_.Err();
  return err && err->Is(DeadlineExceeded());
}

}  // namespace support
