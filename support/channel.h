// Channel<T>: a bounded queue between tasks whose every blocking operation gives up when its
// context ends. Capacity 0 makes it a hand-over point: Send returns only once a receiver has
// taken the value. This is the program's "wait for the first of several events": the value, the
// context's cancellation and its deadline (use WithTimeout for a timer).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "support/context.h"
#include "support/error.h"

namespace support {

// Returned by Recv on a closed and drained channel, and by Send on a closed one.
inline const Error& ChannelClosed() {
  static const Error e = Error::Sentinel("channel closed");
  return e;
}

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while the channel is full (for capacity 0: until a receiver takes the value).
  // Fails with the context's error when it ends first, or ChannelClosed() once closed; the value
  // is then not delivered.
  Result<void> Send(const Context& ctx, T value) {
    ContextWaker waker(ctx, mu_, cv_);
    std::unique_lock lock(mu_);
    size_t room = capacity_ == 0 ? 1 : capacity_;
    cv_.wait(lock, [&] { return closed_ || ctx.IsDone() || items_.size() < room; });
    if (closed_) return ChannelClosed();
    if (auto err = ctx.Err()) return *err;
    items_.push_back(std::move(value));
    uint64_t mine = ++sent_;
    cv_.notify_all();
    if (capacity_ != 0) return Ok();
    // Hand-over: wait until a receiver has taken our value.
    cv_.wait(lock, [&] { return received_ >= mine || closed_ || ctx.IsDone(); });
    if (received_ >= mine) return Ok();
    // Not taken: withdraw it (with capacity 0 it is the only item).
    items_.pop_back();
    --sent_;
    cv_.notify_all();
    if (closed_) return ChannelClosed();
    return *ctx.Err();
  }

  // Blocks until a value arrives, the channel is closed and drained, or the context ends.
  Result<T> Recv(const Context& ctx) {
    ContextWaker waker(ctx, mu_, cv_);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.IsDone(); });
    if (!items_.empty() && !ctx.IsDone()) return TakeLocked();
    if (auto err = ctx.Err()) return *err;
    return ChannelClosed();
  }

  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return TakeLocked();
  }

  // Wakes every waiter; later sends fail, receivers drain what is left.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  T TakeLocked() {
    T v = std::move(items_.front());
    items_.pop_front();
    ++received_;
    cv_.notify_all();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
  bool closed_ = false;
};

}  // namespace support
