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

void RecordOutput::wakeAfterWrite(Wait& wait, Waker& w) {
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

void RecordOutput::written(size_t bytes) {
  written_ += bytes;
  // Everyone waiting gets a turn, in the order they came; those that find no room queue again
  // at the end. Woken under the lock their Forget takes, so none is woken once gone.
  while (head_ != nullptr) {
    Wait& w = *head_;
    unlink(w);
    w.waker->Wake();
  }
}

void RecordOutput::Flush() {
  std::unique_lock lock(mu_);
  if (busy_ || pending_.empty()) return;
  busy_ = true;
  writing_.swap(pending_);
  lock.unlock();
  // A batch the output takes at once costs no hand-over to another thread; at low rates that is
  // most of them.
  const bool done = logger_->TryWriteRecords(writing_, Logger::TryMode::kNoWait);
  lock.lock();
  if (done) {
    const size_t n = writing_.size();
    writing_.clear();
    busy_ = false;
    written(n);
    return;
  }
  handed_ = true;
  lock.unlock();
  cv_.notify_one();
}

void RecordOutput::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return handed_ || stop_; });
    if (!handed_) {
      // Stopping: whatever is still pending goes out first.
      if (busy_ || pending_.empty()) return;
      busy_ = true;
      writing_.swap(pending_);
    }
    handed_ = false;
    // While the output is slow, this thread writes one batch after the other, so that tasks
    // waiting for room do not depend on the loop's rounds.
    while (busy_) {
      lock.unlock();
      logger_->WriteRecords(writing_);
      lock.lock();
      const size_t n = writing_.size();
      writing_.clear();
      written(n);
      if (pending_.empty()) {
        busy_ = false;
      } else {
        writing_.swap(pending_);
      }
    }
  }
}

}  // namespace support
