#include "support/context.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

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

// A context with a deadline an hour out that ends early, or is dropped unended, leaves the
// deadline timer at once: the timer's entry would otherwise keep its memory for the hour.
TEST(Context, DeadlineContextsEndedEarlyLeaveTheTimerAtOnce) {
  enum class How { kCancel, kParentEnds, kDropped };
  struct Case {
    const char* name;
    How how;
  };
  constexpr size_t kContexts = 1000;
  for (const auto& c : {Case{"cancelled", How::kCancel}, Case{"parent cancelled", How::kParentEnds},
                        Case{"dropped without a cancel", How::kDropped}}) {
    SCOPED_TRACE(c.name);
    const size_t before = detail::PendingDeadlines();
    auto [parent, cancel_parent] = WithCancel(Context::Background());
    std::vector<std::pair<Context, CancelFunc>> children;
    for (size_t i = 0; i < kContexts; ++i) children.push_back(WithTimeout(parent, 1h));
    // A child of one inherits the deadline but needs no entry of its own.
    auto [grandchild, cancel_grandchild] = WithCancel(children[0].first);
    EXPECT_EQ(detail::PendingDeadlines(), before + kContexts);
    switch (c.how) {
      case How::kCancel:
        for (auto& child : children) child.second();
        break;
      case How::kParentEnds: cancel_parent(); break;
      case How::kDropped: children.clear(); break;
    }
    EXPECT_EQ(detail::PendingDeadlines(), before);
    for (auto& child : children) {
      ASSERT_TRUE(child.first.IsDone());
      EXPECT_TRUE(child.first.Err()->Is(Canceled()));
    }
    if (c.how != How::kDropped) {
      EXPECT_TRUE(grandchild.IsDone());
    }
    cancel_grandchild();
    cancel_parent();
  }
}

// A deadline that passes while a cancel is ending the context, or a cancel while the deadline is
// ending it: the first gives the reason, to the context, its children and its callbacks alike,
// and the callbacks run once.
TEST(Context, DeadlineAndCancelTogetherGiveOneReason) {
  const size_t before = detail::PendingDeadlines();
  {
    SCOPED_TRACE("the deadline passes while the cancel runs the callbacks");
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
    const Clock::time_point deadline = *ctx.Deadline();
    std::vector<std::string> seen;
    auto sub = ctx.OnDone([&seen, c = ctx, deadline] {
      seen.push_back(c.Err()->Message());
      std::this_thread::sleep_until(deadline + 50ms);  // the deadline passes meanwhile
    });
    auto [child, cancel_child] = WithCancel(ctx);
    cancel();
    EXPECT_EQ(seen, std::vector<std::string>{"context canceled"});
    EXPECT_TRUE(ctx.Err()->Is(Canceled()));
    EXPECT_TRUE(child.Err()->Is(Canceled()));
    cancel_child();
  }
  {
    SCOPED_TRACE("the cancel comes while the deadline runs the callbacks");
    std::promise<void> ending, cancelled;
    auto cancelled_future = cancelled.get_future();
    std::atomic<int> runs = 0;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
    auto sub = ctx.OnDone([&] {
      ++runs;
      ending.set_value();
      cancelled_future.wait_for(5s);
    });
    auto [child, cancel_child] = WithCancel(ctx);
    ending.get_future().wait();
    cancel();  // returns at once: the context has its reason
    cancelled.set_value();
    child.Wait();
    EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
    EXPECT_TRUE(child.Err()->Is(DeadlineExceeded()));
    EXPECT_EQ(runs, 1);
    cancel_child();
  }
  // The two at about the same moment, over and over: one reason, stable, the same for the child.
  for (int i = 0; i < 300; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200us);
    std::atomic<int> runs = 0;
    auto sub = ctx.OnDone([&runs] { ++runs; });
    auto [child, cancel_child] = WithCancel(ctx);  // ended after the callback above has run
    const Clock::time_point at = *ctx.Deadline() + (i % 10) * 20us;
    while (Clock::now() < at) {
    }
    cancel();
    child.Wait();
    const std::optional<Error> why = ctx.Err();
    ASSERT_TRUE(why);
    ASSERT_TRUE(why->Is(Canceled()) || why->Is(DeadlineExceeded())) << why->Message();
    EXPECT_TRUE(child.Err()->Is(*why));
    EXPECT_TRUE(ctx.Err()->Is(*why));
    EXPECT_EQ(runs, 1);
    cancel_child();
  }
  EXPECT_EQ(detail::PendingDeadlines(), before);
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
