// Context: the cancellation tree every blocking call of the program takes first.
//
// A Context is a cheap shared handle. A context ends when it is cancelled, when its deadline
// passes, or when its parent ends; once ended it stays ended and Err() tells why
// ("context canceled" or "context deadline exceeded"). Ending is only ever passed downwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/error.h"

namespace support {

using Clock = std::chrono::steady_clock;

namespace detail {
struct ContextState;
// How many contexts the deadline timer watches, for tests: a context's entry goes as soon as it
// ends or goes away, not when its deadline passes.
size_t PendingDeadlines();
}  // namespace detail

// The two reasons a context ends; compare with Error::Is.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

// Keeps an OnDone registration alive; dropping it unregisters the callback. Once the destructor
// returns, the callback is not running and will not run.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept { *this = std::move(other); }
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }
  void Reset();

 private:
  friend class Context;
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that never ends.
  static Context Background();

  bool IsDone() const;
  // Why the context ended, or nothing while it is live.
  [[nodiscard]] std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `until` is reached; true when the context ended.
  bool WaitUntil(Clock::time_point until) const;
  // A pause that a cancellation cuts short; true when the context ended first.
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

  // Runs `fn` once when the context ends: on the ending thread, or at once on this thread when
  // the context has already ended. `fn` must not block and must not take locks that are held
  // while cancelling.
  [[nodiscard]] Subscription OnDone(std::function<void()> fn) const;

  // Identity, for tests and maps.
  bool operator==(const Context& other) const { return state_ == other.state_; }

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point deadline);
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

using CancelFunc = std::function<void()>;

// A child that ends when its cancel function is called or its parent ends. Calling the cancel
// function more than once, or from any thread, is safe.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at `deadline` with "context deadline exceeded". Whichever comes first,
// the deadline or an end by cancel or parent, gives the reason for good. The deadline holds no
// reference: the child's memory goes with its last handle (the context or its cancel function),
// however far off its deadline.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// Wakes a condition variable when a context ends, so a wait on the variable also gives up on
// cancellation: the waker locks `mu` before notifying, so a waiter that checked IsDone() under
// `mu` cannot miss the wake-up.
class ContextWaker {
 public:
  ContextWaker(const Context& ctx, std::mutex& mu, std::condition_variable& cv)
      : sub_(ctx.OnDone([&mu, &cv] {
          std::lock_guard lock(mu);
          cv.notify_all();
        })) {}

 private:
  Subscription sub_;
};

}  // namespace support
