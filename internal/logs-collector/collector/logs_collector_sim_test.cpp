// The collection loop against kube-sim: real pods, watches and log streams over TLS.
#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/logs-collector/collector/logs_collector.h"
#include "internal/logs-collector/collector/test_output.h"
#include "kube/clientset/pods.h"
#include "kube/config/kubeconfig.h"
#include "kube/labels/selector.h"
#include "test/kube-sim/kube_sim.h"

namespace collector {

// LogsCollector names this class as a friend, which is how a test gets at the private start
// channel. It has to stay in namespace collector, outside the unnamed namespace: in there it would
// be a different class and the access would not compile.
class CollectorTestPeer {
 public:
  static support::Channel<bool>& Start(LogsCollector& c) { return c.startExtensionMonitor; }
};

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Extension reads are not what these tests look at.
class NoExtensions : public operations::ExtensionOperations {
 public:
  support::Result<operations::Extension> GetExtension(const support::Context&, const std::string&,
                                                      const std::string&) override {
    // The tests here run StartLogsCollector and leave the monitor alone, so an error is enough of
    // an answer.
    return support::Error("not used");
  }
  std::vector<std::string> GetExtensionDeps(const support::Context&,
                                            const operations::Extension&) override {
    return {};
  }
  support::Result<kube::Time> GetExtensionLastApplied(const support::Context&,
                                                      const operations::Extension&) override {
    return support::Error("not used");
  }
};

class CollectorSim : public ::testing::Test {
 protected:
  // A failed ASSERT returns from SetUp at once; gtest then skips the test body but still calls
  // TearDown.
  void SetUp() override {
    auto sim = kubesim::KubeSim::Start();
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(*sim);
    auto cfg = kube::KubeconfigConfigFromFiles({sim_->KubeconfigPath()}, "");
    ASSERT_TRUE(cfg) << cfg.error().Message();
    auto cs = kube::Clientset::New(*cfg);
    ASSERT_TRUE(cs) << cs.error().Message();
    collector_ = std::make_unique<LogsCollector>(operations::NewPodConfig(*cs, out_.Logger()),
                                                 std::make_shared<NoExtensions>(), out_.Logger(),
                                                 10s, 600s);
  }

  // A failed ASSERT in a helper leaves only the helper: the test is marked as failed but runs on,
  // unless the caller checks for it.
  void Pod(const json& shorthand) {
    json p = shorthand;
    // Start follows the namespace "ns" and Log writes to it, so a pod that names no namespace
    // lands where both can find it.
    if (!p.contains("namespace")) p["namespace"] = "ns";
    auto r = sim_->Control("POST", "/__sim/pods", p.dump());
    ASSERT_TRUE(r) << r.error().Message();
  }
  void Log(const std::string& pod, const std::string& container, const std::string& bytes) {
    auto r = sim_->Control("POST", "/__sim/logs/ns/" + pod + "/" + container, bytes);
    ASSERT_TRUE(r) << r.error().Message();
  }

  // Starts the collector for pods labelled app in (ext) and running; returns when the start
  // signal has been handed over.
  void Start() {
    auto req = kube::NewRequirement("app", kube::selection::In, {"ext"});
    ASSERT_TRUE(req);
    // StartLogsCollector takes these options by reference and adds a requirement of its own, so
    // they live in the fixture, where they outlast the thread, and are left alone during the run.
    list_options_.AddRequirement(*req).Running();
    log_options_.Follow(true).TailLines(200);
    auto [ctx, cancel] = support::WithCancel(support::Context::Background());
    cancel_ = cancel;
    // The context is captured as a copy because the local one is gone once Start returns, while
    // the run goes on.
    task_ = std::jthread([this, ctx = ctx] {
      result_ = collector_->StartLogsCollector(ctx, "ns", list_options_, log_options_);
    });
    // The channel is unbuffered, so the collector's send completes only when somebody receives. No
    // monitor runs here; the test takes its place.
    auto started = CollectorTestPeer::Start(*collector_).Recv(support::Context::Background());
    ASSERT_TRUE(started);
  }

  // Cancel comes first, since the run goes on until its context ends and join would otherwise wait
  // for it. The join also makes the thread's write to result_ visible here. Call it once per
  // Start: a second join on the same thread would throw.
  support::Error Stop() {
    cancel_();
    task_.join();
    return *result_;
  }

  void TearDown() override {
    // The thread is still joinable when the test did not call Stop or a failed ASSERT left it
    // early. The jthread destructor would join without cancelling this context, as the task takes
    // no stop token, and so would wait on a run that nobody ends.
    if (task_.joinable()) (void)Stop();  // a test that did not stop the run checks no end
  }

  bool WaitLines(const std::string& pod, const std::string& container,
                 const std::vector<std::string>& want) {
    // The whole list is compared, so a line that is missing, repeated or out of order keeps the
    // condition false. That makes this a check against following a container twice as well.
    return out_.WaitFor([&](const auto&) { return out_.Lines(pod, container) == want; }, 60s);
  }

  size_t Count(const std::string& msg) { return out_.WithMessage(msg).size(); }

