// TaskGroup: tasks that share one context, which the first failing task cancels, so that one
// task's end (an error) stops its siblings; the group's result is that first error.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "support/context.h"
#include "support/error.h"

namespace support {

class TaskGroup {
 public:
  using Task = std::function<Result<void>(const support::Context&)>;

  // The group's context is a child of `parent`.
  explicit TaskGroup(const support::Context& parent) : TaskGroup(WithCancel(parent)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for every task.
  ~TaskGroup();

  // The context every task receives; ended by the first failure, by the parent, or by Wait's
  // return.
  const support::Context& Context() const { return ctx_; }

  // Starts `task` on a thread of its own. May be called from inside a task.
  void Go(Task task);

  // Joins every task started so far (and those they start meanwhile), then cancels the group's
  // context. Returns the error of the first task that failed, or nothing.
  Result<void> Wait();

 private:
  explicit TaskGroup(std::pair<support::Context, CancelFunc> ctx)
      : ctx_(std::move(ctx.first)), cancel_(std::move(ctx.second)) {}

  support::Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::vector<std::jthread> threads_;
  std::optional<Error> first_err_;
};

}  // namespace support
