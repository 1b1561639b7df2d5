// EventLoop: one thread that runs every task (see task.h) of a part of the program, however many
// there are, plus a fixed set of helper threads for the calls that can only block.
//
// A task waits by suspending on its Waker: whatever it waits for (bytes of a stream, room at the
// output, a newer pod state, a timer, its context's end) is told of the waker, and calls Wake when
// it happens, from whichever thread it happens on; the task then runs again on the loop's thread.
// Tasks must never block that thread: a call that can only block (one that waits for an answer
// under a context) goes to the helper threads with Blocking.
#pragma once

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/context.h"
#include "support/error.h"
#include "support/task.h"

namespace support {

class EventLoop;

// Resumes one suspended task of a loop. Each task has its own waker (usually a member of the
// object the task runs for), and suspends on it with Until. Wake is safe from any thread and at
// any time: it resumes the task only while the task waits on it, so a wake-up that comes while
// the task runs is dropped, and the task looks at what it waits for once more before it
// suspends again.
class Waker {
 public:
  explicit Waker(EventLoop& loop) : loop_(loop) {}
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void Wake();
  EventLoop& Loop() const { return loop_; }

  // Wakes the task when `ctx` ends, for as long as the waker lives (or until the next Watch).
  void Watch(const Context& ctx);

  // `co_await waker.Until(ready)`: suspends the task unless `ready()` holds. `ready` runs after
  // the waker is armed, so what it checks may be set, and Wake called, on another thread at any
  // moment without the wake-up being lost: register the waker where the wake-up will come from,
  // then check. The task may resume without `ready` holding (another source woke it): callers
  // loop.
  template <class F>
  auto Until(F ready) {
    struct Awaiter {
      Waker& w;
      F ready;
      bool await_ready() const noexcept { return false; }
      bool await_suspend(std::coroutine_handle<> h) {
        w.arm(h);
        // Ready already: resume at once, unless a wake-up is on its way to do so.
        return !(ready() && w.disarm());
      }
      void await_resume() const noexcept {}
    };
    return Awaiter{*this, std::move(ready)};
  }

 private:
  void arm(std::coroutine_handle<> h);
  bool disarm();  // true when no wake-up had been posted yet

  EventLoop& loop_;
  std::mutex mu_;
  std::coroutine_handle<> waiting_;
  Subscription watch_;
};

class EventLoop {
 public:
  // Starts the loop's thread and `blocking_threads` helper threads; fails, with nothing started,
  // when the process cannot have that many threads. `round_end`, if any, runs on the loop's
  // thread after each round of work (the tasks that were ready, run one after the other), and
  // must not block: where what the round's tasks left for later goes on its way together.
  static Result<std::unique_ptr<EventLoop>> New(size_t blocking_threads,
                                                std::function<void()> round_end = {});
  // Stops the threads. Blocking calls still queued run first (their contexts should have ended);
  // tasks that have not returned by then are destroyed where they wait.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts `task` on the loop; `done` runs on the loop's thread once it has returned.
  void Spawn(Task<void> task, std::function<void()> done = {});

  // Resumes `h` on the loop's thread.
  void Post(std::coroutine_handle<> h);

  // Calls w.Wake() at `when` unless cancelled first; the id is for CancelWake.
  uint64_t WakeAt(Waker& w, Clock::time_point when);
  void CancelWake(uint64_t id);

  // `co_await loop.Blocking(call)`: runs `call` on a helper thread and resumes the task on the
  // loop once it has returned. `call` may block (it must take a context and give up when it
  // ends); it starts once every call queued before it has started.
  auto Blocking(std::function<void()> call) {
    struct Awaiter {
      EventLoop& loop;
      std::function<void()> call;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) { loop.queueBlocking(h, std::move(call)); }
      void await_resume() const noexcept {}
    };
    return Awaiter{*this, std::move(call)};
  }

  // Waits until `when` or until the context `w` watches ends; false when the context ended
  // first. For a task whose waker watches `ctx`.
  Task<bool> Sleep(Waker& w, const Context& ctx, Clock::time_point when);

 private:
  EventLoop() = default;
  void run(const std::stop_token& st);
  void runBlocking(const std::stop_token& st);
  struct Root;
  static Root runRoot(EventLoop* loop, Task<void> task, std::function<void()> done);
  void rootEnded(std::coroutine_handle<> h);
  void queueBlocking(std::coroutine_handle<> h, std::function<void()> call);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::coroutine_handle<>> ready_;
  std::multimap<Clock::time_point, std::pair<uint64_t, Waker*>> timers_;
  std::map<uint64_t, decltype(timers_)::iterator> timer_ids_;
  uint64_t next_timer_ = 1;
  std::set<void*> roots_;  // the frames of root tasks that have not returned, by address
  bool idle_ = false;  // the loop's thread waits for work: a post must wake it

  std::mutex blocking_mu_;
  std::condition_variable_any blocking_cv_;
  std::deque<std::pair<std::coroutine_handle<>, std::function<void()>>> blocking_;

  std::function<void()> round_end_;
  std::vector<std::jthread> helpers_;
  std::jthread thread_;
};

}  // namespace support
