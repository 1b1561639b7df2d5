#include "kube/rest/rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kube {
namespace {

using namespace std::chrono_literals;
using support::Clock;

// Within a microsecond: the bucket computes in floating point.
void expectAt(Clock::time_point got, Clock::time_point want) {
  EXPECT_LE(std::chrono::abs(got - want), 1us)
      << std::chrono::duration_cast<std::chrono::microseconds>(got - want).count() << "us off";
}

TEST(TokenBucket, BurstGoesAtOnceThenOnePerInterval) {
  const Clock::time_point t0 = Clock::time_point() + 1h;
  TokenBucket bucket(5, 3, t0);
  for (int i = 0; i < 3; ++i) expectAt(bucket.Reserve(t0), t0);
  // Callers past the burst queue up, 200 ms apart.
  expectAt(bucket.Reserve(t0), t0 + 200ms);
  expectAt(bucket.Reserve(t0), t0 + 400ms);
  // Giving back one reservation lets the next caller take its place.
  bucket.Unreserve();
  expectAt(bucket.Reserve(t0), t0 + 400ms);
}

TEST(TokenBucket, IdleTimeRefillsOnlyUpToTheBurst) {
  const Clock::time_point t0 = Clock::time_point() + 1h;
  TokenBucket bucket(10, 2, t0);
  expectAt(bucket.Reserve(t0), t0);
  expectAt(bucket.Reserve(t0), t0);
  const Clock::time_point later = t0 + 1h;
  expectAt(bucket.Reserve(later), later);
  expectAt(bucket.Reserve(later), later);
  expectAt(bucket.Reserve(later), later + 100ms);
}

TEST(TokenBucket, WaitGivesUpAtOnceWhenTheDeadlineComesFirst) {
  TokenBucket bucket(0.1, 1);  // one token, then one every ten seconds
  ASSERT_TRUE(bucket.Wait(support::Context::Background()));

  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), 2s);
  const auto start = Clock::now();
  auto r = bucket.Wait(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "rate: Wait(n=1) would exceed context deadline");
  EXPECT_LT(Clock::now() - start, 1s) << "waited for a token it could never get in time";
  cancel();
  // The refused reservation was given back: the next caller is not queued behind it.
  const auto now = Clock::now();
  EXPECT_LE(bucket.Reserve(now), now + 10s + 10ms);
}

TEST(TokenBucket, WaitEndsWithTheContext) {
  TokenBucket bucket(0.01, 1);  // the second token only after 100 s
  ASSERT_TRUE(bucket.Wait(support::Context::Background()));
  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  support::Result<void> r;
  std::jthread waiter([&, ctx = ctx] { r = bucket.Wait(ctx); });
  cancel();
  waiter.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(support::Canceled()));
}

}  // namespace
}  // namespace kube
