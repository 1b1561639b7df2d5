#include "kube/config/klog.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kube {
namespace {

using ::testing::ElementsAre;

TEST(KlogTest, LinesAndErrorHandlers) {
  std::vector<std::string> lines;
  SetLogOutput([&](std::string_view line) { lines.emplace_back(line); });
  Logf("plain {} line", 1);
  Logf("two\nparts\n");
  std::vector<std::string> handled;
  AddErrorHandler([&](const support::Error& e) { handled.push_back(e.Message()); });
  HandleError(support::Wrap(support::Error("inner"), "reload"));
  SetLogOutput({});
  EXPECT_THAT(lines, ElementsAre("plain 1 line", "two parts", "reload: inner"));
  EXPECT_THAT(handled, ElementsAre("reload: inner"));
}

// After SetLogOutput returns, the old destination is idle for good, so its owner may destroy it
// while other threads keep logging.
TEST(KlogTest, ReplacedOutputIsNoLongerCalled) {
  std::atomic<bool> retired{false};
  std::atomic<int> late_calls{0}, calls{0};
  SetLogOutput([&](std::string_view) {
    calls++;
    if (retired) late_calls++;
  });
  std::atomic<bool> stop{false};
  std::vector<std::jthread> loggers;
  for (int i = 0; i < 3; ++i) {
    loggers.emplace_back([&] {
      while (!stop) Logf("line");
    });
  }
  while (calls < 100) std::this_thread::yield();
  SetLogOutput([](std::string_view) {});
  retired = true;
  stop = true;
  loggers.clear();
  SetLogOutput({});
  EXPECT_EQ(late_calls, 0);
}

}  // namespace
}  // namespace kube
