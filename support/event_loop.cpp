/*
 * Runs coroutine tasks on one loop thread and hands calls that block to helper threads. Spawn
 * wraps a task in a root frame and posts it; a suspended task comes back when Wake, a due timer or
 * a finished blocking call posts its handle to ready_, which run() drains in rounds. The loop's
 * queues are shared under mu_ and the blocking queue under blocking_mu_, and neither lock is held
 * while a task or a blocking call runs.
 */
#include "support/event_loop.h"

#include <utility>

#include "support/thread.h"

namespace support {

void Waker::arm(std::coroutine_handle<> h) {
  std::lock_guard lock(mu_);
  waiting_ = h;
}

// False means a Wake already took the handle and will post it, so the awaiter must stay suspended;
// going on at once as well would resume the task twice.
bool Waker::disarm() {
  std::lock_guard lock(mu_);
  return static_cast<bool>(std::exchange(waiting_, {}));
}

void Waker::Wake() {
  std::coroutine_handle<> h;
  {
    std::lock_guard lock(mu_);
    // Taking the handle out under the lock makes racing wake-ups post it once; the others find it
    // empty and do nothing.
    h = std::exchange(waiting_, {});
  }
  if (h) loop_.Post(h);
}

void Waker::Watch(const Context& ctx) {
  watch_.Reset();
  watch_ = ctx.OnDone([this] { Wake(); });
}

// A root task's frame: it runs the task, then `done`, and frees itself.
struct EventLoop::Root {
  struct promise_type {
    promise_type(EventLoop* loop, Task<void>& /*task*/, std::function<void()>& /*done*/)
        : loop(loop) {}
    EventLoop* loop;

    Root get_return_object() {
      return Root{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    auto final_suspend() const noexcept {
      struct Free {
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<promise_type> h) const noexcept {
          // Unlisted before it is freed: afterwards a new frame could get the same address, and
          // this erase would drop that one's entry.
          h.promise().loop->rootEnded(h);
          h.destroy();
        }
        void await_resume() const noexcept {}
      };
      return Free{};
    }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> h;
};

EventLoop::Root EventLoop::runRoot(EventLoop* /*loop*/, Task<void> task,
                                   std::function<void()> done) {
  co_await task;
  if (done) done();
}

Result<std::unique_ptr<EventLoop>> EventLoop::New(size_t blocking_threads,
                                                  std::function<void()> round_end) {
  std::unique_ptr<EventLoop> loop(new EventLoop());
  loop->round_end_ = std::move(round_end);
  for (size_t i = 0; i < blocking_threads; ++i) {
    auto t = StartThread([l = loop.get()](const std::stop_token& st) { l->runBlocking(st); });
    if (!t) return t.error();  // the destructor stops those already started
    loop->helpers_.push_back(std::move(*t));
  }
  auto t = StartThread([l = loop.get()](const std::stop_token& st) { l->run(st); });
  if (!t) return t.error();
  loop->thread_ = std::move(*t);
  return loop;
}

EventLoop::~EventLoop() {
  for (auto& h : helpers_) h.request_stop();
  helpers_.clear();  // joins, once every queued call has run
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  // Whatever has not returned waits for something that will not come now.
  for (void* frame : std::exchange(roots_, {}))
    std::coroutine_handle<>::from_address(frame).destroy();
}

void EventLoop::Spawn(Task<void> task, std::function<void()> done) {
  Root root = runRoot(this, std::move(task), std::move(done));
  {
    std::lock_guard lock(mu_);
    // Listed before Post, since the task may run to its end and free the frame on the loop's
    // thread before Post returns.
    roots_.insert(root.h.address());
  }
  Post(root.h);
}

void EventLoop::rootEnded(std::coroutine_handle<> h) {
  std::lock_guard lock(mu_);
  roots_.erase(h.address());
}

void EventLoop::Post(std::coroutine_handle<> h) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    ready_.push_back(h);
    wake = std::exchange(idle_, false);
  }
  if (wake) cv_.notify_one();
}

uint64_t EventLoop::WakeAt(Waker& w, Clock::time_point when) {
  bool wake = false;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_timer_++;
    auto it = timers_.emplace(when, std::make_pair(id, &w));
    timer_ids_.emplace(id, it);
    // The loop may sleep until a later timer.
    wake = it == timers_.begin() && std::exchange(idle_, false);
  }
  if (wake) cv_.notify_one();
  return id;
}

// An id that has come due is already gone from timer_ids_, so cancelling it does nothing; ids
// count up, so a late cancel does not hit a newer timer.
void EventLoop::CancelWake(uint64_t id) {
  std::lock_guard lock(mu_);
  if (auto it = timer_ids_.find(id); it != timer_ids_.end()) {
    timers_.erase(it->second);
    timer_ids_.erase(it);
  }
}

Task<bool> EventLoop::Sleep(Waker& w, const Context& ctx, Clock::time_point when) {
  const uint64_t id = WakeAt(w, when);
  auto over = [&] { return Clock::now() >= when || ctx.IsDone(); };
  while (!over()) co_await w.Until(over);
  // The timer holds a bare pointer to the waker, so it must be gone before the caller can destroy
  // that waker.
  CancelWake(id);
  co_return !ctx.IsDone();
}

void EventLoop::queueBlocking(std::coroutine_handle<> h, std::function<void()> call) {
  {
    std::lock_guard lock(blocking_mu_);
    blocking_.emplace_back(h, std::move(call));
  }
  blocking_cv_.notify_one();
}

void EventLoop::runBlocking(const std::stop_token& st) {
  std::unique_lock lock(blocking_mu_);
  for (;;) {
    // After a stop request this wait still returns true while calls are queued, so a helper leaves
    // once it finds the queue empty.
    if (!blocking_cv_.wait(lock, st, [&] { return !blocking_.empty(); })) return;
    auto [h, call] = std::move(blocking_.front());
    blocking_.pop_front();
    lock.unlock();
    call();
    call = nullptr;  // what it holds goes before the task resumes
    Post(h);
    lock.lock();
  }
}

void EventLoop::run(const std::stop_token& st) {
  std::vector<std::coroutine_handle<>> batch;
  std::vector<Waker*> due;
  std::unique_lock lock(mu_);
  for (;;) {
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      auto [id, w] = timers_.begin()->second;
      due.push_back(w);
      timer_ids_.erase(id);
      timers_.erase(timers_.begin());
    }
    // What is posted from here on goes to the next round, so a task that keeps posting itself
    // cannot hold up due timers or round_end_.
    batch.swap(ready_);
    if (batch.empty() && due.empty()) {
      // Stop counts only when a pass finds nothing to run, so tasks posted by the last blocking
      // calls still get their turn.
      if (st.stop_requested()) return;
      idle_ = true;
      auto work = [&] { return !ready_.empty(); };
      if (timers_.empty()) {
        cv_.wait(lock, st, work);
      } else {
        cv_.wait_until(lock, st, timers_.begin()->first, work);
      }
      idle_ = false;
      continue;
    }
    // Wake and the resumed tasks may call Post, which takes mu_; holding it here would deadlock.
    lock.unlock();
    // A waker whose timer came due lives until its task cancels the timer, which only this
    // thread does.
    for (Waker* w : due) w->Wake();
    due.clear();
    // The due wakers had to be woken first, because a task resumed here may end and destroy its
    // waker.
    for (auto h : batch) h.resume();
    batch.clear();
    if (round_end_) round_end_();
    lock.lock();
  }
}

}  // namespace support
