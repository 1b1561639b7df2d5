// Retries, polling waits and timers. Each wait here takes a context and gives up when it ends,
// so a cancelled run never sits out a pause.
#pragma once

#include <functional>
#include <utility>

#include "support/context.h"
#include "support/error.h"

namespace support {

// "timed out waiting for the condition": a retry that ran out of attempts, or a polling wait
// that ran out of time.
const Error& ErrWaitTimeout();

// Pauses for `d`; fails with the context's error when it ends first.
Result<void> Sleep(const support::Context& ctx, Clock::duration d);

// Calls `attempt` until it succeeds, at most `attempts` times, pausing `pause` between two
// calls (a fixed pause: no growth, no jitter). Returns nothing on success, ErrWaitTimeout() when
// the last attempt failed, or the context's error when it ends during a pause. Each failure is
// the caller's to report, inside `attempt`.
Result<void> Retry(const support::Context& ctx, int attempts, Clock::duration pause,
                   const std::function<Result<void>()>& attempt);

// Checks `condition` at once and then every `interval` until it holds (nothing), fails (its
// error), `timeout` has passed since the start (ErrWaitTimeout()) or the context ends (its error).
Result<void> PollImmediate(const support::Context& ctx, Clock::duration interval,
                           Clock::duration timeout, const std::function<Result<bool>()>& condition);

// A one-shot timer shaped as a context: Context() ends when the timer fires (or the parent ends),
// so any wait that takes a context, a channel's Recv for one, also ends when the timer fires.
// Reset re-arms it with a fresh context; take Context() again after each Reset. Not for use from
// several threads at once.
class Timer {
 public:
  // Not armed: Context() ends only with the parent.
  explicit Timer(const support::Context& parent);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel_(); }

  // Arms the timer to fire `d` from now, dropping any earlier arming.
  void Reset(Clock::duration d);
  // Disarms the timer.
  void Stop();

  const support::Context& Context() const { return ctx_; }
  // True once the timer itself has fired, as opposed to its parent having ended.
  bool Fired() const;

 private:
  support::Context parent_;
  support::Context ctx_;
  CancelFunc cancel_;
};

}  // namespace support
