#include "support/context.h"

#include <atomic>
#include <map>
#include <stop_token>
#include <thread>
#include <utility>

namespace support {

const Error& Canceled() {
  static const Error e = Error::Sentinel("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}

namespace detail {

struct ContextState;

// One thread for every deadline of the process: it ends contexts whose time has come. It is
// started at the first deadline and joined when the process exits. A context leaves it when it
// ends or goes away, so that an entry never keeps a cancelled context's memory until its
// deadline: a request with a long time-out that finishes early is the common case.
class DeadlineService {
 public:
  static DeadlineService& Get() {
    static DeadlineService service;
    return service;
  }

  // Ends `state` at `when`; returns the entry's number, for Remove.
  uint64_t Add(Clock::time_point when, std::weak_ptr<ContextState> state) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    auto it = timers_.emplace(Key{when, id}, std::move(state)).first;
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    }
    if (it == timers_.begin()) cv_.notify_all();
    return id;
  }

  // Drops the entry, if it is still there: the timer may have taken it to end the context, which
  // then ends once, by whichever comes first.
  static void Remove(Clock::time_point when, uint64_t id) {
    // A context may outlive the service, held by a static destroyed after it.
    if (gone_.load(std::memory_order_acquire)) return;
    DeadlineService& s = Get();
    std::lock_guard lock(s.mu_);
    s.timers_.erase(Key{when, id});
  }

  size_t Pending() {
    std::lock_guard lock(mu_);
    return timers_.size();
  }

  ~DeadlineService() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        thread_.request_stop();
        cv_.notify_all();
      }
      thread_.join();
    }
    gone_.store(true, std::memory_order_release);
  }

 private:
  struct Key {
    Clock::time_point when;
    uint64_t id;
    auto operator<=>(const Key&) const = default;
  };

  void Run(std::stop_token st);

  std::mutex mu_;
  std::condition_variable cv_;
  // Soonest first. Entries hold the contexts weakly: a context that goes away takes its entry out.
  std::map<Key, std::weak_ptr<ContextState>> timers_;
  uint64_t next_id_ = 1;
  std::jthread thread_;
  static inline std::atomic<bool> gone_{false};
};

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;  // set once, when the context ends
  // Mirrors `err` for the checks every wait's predicate makes: hundreds of tasks test the same
  // context on every wake-up, and taking its lock each time made them queue on it.
  std::atomic<bool> done{false};
  std::optional<Clock::time_point> deadline;
  // This context's entry with the deadline service, while it has one (only a context whose own
  // deadline is set, and only while it is live).
  uint64_t timer = 0;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback currently running on the ending thread, so an unregistering thread can wait
  // for it to finish.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  std::condition_variable running_done;
  Subscription parent_sub;  // our registration on the parent, dropped when we end

  // Dropped by every holder without being ended: the entry goes too.
  ~ContextState() {
    if (timer != 0) DeadlineService::Remove(*deadline, timer);
  }

  void End(const Error& why) {
    std::unique_lock lock(mu);
    if (err) return;
    err = why;
    done.store(true, std::memory_order_release);
    // The reason is set: a deadline passing from now on changes nothing, and the entry goes at
    // once. (The service takes no context's lock, so taking its own under ours is safe.)
    if (timer != 0) DeadlineService::Remove(*deadline, std::exchange(timer, 0));
    cv.notify_all();
    // Each callback is taken out and marked as running in one step under the lock: an
    // unregistering thread then either removes it before it runs or waits until it has run. (Taking
    // them all out at once left a gap in which Reset found nothing to wait for and let the
    // callback's objects go while it was about to run.)
    while (!callbacks.empty()) {
      auto node = callbacks.extract(callbacks.begin());
      running_id = node.key();
      running_thread = std::this_thread::get_id();
      lock.unlock();
      node.mapped()();
      lock.lock();
      running_id = 0;
      running_done.notify_all();
    }
    lock.unlock();
    // Leave the parent's list; the parent no longer needs to tell us anything.
    parent_sub.Reset();
  }
};

void DeadlineService::Run(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    if (timers_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto it = timers_.begin();
    auto when = it->first.when;
    if (Clock::now() < when) {
      cv_.wait_until(lock, when);
      continue;
    }
    auto state = it->second.lock();
    timers_.erase(it);
    if (!state) continue;
    lock.unlock();
    state->End(DeadlineExceeded());
    state.reset();  // maybe the last holder, whose destructor takes our lock
    lock.lock();
  }
}

size_t PendingDeadlines() { return DeadlineService::Get().Pending(); }

}  // namespace detail

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void Subscription::Reset() {
  auto state = state_.lock();
  state_.reset();
  if (!state || id_ == 0) return;
  std::unique_lock lock(state->mu);
  state->callbacks.erase(id_);
  // If the callback is running on another thread right now, wait for it, so that whatever it
  // touches may be destroyed once we return.
  state->running_done.wait(lock, [&] {
    return state->running_id != id_ || state->running_thread == std::this_thread::get_id();
  });
  id_ = 0;
}

Context Context::Background() {
  static const auto state = std::make_shared<detail::ContextState>();
  return Context(state);
}

bool Context::IsDone() const { return state_->done.load(std::memory_order_acquire); }

std::optional<Error> Context::Err() const {
  if (!state_->done.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

bool Context::WaitUntil(Clock::time_point until) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, until, [&] { return state_->err.has_value(); });
}

Subscription Context::OnDone(std::function<void()> fn) const {
  Subscription sub;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      sub.state_ = state_;
      sub.id_ = id;
      return sub;
    }
  }
  fn();
  return sub;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<detail::ContextState>();
  state->deadline = parent.Deadline();
  std::weak_ptr<detail::ContextState> weak = state;
  // Registered before the child is handed out; if the parent has ended, this ends the child now.
  std::weak_ptr<detail::ContextState> parent_weak = parent.state_;
  auto sub = parent.OnDone([weak, parent_weak] {
    auto p = parent_weak.lock();
    auto s = weak.lock();
    if (!p || !s) return;
    std::optional<Error> why;
    {
      std::lock_guard lock(p->mu);
      why = p->err;
    }
    s->End(why ? *why : Canceled());
  });
  {
    std::lock_guard lock(state->mu);
    if (!state->err) state->parent_sub = std::move(sub);
  }
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->End(Canceled());
  };
  return {Context(state), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && *parent_deadline <= deadline) {
    // The parent ends first anyway.
    return WithCancel(parent);
  }
  auto [ctx, cancel] = WithCancel(parent);
  detail::ContextState& s = *ctx.state_;
  const bool passed = Clock::now() >= deadline;
  {
    // Under the context's lock, so that an end that comes first (the parent's) leaves no entry
    // behind, and one that comes later finds the entry to remove.
    std::lock_guard lock(s.mu);
    s.deadline = deadline;
    if (!passed && !s.err) s.timer = detail::DeadlineService::Get().Add(deadline, ctx.state_);
  }
  if (passed) s.End(DeadlineExceeded());
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace support
