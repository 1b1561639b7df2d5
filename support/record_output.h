// RecordOutput: the records of many streams to a logger's output, in batches, behind a bounded
// buffer.
//
// Tasks on an event loop append formatted records without waiting (TryAppend); while the batch
// under way is full they wait for room on their waker (WaitUntil), which is what holds their
// streams back when the output's reader is slow. The loop hands the batch on at the end of each of
// its rounds (Flush): written there at once when the output takes it without waiting, otherwise by
// the output's own thread, which then goes on writing batches until none is left. A task that must
// know its records are out (before it reports its end) waits until Written reaches what Appended
// said.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/error.h"
#include "support/event_loop.h"
#include "support/log.h"
#include "support/task.h"

namespace support {

class RecordOutput {
 public:
  // What may wait for the output beyond the batch being written: about 32 records of the longest
  // kind, or thousands of short ones.
  static constexpr size_t kDefaultLimit = 256 * 1024;

  // Starts the writer thread; fails when no thread is to be had.
  static Result<std::unique_ptr<RecordOutput>> New(std::shared_ptr<Logger> logger,
                                                   size_t limit = kDefaultLimit);
  // Writes out what is still pending (waiting for the reader as every record write does, see
  // Logger::GiveUpAt), then stops the thread.
  ~RecordOutput();
  RecordOutput(const RecordOutput&) = delete;
  RecordOutput& operator=(const RecordOutput&) = delete;

  // Lets `fill(batch, limit)` append records to the next batch, under the output's lock, when it
  // has room, and returns true; false, without calling `fill`, while it holds `limit` bytes or
  // more. `fill` should stop once the batch reaches the limit; one record may cross it.
  template <class F>
  bool TryAppend(F&& fill) {
    std::lock_guard lock(mu_);
    if (pending_.size() >= limit_) return false;
    const size_t before = pending_.size();
    fill(pending_, limit_);
    appended_ += pending_.size() - before;
    return true;
  }

  // Lets `fill(batch)` append records to the next batch whatever it holds already: for a task
  // that made sure of room (HasRoom) before it read what it appends, and appends nothing more
  // before it looks again. The tasks of a loop look and append in turn, so the batch exceeds the
  // limit by at most one read's records.
  template <class F>
  void Append(F&& fill) {
    std::lock_guard lock(mu_);
    const size_t before = pending_.size();
    fill(pending_);
    appended_ += pending_.size() - before;
  }

  // Hands the batch on (see above); for the end of the loop's round, on the loop's thread.
  void Flush();

  // A task's place in the queue of those woken when a batch has been written; a task keeps one
  // for as long as it writes here.
  struct Wait {
    Waker* waker = nullptr;
    Wait* prev = nullptr;
    Wait* next = nullptr;
    bool queued = false;
  };
  // `co_await output.WaitUntil(w, wait, cond)`: suspends the task until `cond()` holds, looking
  // again after every batch written (room made, bytes out) and whenever something else wakes `w`.
  template <class F>
  Task<void> WaitUntil(Waker& w, Wait& wait, F cond) {
    while (!cond()) {
      // Queued only once the task is armed: a write between the two would find it not waiting,
      // and its wake-up would be lost.
      co_await w.Until([&] {
        wakeAfterWrite(wait, w);
        return cond();
      });
      Forget(wait);
    }
  }
  // Takes `wait` out of the queue; before a task woken by something else lets `wait` or its waker
  // go.
  void Forget(Wait& wait);

  // Bytes appended and written since the start.
  uint64_t Appended() const;
  uint64_t Written() const;
  bool HasRoom() const;

  const std::shared_ptr<Logger>& GetLogger() const { return logger_; }

 private:
  RecordOutput(std::shared_ptr<Logger> logger, size_t limit);
  void run();
  // Wakes `w` once after the next batch has been written; `wait` stays queued until then.
  void wakeAfterWrite(Wait& wait, Waker& w);
  void unlink(Wait& wait);
  // After a batch went out: counts it and wakes every task waiting. Under `mu_`.
  void written(size_t bytes);

  const std::shared_ptr<Logger> logger_;
  const size_t limit_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;  // the next batch
  uint64_t appended_ = 0;
  uint64_t written_ = 0;
  bool busy_ = false;  // a batch is being written (`writing_`)
  bool handed_ = false;  // the output's thread is to write `writing_`, and go on from there
  bool stop_ = false;
  Wait* head_ = nullptr;  // woken in the order they came
  Wait* tail_ = nullptr;

  std::string writing_;  // the batch under way; whoever set `busy_`'s
  std::jthread thread_;
};

}  // namespace support
