#include "support/record_output.h"

#include "support/thread.h"

namespace support {

RecordOutput::RecordOutput(std::shared_ptr<Logger> logger, size_t limit)
    : logger_(std::move(logger)), limit_(limit) {
  // Room for a full batch and the record that crosses its end, so neither buffer grows in use
  // unless a record is longer than the usual line.
  pending_.reserve(limit_ + 8 * 1024);
  writing_.reserve(limit_ + 8 * 1024);
}

Result<std::unique_ptr<RecordOutput>> RecordOutput::New(std::shared_ptr<Logger> logger,
                                                        size_t limit) {
  std::unique_ptr<RecordOutput> out(new RecordOutput(std::move(logger), limit));
  auto t = StartThread([o = out.get()] { o->run(); });
  if (!t) return t.error();
  out->thread_ = std::move(*t);
  return out;
}

RecordOutput::~RecordOutput() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void RecordOutput::unlink(Wait& wait) {
  (wait.prev != nullptr ? wait.prev->next : head_) = wait.next;
  (wait.next != nullptr ? wait.next->prev : tail_) = wait.prev;
  wait.prev = wait.next = nullptr;
  wait.queued = false;
}

void RecordOutput::WakeAfterWrite(Wait& wait, Waker& w) {
  std::lock_guard lock(mu_);
  if (wait.queued) return;
  wait.waker = &w;
  wait.queued = true;
  wait.prev = tail_;
  wait.next = nullptr;
  (tail_ != nullptr ? tail_->next : head_) = &wait;
  tail_ = &wait;
}

void RecordOutput::Forget(Wait& wait) {
  std::lock_guard lock(mu_);
  if (wait.queued) unlink(wait);
}

uint64_t RecordOutput::Appended() const {
  std::lock_guard lock(mu_);
  return appended_;
}

uint64_t RecordOutput::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}

bool RecordOutput::HasRoom() const {
  std::lock_guard lock(mu_);
  return pending_.size() < limit_;
}

void RecordOutput::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return !pending_.empty() || stop_; });
    if (pending_.empty()) return;
    writing_.swap(pending_);
    lock.unlock();
    logger_->WriteRecords(writing_);
    lock.lock();
    written_ += writing_.size();
    writing_.clear();
    // Everyone waiting gets a turn, in the order they came; those that find no room queue again
    // at the end. Woken under the lock their Forget takes, so none is woken once gone.
    while (head_ != nullptr) {
      Wait& w = *head_;
      unlink(w);
      w.waker->Wake();
    }
  }
}

}  // namespace support
