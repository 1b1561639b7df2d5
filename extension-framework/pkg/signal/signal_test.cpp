/*
 * Runs the signal handling in a separate probe process, because the second signal ends the process
 * that receives it. The tests step through the probe's output: "ready" before the first signal,
 * "canceled" before the second, then the exit status. The last test alone calls the function
 * within the test process.
 */
#include "extension-framework/pkg/signal/signal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "test/process/subprocess.h"

namespace extension_framework::signal {
namespace {

using namespace std::chrono_literals;

// Only a guard against a hang; every wait below is for an event.
constexpr auto kGuard = 60s;

// The program path goes in front of the given arguments, so {"return"} reaches the probe as
// argv[1]. The environment variable LC_BINARY_DIR must name the build output directory.
std::unique_ptr<testing_support::Subprocess> startProbe(std::vector<std::string> args = {}) {
  const char* dir = std::getenv("LC_BINARY_DIR");
  EXPECT_NE(dir, nullptr);
  args.insert(args.begin(), std::string(dir) + "/extension-framework/pkg/signal/signal_probe");
  auto p = testing_support::Subprocess::Start({.argv = args});
  EXPECT_TRUE(p) << p.error().Message();
  return std::move(*p);
}

TEST(RunContext, FirstSignalCancelsSecondEndsTheProcessWithStatusOne) {
  struct Case {
    int first, second;
  };
  for (auto c : {Case{SIGINT, SIGTERM}, Case{SIGTERM, SIGINT}, Case{SIGINT, SIGINT},
                 Case{SIGTERM, SIGTERM}}) {
    auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), kGuard);
    auto probe = startProbe();
    // Before "ready" the probe may not have blocked the signals yet, and one sent too early would
    // kill it by default action.
    ASSERT_TRUE(probe->WaitForStdout(ctx, "ready\n"));
    ASSERT_TRUE(probe->Signal(c.first));
    // Two pending signals of the same number merge into one, so the second is sent only after the
    // first has visibly been read.
    ASSERT_TRUE(probe->WaitForStdout(ctx, "canceled\n"));
    ASSERT_TRUE(probe->Signal(c.second));
    auto status = probe->Wait(ctx);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(*status, 1) << c.first << " then " << c.second;
    EXPECT_EQ(probe->Stdout(), "ready\ncanceled\n");  // nothing written on the way out
    EXPECT_EQ(probe->Stderr(), "");
  }
}

TEST(RunContext, OneSignalLetsTheRunEndNormally) {
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), kGuard);
  auto probe = startProbe({"return"});
  ASSERT_TRUE(probe->WaitForStdout(ctx, "ready\n"));
  ASSERT_TRUE(probe->Signal(SIGINT));
  auto status = probe->Wait(ctx);
  ASSERT_TRUE(status) << status.error().Message();
  // The process ended by itself: the signal task was stopped and joined at exit.
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(probe->Stdout(), "ready\ncanceled\n");
}

// The first call here blocks SIGINT and SIGTERM in the test's own thread, and the block outlasts
// this test.
TEST(RunContext, SameContextForEveryCaller) {
  auto a = GetContextWithOSSignalHandler();
  auto b = GetContextWithOSSignalHandler();
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a.IsDone());
}

}  // namespace
}  // namespace extension_framework::signal