  // Declared first and so destroyed last: the collector logs through it.
  testing::LogCapture out_;
  std::unique_ptr<kubesim::KubeSim> sim_;
  std::unique_ptr<LogsCollector> collector_;
  operations::ListOptions list_options_;
  operations::LogOptions log_options_;
  support::CancelFunc cancel_;
  // Members are destroyed in reverse order, so result_ goes before this thread is joined by its
  // destructor. The run writes result_ at its end, which is why TearDown has to have joined it by
  // then.
  std::jthread task_;
  std::optional<support::Error> result_;
};

TEST_F(CollectorSim, FollowsPodsPresentAtStartAndLaterOnceEach) {
  Pod({{"name", "early"},
       {"labels", {{"app", "ext"}}},
       {"initContainers", {{{"name", "init"}}}},
       {"containers", {{{"name", "main"}}, {{"name", "side"}}}}});
  Log("early", "init", "init done\n");
  ASSERT_TRUE(sim_->Control("POST", "/__sim/pods/ns/early/containers/init/state",
                            R"({"state":"terminated","exitCode":0})"));
  // One line ends in CR LF and the other in LF; both are expected without their line ending.
  Log("early", "main", "one\r\ntwo\n");
  Start();
  ASSERT_TRUE(WaitLines("early", "main", {"one", "two"}));
  ASSERT_TRUE(WaitLines("early", "init", {"init done"}));
  // The list and the opening ADDED events of the watch both report the pod: logged twice,
  // followed once.
  ASSERT_TRUE(
      out_.WaitFor([&](const auto&) { return Count("ADDED, pod:early, status:Running") == 2; }));
  // Sent while the container is already being followed. A second stream on the same container
  // would log "one" and "two" again, and the exact comparison below would not hold.
  Log("early", "main", "three\n");
  ASSERT_TRUE(WaitLines("early", "main", {"one", "two", "three"}));

  // Created after the start signal, so this pod is not there when the test's run begins and has to
  // be picked up while it is under way.
  Pod({{"name", "late"}, {"labels", {{"app", "ext"}}}, {"containers", {{{"name", "c"}}}}});
  Log("late", "c", "hello from late\n");
  ASSERT_TRUE(WaitLines("late", "c", {"hello from late"}));

  // Every record of a container line carries the three fields.
  for (auto& r : out_.Records()) {
    if (r.contains("container")) {
      EXPECT_EQ(r["namespace"], "ns");
      EXPECT_EQ(r["level"], "info");
    }
  }
  auto err = Stop();
  // The text is compared letter for letter, with "canceled" in one l; the monitor's own message
  // spells it "cancelled".
  EXPECT_EQ(err.Message(), "watch on pods stopped, err: context canceled");
  EXPECT_EQ(Count("stopping collecting logs, err: context canceled"), 1u);
}

// Each container's task starts in the pod's order, init containers first; the tasks then open
// their streams concurrently, so the server may see the requests in any order.
TEST_F(CollectorSim, InitContainersAreRequestedWithTheOthers) {
  Pod({{"name", "p"},
       {"labels", {{"app", "ext"}}},
       {"initContainers", {{{"name", "i1"}, {"state", "terminated"}, {"exitCode", 0}}}},
       {"containers", {{{"name", "a"}}, {{"name", "b"}}}}});
  // Empties the journal so that the log requests counted below come from this run.
  ASSERT_TRUE(sim_->Control("DELETE", "/__sim/journal"));
  Start();
  std::vector<std::string> order;
  ASSERT_TRUE(out_.WaitFor([&](const auto&) {
    // The condition may be evaluated many times and reads the whole journal each time; without the
    // clear, earlier requests would be counted again and the size could step past 3.
    order.clear();
    for (auto& e : sim_->Journal()) {
      std::string path = e.value("path", "");
      if (path.ends_with("/pods/p/log")) {
        std::string q = e.value("query", "");
        auto pos = q.find("container=");
        // "container=" is 10 characters long. In "container=i1&follow=true" pos is 0 and the
        // ampersand is at 12, so 12 - 0 - 10 = 2 characters are taken: "i1". With no ampersand
        // after it, find gives npos, the count becomes huge and substr stops at the end of the
        // string.
        order.push_back(q.substr(pos + 10, q.find('&', pos) - pos - 10));
      }
    }
    return order.size() == 3;
  }));
  // Sorted because the arrival order is open; the expected list is therefore alphabetical, not in
  // pod order.
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "i1"}));
}

TEST_F(CollectorSim, DoNotCollectLogsPodsAreNeverListed) {
  Pod({{"name", "quiet"},
       {"labels", {{"app", "ext"}, {"do-not-collect-logs", "yes"}}},
       {"containers", {{{"name", "c"}}}}});
  // Carries the same label with the value "no" and is still expected to be followed: the value
  // decides, not the presence of the label.
  Pod({{"name", "loud"},
       {"labels", {{"app", "ext"}, {"do-not-collect-logs", "no"}}},
       {"containers", {{{"name", "c"}}}}});
  Log("quiet", "c", "secret\n");
  Log("loud", "c", "visible\n");
  Start();
  // Waiting for the pod that is followed shows that collection is working before the absence of
  // the other one is checked.
  ASSERT_TRUE(WaitLines("loud", "c", {"visible"}));
  EXPECT_TRUE(out_.Lines("quiet", "c").empty());
  // Looks at the requests too, since a stream that was opened but gave no line would go unnoticed
  // in the log output.
  for (auto& e : sim_->Journal()) {
    EXPECT_EQ(e.value("path", "").find("/pods/quiet/log"), std::string::npos);
  }
}

