// The collector's logic with faked cluster access: the registry, the monitor's ends and timing,
// and the start-signal hand-over.
#include "internal/logs-collector/collector/logs_collector.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/logs-collector/collector/test_output.h"

namespace collector {

// In these tests it is used to send on the channel, in the collector's place; the tests against
// kube-sim receive from it instead.
class CollectorTestPeer {
 public:
  static support::Channel<bool>& Start(LogsCollector& c) { return c.startExtensionMonitor; }
};

namespace {

using namespace std::chrono_literals;
using operations::Extension;

TEST(List, AddGetDelete) {
  auto list = newList();
  EXPECT_FALSE(list->Get("a"));
  int calls_a = 0, calls_old = 0;
  list->Add("a", [&] { ++calls_old; });
  // Adding under a key that exists drops the old function uncalled, so calls_old stays 0 to the
  // end; Delete calls whatever is stored at that time.
  list->Add("a", [&] { ++calls_a; });  // replaces without calling
  EXPECT_EQ(calls_old, 0);
  ASSERT_TRUE(list->Get("a"));
  // Deleting an unknown key does nothing, and so does the second delete of "a" below: its function
  // ran once and went with the entry.
  list->Delete("absent");
  list->Delete("a");
  EXPECT_EQ(calls_a, 1);
  EXPECT_EQ(calls_old, 0);
  EXPECT_FALSE(list->Get("a"));
  list->Delete("a");
  EXPECT_EQ(calls_a, 1);
}

// States 2, 4 and 5 count as terminal, wherever the phrase stands in the text. The '45' case shows
// that the number must match up to its closing quote, not just by its first digit.
TEST(IsErrorTerminalState, ReadsTheMonitorTexts) {
  struct Case {
    std::string text;
    bool terminal;
  } cases[] = {
      {"stopping monitoring extension state, err: extension state '4' reported", true},
      {"stopping monitoring extension state, err: extension state '2' reported", true},
      {"process: extension state '5' reported, somewhere inside", true},
      {"stopping monitoring extension state, err: extension state '3' reported", false},
      {"stopping monitoring extension state, err: extension state '45' reported", false},
      {"stopping monitoring extension state, err: timeout", false},
      {"stopping monitoring extension state, err: context cancelled", false},
      {"stopping monitoring extension state, err: timed out waiting for the condition", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsErrorTerminalState(support::Error(c.text)), c.terminal) << c.text;
  }
}

// Extension reads answered from a script: each entry is a state or a failure.
class ScriptedExtensions : public operations::ExtensionOperations {
 public:
  // The scripts fill this by position: {3} is a state, {0, true} a failed read, {0, false, true} a
  // read that hangs. Changing the order of the fields would change their meaning.
  struct Answer {
    int32_t state = 0;
    bool fail = false;
    bool hang = false;  // a server that never answers: the read lasts as long as its context
  };
  explicit ScriptedExtensions(std::deque<Answer> script) : script_(std::move(script)) {}

  support::Result<Extension> GetExtension(const support::Context& ctx, const std::string&,
                                          const std::string&) override {
    std::unique_lock lock(mu_);
    // Recorded before the context is looked at, so a read made with an ended context counts as an
    // attempt too.
    times_.push_back(support::Clock::now());
    if (ctx.IsDone()) return *ctx.Err();
    Answer a = script_.empty() ? Answer{3} : script_.front();
    // The last entry stays and answers every later read: {{3}} reports state 3 for ever, {{0,
    // true}} fails each time.
    if (script_.size() > 1) script_.pop_front();
    if (a.hang) {
      // The lock is released before the wait so that Times() is not blocked by a hanging read. The
      // answer was copied out, so nothing shared is used after this.
      lock.unlock();
      ctx.Wait();
      return *ctx.Err();
    }
    if (a.fail) return support::Error("extensions.clusters.zelto.tessaly.com \"e\" not found");
    Extension ext;
    // The cast lets a script use plain numbers for the states.
    ext.Status.State = static_cast<clusters::v1alpha1::ExtensionState>(a.state);
    return ext;
  }
  std::vector<std::string> GetExtensionDeps(const support::Context&, const Extension&) override {
    return {};
  }
  support::Result<kube::Time> GetExtensionLastApplied(const support::Context&,
                                                      const Extension&) override {
    return support::Error("none");
  }
  std::vector<support::Clock::time_point> Times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  std::mutex mu_;
  std::deque<Answer> script_;
  std::vector<support::Clock::time_point> times_;
};

// Runs the monitor alone: there are no pod operations, and the test sends the start signal itself.
// The order of the members matters, as the collector is built from ext and out and must be
// destroyed before them.
struct MonitorFixture {
  testing::LogCapture out;
  std::shared_ptr<ScriptedExtensions> ext;
  std::unique_ptr<LogsCollector> collector;

