/*
 * Checks the retry, polling and timer functions against the real clock. Pauses of an hour stand
 * where a wait must be cut short or never begun, so a wrong wait shows as a test that hangs or
 * overruns. Short ones of a few milliseconds stand where time really has to pass. Call counters
 * tell how often the callbacks ran.
 */
#include "support/retry.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/channel.h"

namespace support {
namespace {

using namespace std::chrono_literals;

TEST(Retry, StopsAtFirstSuccessAndPausesBetweenAttempts) {
  int calls = 0;
  auto start = Clock::now();
  auto r = Retry(Context::Background(), 3, 20ms, [&]() -> Result<void> {
    // Fails on calls 1 and 2 and succeeds on call 3, so two pauses of 20 ms lie between them.
    if (++calls < 3) return Error("not yet");
    return Ok();
  });
  EXPECT_TRUE(r);
  EXPECT_EQ(calls, 3);
  EXPECT_GE(Clock::now() - start, 40ms);  // two pauses, none after the last attempt
}

TEST(Retry, GivesUpAfterTheLastAttempt) {
  int calls = 0;
  auto r = Retry(Context::Background(), 3, 1ms, [&]() -> Result<void> {
    ++calls;
    return Error("boom");
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrWaitTimeout()));
  EXPECT_EQ(r.error().Message(), "timed out waiting for the condition");
  EXPECT_EQ(calls, 3);
}

TEST(Retry, CancellationCutsThePauseShort) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  auto start = Clock::now();
  auto r = Retry(ctx, 3, 1h, [&]() -> Result<void> {
    ++calls;
    // Cancels from inside the attempt, so the context has already ended when the one-hour pause
    // begins. The pause fails at once and no second attempt is made.
    cancel();
    return Error("boom");
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Canceled()));
  EXPECT_EQ(calls, 1);
  EXPECT_LT(Clock::now() - start, 1min);
}

TEST(PollImmediate, ChecksAtOnceThenUntilTheConditionHolds) {
  int calls = 0;
  EXPECT_TRUE(PollImmediate(Context::Background(), 1ms, 1h,
                            [&]() -> Result<bool> { return ++calls == 3; }));
  EXPECT_EQ(calls, 3);
  calls = 0;
  // With an interval of an hour, this returns promptly only if the first check comes before any
  // pause.
  EXPECT_TRUE(PollImmediate(Context::Background(), 1h, 1h, [&]() -> Result<bool> {
    ++calls;
    return true;
  }));
  EXPECT_EQ(calls, 1);
}

TEST(PollImmediate, EndsWithTimeoutConditionErrorOrCancellation) {
  auto r = PollImmediate(Context::Background(), 5ms, 30ms, []() -> Result<bool> { return false; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrWaitTimeout()));

  r = PollImmediate(Context::Background(), 1ms, 1h,
                    []() -> Result<bool> { return Error("gone wrong"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "gone wrong");

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The condition cancels and still returns false, so it is the wait after it, not the condition,
  // that ends the call.
  r = PollImmediate(ctx, 1h, 2h, [&]() -> Result<bool> {
    cancel();
    return false;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Canceled()));
}

TEST(PollImmediate, LooksOnceMoreAtTheDeadline) {
  // The first look fails and the second succeeds. The pause is cut from 1 h to the 20 ms that
  // remain, and the condition is looked at before the clock, so success at the deadline still
  // counts.
  int calls = 0;
  // The interval is longer than the time-out: one look at once, one at the deadline.
  auto r = PollImmediate(Context::Background(), 1h, 20ms,
                         [&]() -> Result<bool> { return ++calls == 2; });
  EXPECT_TRUE(r);
  EXPECT_EQ(calls, 2);
}

TEST(Timer, FiresAndEndsWaitsOnChannels) {
  Timer t(Context::Background());
  EXPECT_FALSE(t.Context().IsDone());
  t.Reset(10ms);
  // Nothing is ever sent on this channel, so Recv can end only through the timer's context.
  Channel<int> never(0);
  auto r = never.Recv(t.Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(t.Fired());
  // Re-armed, it is live again until it fires anew.
  t.Reset(1h);
  EXPECT_FALSE(t.Context().IsDone());
  EXPECT_FALSE(t.Fired());
  t.Reset(0ms);
  t.Context().Wait();
  EXPECT_TRUE(t.Fired());
  // Stopping a timer that has fired gives it a fresh context, so it reads as live and not fired.
  t.Stop();
  EXPECT_FALSE(t.Context().IsDone());
  EXPECT_FALSE(t.Fired());
}

TEST(Timer, ParentEndIsNotAFiring) {
  auto [parent, cancel] = WithCancel(Context::Background());
  Timer t(parent);
  t.Reset(1h);
  cancel();
  // The child context ends along with its parent, long before its own hour is up.
  t.Context().Wait();
  EXPECT_FALSE(t.Fired());
  // Nor is a parent deadline that comes before the timer's.
  auto [short_parent, c2] = WithTimeout(Context::Background(), 5ms);
  Timer t2(short_parent);
  // Here the parent ends by a deadline too, after 5 ms, so the kind of error alone would not tell
  // the two apart; Fired has to look at the parent.
  t2.Reset(1h);
  t2.Context().Wait();
  EXPECT_FALSE(t2.Fired());
}

}  // namespace
}  // namespace support
