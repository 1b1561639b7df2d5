#include "kube/config/klog.h"

#include <atomic>
#include <memory>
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
  // Handlers stay registered for the whole process: this one must not refer to the stack.
  auto handled = std::make_shared<std::vector<std::string>>();
  AddErrorHandler([handled](const support::Error& e) { handled->push_back(e.Message()); });
  HandleError(support::Wrap(support::Error("inner"), "reload"));
  SetLogOutput({});
  EXPECT_THAT(lines, ElementsAre("plain 1 line", "two parts", "reload: inner"));
  EXPECT_THAT(*handled, ElementsAre("reload: inner"));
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
