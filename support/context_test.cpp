#include "support/context.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/channel.h"

namespace support {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(grandchild.IsDone());
  EXPECT_FALSE(parent.IsDone());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_EQ(grandchild.Err()->Message(), "context canceled");
  EXPECT_TRUE(grandchild.Err()->Is(Canceled()));
  cancel_parent();
  cancel_gc();
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.IsDone());
  cancel_child();
}

TEST(Context, DeadlineEndsWithItsOwnText) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ctx.Wait();
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
  // A child inherits the reason and the deadline.
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_TRUE(child.Err()->Is(DeadlineExceeded()));
  cancel();
  cancel_child();
}

TEST(Context, WaitForIsCutShortByCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_TRUE(ctx.WaitFor(60s));
  EXPECT_LT(Clock::now() - start, 30s);
}

TEST(Context, OnDoneRunsOnceAndNotAfterReset) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs = 0, dropped_runs = 0;
  auto sub = ctx.OnDone([&] { ++runs; });
  {
    auto dropped = ctx.OnDone([&] { ++dropped_runs; });
  }
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped_runs, 0);
  // Registering on an ended context runs at once.
  auto late = ctx.OnDone([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

// A subscription dropped on one thread while the context ends on another: once Reset has
// returned, its callback has either run to its end or never runs, so the objects it touches may go.
// Here the end is held inside an earlier callback while the later one is dropped.
TEST(Context, ResetWhileTheEndRunsAnotherCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<void> first_running, dropped;
  auto dropped_future = dropped.get_future();
  auto first = ctx.OnDone([&] {
    first_running.set_value();
    dropped_future.wait_for(5s);
  });
  std::atomic<bool> gone = false, ran_after_reset = false;
  auto second = ctx.OnDone([&] {
    if (gone) ran_after_reset = true;
  });
  std::jthread ender([cancel = cancel] { cancel(); });
  first_running.get_future().wait();
  second.Reset();
  gone = true;  // what the callback would touch is destroyed here
  dropped.set_value();
  ender.join();
  EXPECT_FALSE(ran_after_reset);
}

TEST(Channel, BoundedSendBlocksUntilRoomOrCancel) {
  Channel<int> ch(2);
  auto bg = Context::Background();
  ASSERT_TRUE(ch.Send(bg, 1));
  ASSERT_TRUE(ch.Send(bg, 2));
  auto [ctx, cancel] = WithTimeout(bg, 20ms);
  auto r = ch.Send(ctx, 3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(DeadlineExceeded()));
  EXPECT_EQ(*ch.Recv(bg), 1);
  EXPECT_EQ(*ch.Recv(bg), 2);
  EXPECT_FALSE(ch.TryRecv());
  cancel();
}

TEST(Channel, HandOverReturnsOnlyWhenTaken) {
  Channel<int> ch(0);
  auto bg = Context::Background();
  std::atomic<bool> sent = false;
  std::jthread sender([&] {
    ASSERT_TRUE(ch.Send(bg, 7));
    sent = true;
  });
  // Nobody has received: the sender must still be waiting, however long we look.
  EXPECT_FALSE(Context::Background().WaitFor(20ms));
  EXPECT_FALSE(sent);
  EXPECT_EQ(*ch.Recv(bg), 7);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, HandOverWithdrawnWhenSenderGivesUp) {
  Channel<int> ch(0);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(ch.Send(ctx, 1));
  EXPECT_FALSE(ch.TryRecv());
  cancel();
}

TEST(Channel, RecvGivesUpOnCancelAndSeesClose) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread t([c = cancel] { c(); });
  auto r = ch.Recv(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Canceled()));
  ASSERT_TRUE(ch.Send(Context::Background(), 5));
  ch.Close();
  EXPECT_EQ(*ch.Recv(Context::Background()), 5);
  auto end = ch.Recv(Context::Background());
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ChannelClosed()));
}

TEST(Error, WrapKeepsDetailAndSentinel) {
  struct Code : ErrorDetail {
    int code = 409;
  };
  Error inner("conflict", std::make_shared<Code>());
  Error outer = Wrap(Wrap(inner, "patch"), "apply");
  EXPECT_EQ(outer.Message(), "apply: patch: conflict");
  ASSERT_NE(outer.As<Code>(), nullptr);
  EXPECT_EQ(outer.As<Code>()->code, 409);
  EXPECT_TRUE(Wrap(Canceled(), "get").Is(Canceled()));
  EXPECT_FALSE(Error("context canceled").Is(Canceled()));
  Result<int> r = Errorf("bad {}", 1);
  EXPECT_EQ(r.error().Message(), "bad 1");
}

}  // namespace
}  // namespace support
