/*
 * Each task runs on its own thread; the first error is kept under the mutex, and Wait joins
 * batches until none remain.
 */
#include "support/task_group.h"

#include <utility>

namespace support {

TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::Go(Task task) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, task = std::move(task)] {
    Result<void> r = task(ctx_);
    if (r) return;
    {
      std::lock_guard lock(mu_);
      if (first_err_) return;
      first_err_ = r.error();
    }
    cancel_();
  });
}

Result<void> TaskGroup::Wait() {
  for (;;) {
    std::vector<std::jthread> batch;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) break;
      batch.swap(threads_);
    }
    // Joined without the lock, since a running task may need it to call Go or record its error.
    for (auto& t : batch) t.join();
  }
  cancel_();
  std::lock_guard lock(mu_);
  if (first_err_) return *first_err_;
  return Ok();
}

}  // namespace support