TEST_F(CollectorSim, DeletedPodStreamsEndAndARecreatedPodIsFollowedAgain) {
  Pod({{"name", "p"}, {"labels", {{"app", "ext"}}}, {"containers", {{{"name", "c"}}}}});
  Log("p", "c", "before\n");
  Start();
  ASSERT_TRUE(WaitLines("p", "c", {"before"}));
  // The pod is created again under the same name only after its DELETED event has been logged, so
  // the collector has seen the old one go before the new one comes.
  ASSERT_TRUE(sim_->Control("DELETE", "/__sim/pods/ns/p"));
  ASSERT_TRUE(
      out_.WaitFor([&](const auto&) { return Count("DELETED, pod:p, status:Running") == 1; }));
  Pod({{"name", "p"}, {"labels", {{"app", "ext"}}}, {"containers", {{{"name", "c"}}}}});
  Log("p", "c", "after\n");
  // The capture keeps lines by pod and container name, so both pods add to one list. "before" must
  // still be there just once.
  ASSERT_TRUE(WaitLines("p", "c", {"before", "after"}));
}

TEST_F(CollectorSim, CancellingAPodEndsItsOpenStreamsWithTheCopyError) {
  Pod({{"name", "p"},
       {"labels", {{"app", "ext"}}},
       {"containers", {{{"name", "a"}}, {{"name", "b"}}}}});
  Log("p", "a", "x\n");
  Log("p", "b", "y\n");
  Start();
  // Both lines have to arrive first: they prove that the streams are open, so that the change of
  // phase ends them during the copy and not while they are being opened.
  ASSERT_TRUE(WaitLines("p", "a", {"x"}));
  ASSERT_TRUE(WaitLines("p", "b", {"y"}));
  // Leaving the Running phase makes the watch report DELETED; both streams are still open.
  ASSERT_TRUE(sim_->Control("POST", "/__sim/pods/ns/p/phase", R"({"phase":"Failed"})"));
  for (const char* c : {"a", "b"}) {
    std::string want = fmt::format(
        "failed streaming logs for pod:'p' container:'{}', err: error in copy information from "
        "podLogs to buf",
        c);
    // One message is expected for each container, so ending the pod has to reach both of its
    // streams.
    ASSERT_TRUE(out_.WaitFor([&](const auto&) { return Count(want) == 1; })) << want;
  }
}

// The server ending the watch is routine (its own time-out, a restart): the collector goes on,
// and a pod that comes afterwards is followed.
TEST_F(CollectorSim, WatchClosedByTheServerIsOpenedAgain) {
  Pod({{"name", "p"}, {"labels", {{"app", "ext"}}}, {"containers", {{{"name", "c"}}}}});
  Start();
  ASSERT_TRUE(
      out_.WaitFor([&](const auto&) { return Count("ADDED, pod:p, status:Running") >= 1; }));
  // The next pod is created straight after the close, so it may appear before or after the new
  // watch is open; it has to be followed either way.
  ASSERT_TRUE(sim_->Control("POST", "/__sim/watches/close", "{}"));
  Pod({{"name", "q"}, {"labels", {{"app", "ext"}}}, {"containers", {{{"name", "c"}}}}});
  Log("q", "c", "after the close\n");
  EXPECT_TRUE(WaitLines("q", "c", {"after the close"}));
  EXPECT_EQ(Stop().Message(), "watch on pods stopped, err: context canceled");
  // The text has to match the collector's message letter for letter: with an expected count of 0,
  // a mismatch would go unnoticed.
  EXPECT_EQ(Count("type assert failure from runtinme object to pod"), 0u);
}

TEST_F(CollectorSim, MoreThanAQueueOfPodsAtStart) {
  constexpr int kPods = 130;
  json items = json::array();
  for (int i = 0; i < kPods; ++i) {
    Pod({{"name", fmt::format("p{}", i)},
         {"labels", {{"app", "ext"}}},
         {"containers", {{{"name", "c"}}}}});
    Log(fmt::format("p{}", i), "c", fmt::format("line of p{}\n", i));
  }
  // All 130 pods exist before the run starts, so they arrive together from the first listing and
  // not one by one.
  Start();
  ASSERT_TRUE(out_.WaitFor(
      [&](const auto&) {
        for (int i = 0; i < kPods; ++i) {
          // Each pod was given one line, so a size of 1 means it was followed and its line was not
          // logged twice.
          if (out_.Lines(fmt::format("p{}", i), "c").size() != 1) return false;
        }
        return true;
      },
      120s));
}

}  // namespace
}  // namespace collector
