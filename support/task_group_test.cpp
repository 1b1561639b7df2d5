/*
 * Exercises the group with real threads, using contexts and channels rather than sleeps to order
 * events. Tasks report through captured atomics and their results, which are checked once Wait or
 * the destructor has joined them.
 */
#include "support/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "support/channel.h"

namespace support {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, FirstErrorWinsAndCancelsTheOthers) {
  Channel<int> first_failed(1);
  std::atomic<int> ended{0};
  TaskGroup g(Context::Background());
  // Two waiters that end only through cancellation, and report it.
  for (int i = 0; i < 2; ++i) {
    g.Go([&](const Context& ctx) -> Result<void> {
      ctx.Wait();
      ++ended;
      return *ctx.Err();
    });
  }
  g.Go([&](const Context&) -> Result<void> {
    (void)first_failed.Send(Context::Background(), 1);
    return Error("monitor ended");
  });
  // A later failure must not replace the first one.
  g.Go([&](const Context& ctx) -> Result<void> {
    (void)first_failed.Recv(Context::Background());
    // The group cancels only after storing the first error, so waiting here makes this failure the
    // second. The receive alone would not, because the send comes before the other task's return.
    ctx.Wait();
    return Error("second failure");
  });
  auto r = g.Wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "monitor ended");
  EXPECT_EQ(ended.load(), 2);  // every task was joined before Wait returned
  EXPECT_TRUE(g.Context().IsDone());
}

TEST(TaskGroup, SuccessLeavesSiblingsRunningAndWaitCancelsAfterwards) {
  TaskGroup g(Context::Background());
  Channel<int> done(1);
  g.Go([](const Context&) -> Result<void> { return Ok(); });
  g.Go([&](const Context& ctx) -> Result<void> {
    // A sibling's success does not cancel us; the value below arrives first.
    auto v = done.Recv(ctx);
    if (!v) return v.error();
    return Ok();
  });
  ASSERT_TRUE(done.Send(Context::Background(), 1));
  EXPECT_TRUE(g.Wait());
  // No task failed, so this cancellation comes from Wait itself, after the joins.
  EXPECT_TRUE(g.Context().IsDone());
}

TEST(TaskGroup, ParentCancellationReachesTasks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup g(parent);
  g.Go([](const Context& ctx) -> Result<void> {
    ctx.Wait();
    return *ctx.Err();
  });
  cancel();
  auto r = g.Wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Canceled()));
}

TEST(TaskGroup, TasksStartedByTasksAreJoinedToo) {
  std::atomic<bool> inner_ran{false};
  {
    TaskGroup g(Context::Background());
    g.Go([&](const Context&) -> Result<void> {
      // This thread may be added after Wait has taken its first batch. Wait joins the outer task
      // before looking again, so its next pass finds the inner one.
      g.Go([&](const Context&) -> Result<void> {
        inner_ran = true;
        return Error("inner");
      });
      return Ok();
    });
    auto r = g.Wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "inner");
  }
  EXPECT_TRUE(inner_ran.load());
}

TEST(TaskGroup, DestructorJoins) {
  std::atomic<bool> finished{false};
  auto [parent, cancel] = WithCancel(Context::Background());
  {
    TaskGroup g(parent);
    g.Go([&](const Context& ctx) -> Result<void> {
      ctx.Wait();
      finished = true;
      return Ok();
    });
    // The destructor joins before it cancels, so without this call the task would wait forever.
    cancel();
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace support