  MonitorFixture(std::deque<ScriptedExtensions::Answer> script, std::chrono::nanoseconds poll,
                 std::chrono::nanoseconds timeout)
      : ext(std::make_shared<ScriptedExtensions>(std::move(script))),
        collector(std::make_unique<LogsCollector>(nullptr, ext, out.Logger(), poll, timeout)) {}

  void SendStart() {
    // The hand-over is unbuffered, so this returns only once the monitor has received. It
    // therefore has to run on a different thread from MonitorExtensionStatus.
    ASSERT_TRUE(CollectorTestPeer::Start(*collector).Send(support::Context::Background(), true));
  }
};

TEST(Monitor, TerminalStateOnThirdPoll) {
  // States 3 and 6 let the polling go on and 4 ends it, so exactly three reads are expected.
  MonitorFixture f({{3}, {6}, {4}}, 50ms, 60s);
  std::optional<support::Error> result;
  std::jthread monitor([&] {
    result = f.collector->MonitorExtensionStatus(support::Context::Background(), "ns", "e");
  });
  f.SendStart();
  // The result is written by the other thread and may be read only after the join.
  monitor.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Message(),
            "stopping monitoring extension state, err: extension state '4' reported");
  EXPECT_TRUE(IsErrorTerminalState(*result));
  auto times = f.ext->Times();
  ASSERT_EQ(times.size(), 3u);
  // The interval is a lower bound between reads: with 50ms, the third comes at least 100ms after
  // the first. No upper bound is checked, as a busy machine may add to it.
  EXPECT_GE(times[1] - times[0], 50ms);
  EXPECT_GE(times[2] - times[1], 50ms);
  EXPECT_EQ(f.out.WithMessage("starting to monitor extension status").size(), 1u);
  auto end = f.out.WithMessage(result->Message());
  ASSERT_EQ(end.size(), 1u);
  // A terminal state is the expected end and is logged as info; the time-out is logged as an
  // error.
  EXPECT_EQ(end[0]["level"], "info");
}

TEST(Monitor, NonTerminalStatesKeepPolling) {
  // 3 (processing) and 9 (undefined) are not terminal; 5 (failed) is.
  MonitorFixture f({{3}, {9}, {0}, {7}, {5}}, 0ms, 60s);
  // Declared after the fixture, so it is joined before the fixture is destroyed.
  std::jthread sender([&] { f.SendStart(); });
  auto err = f.collector->MonitorExtensionStatus(support::Context::Background(), "ns", "e");
  EXPECT_EQ(err.Message(),
            "stopping monitoring extension state, err: extension state '5' reported");
  EXPECT_EQ(f.ext->Times().size(), 5u);
}

TEST(Monitor, TimeoutWithoutStartSignal) {
  // The script holds a terminal state, which would end the monitor at the first read. No signal is
  // sent, so the time-out and the empty list of reads together show that polling waits for the
  // signal.
  MonitorFixture f({{4}}, 10ms, 100ms);
  auto start = support::Clock::now();
  auto err = f.collector->MonitorExtensionStatus(support::Context::Background(), "ns", "e");
  EXPECT_EQ(err.Message(), "stopping monitoring extension state, err: timeout");
  EXPECT_GE(support::Clock::now() - start, 100ms);
  EXPECT_TRUE(f.ext->Times().empty());
  EXPECT_FALSE(IsErrorTerminalState(err));
  EXPECT_EQ(f.out.WithMessage(err.Message()).at(0)["level"], "error");
}

TEST(Monitor, TimeoutCountsFromTheStartAcrossPolls) {
  // State 3 repeats without end and the 30ms interval is shorter than the 200ms limit. If each
  // poll started the limit anew, it would never be reached and the test would not finish.
  MonitorFixture f({{3}}, 30ms, 200ms);
  std::jthread sender([&] { f.SendStart(); });
  auto err = f.collector->MonitorExtensionStatus(support::Context::Background(), "ns", "e");
  EXPECT_EQ(err.Message(), "stopping monitoring extension state, err: timeout");
  EXPECT_GE(f.ext->Times().size(), 1u);
}

TEST(Monitor, TimeoutEndsAReadThatIsNeverAnswered) {
  // The scripted read returns only when its own context ends, so the monitor has to pass it one
  // that is bounded by the 300ms limit. With the caller's context alone it would last the 20s of
  // the guard.
  MonitorFixture f({{0, false, true}}, 10ms, 300ms);
  std::jthread sender([&] { f.SendStart(); });
  // Guards the test against the hang itself.
  auto [guard, cancel] = support::WithTimeout(support::Context::Background(), 20s);
  auto start = support::Clock::now();
  auto err = f.collector->MonitorExtensionStatus(guard, "ns", "e");
  EXPECT_EQ(err.Message(), "stopping monitoring extension state, err: timeout");
  EXPECT_LT(support::Clock::now() - start, 3s) << "the read outlived the time-out";
  EXPECT_EQ(f.ext->Times().size(), 1u);
}

TEST(Monitor, CancellationWhileWaiting) {
  for (bool started : {false, true}) {
    // The interval and the limit are far longer than the test, so neither can be what ends the
    // monitor. The two rounds cancel it without a start signal and after one.
    MonitorFixture f({{3}}, 60s, 600s);
    auto [ctx, cancel] = support::WithCancel(support::Context::Background());
    std::optional<support::Error> result;
    std::jthread monitor(
        [&, ctx = ctx] { result = f.collector->MonitorExtensionStatus(ctx, "ns", "e"); });
    if (started) f.SendStart();
    cancel();
    monitor.join();
    EXPECT_EQ(result->Message(), "stopping monitoring extension state, err: context cancelled")
        << "started=" << started;
  }
}

TEST(Monitor, ThreeFailedReadsEndThePoll) {
  // The poll interval is zero, so the four seconds checked below come from the pauses between
  // failed attempts alone.
  MonitorFixture f({{0, true}}, 0ms, 60s);
  std::jthread sender([&] { f.SendStart(); });
  auto err = f.collector->MonitorExtensionStatus(support::Context::Background(), "ns", "e");
  EXPECT_EQ(err.Message(),
            "stopping monitoring extension state, err: timed out waiting for the condition");
  auto times = f.ext->Times();
  ASSERT_EQ(times.size(), 3u);
  // Two pauses of two seconds between the attempts.
  EXPECT_GE(times[2] - times[0], 4s);
  EXPECT_EQ(
      f.out
          .WithMessage(
              "failed to get extension, err: extensions.clusters.zelto.tessaly.com \"e\" not found")
          .size(),
      3u);
}

TEST(Monitor, TwoFailuresThenARead) {
  // Two failures are still within the three attempts, so the third read is used and its terminal
  // state is what gets reported.
  MonitorFixture f({{0, true}, {0, true}, {2}}, 0ms, 60s);
  std::jthread sender([&] { f.SendStart(); });
  auto err = f.collector->MonitorExtensionStatus(support::Context::Background(), "ns", "e");
  EXPECT_EQ(err.Message(),
            "stopping monitoring extension state, err: extension state '2' reported");
  EXPECT_EQ(f.ext->Times().size(), 3u);
}

TEST(Monitor, CancellationDuringReadsEndsPromptlyAsFailedReads) {
  MonitorFixture f({{0, true}}, 0ms, 60s);
  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  std::optional<support::Error> result;
  std::jthread monitor(
      [&, ctx = ctx] { result = f.collector->MonitorExtensionStatus(ctx, "ns", "e"); });
  f.SendStart();
  // Wait for the first failed read, then cancel during the pause.
  ASSERT_TRUE(f.out.WaitFor([](const auto& recs) {
    for (auto& r : recs)
      if (r.value("msg", "").starts_with("failed to get extension")) return true;
    return false;
  }));
  auto cancelled_at = support::Clock::now();
  cancel();
  monitor.join();
  // Cancelled among failed reads, the monitor reports the text of the failed poll, not "context
  // cancelled" as it does when cancelled while waiting.
  EXPECT_EQ(result->Message(),
            "stopping monitoring extension state, err: timed out waiting for the condition");
  // The bound is shorter than one two-second pause, so a monitor that slept the pause out would
  // miss it.
  EXPECT_LT(support::Clock::now() - cancelled_at, 1s);
}

}  // namespace
}  // namespace collector
