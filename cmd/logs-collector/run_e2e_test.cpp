// The built program against kube-sim: a whole run from the extension read to the exit status.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test/kube-sim/kube_sim.h"
#include "test/process/subprocess.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kNs = "team-a";
// SetState and the hanging-read rule append the extension's name to this, so it must keep its
// final slash and name the same namespace as kNs.
constexpr const char* kExtensionPath =
    "/apis/clusters.zelto.tessaly.com/v1alpha1/namespaces/team-a/extensions/";

// The records written to standard output, one JSON object a line.
std::vector<json> records(const std::string& out) {
  std::vector<json> all;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // A last line without a newline still counts: in "a\nb" the second search finds nothing, end
    // becomes 3 and start 4, which ends the loop.
    if (end == std::string::npos) end = out.size();
    // With exceptions switched off, a bad line yields a discarded value: it fails the test, and
    // the lines after it are still read.
    auto r = json::parse(out.substr(start, end - start), nullptr, false);
    EXPECT_FALSE(r.is_discarded()) << "not a JSON record: " << out.substr(start, end - start);
    if (!r.is_discarded()) all.push_back(std::move(r));
    start = end + 1;
  }
  return all;
}

// Compares the whole message, where WaitOut looks for a substring; a record without `msg` counts
// as having an empty one.
std::vector<json> withMessage(const std::vector<json>& all, const std::string& msg) {
  std::vector<json> found;
  for (const auto& r : all) {
    if (r.value("msg", "") == msg) found.push_back(r);
  }
  return found;
}

// Holds one simulated API server and the program run against it. A test applies its objects first,
// then calls Start and WaitOut, and reads the exit status through Wait. A failed ASSERT inside a
// helper returns from that helper only, so the test body carries on after it.
class RunE2E : public ::testing::Test {
 protected:
  // The custom resource definition goes in first, as the extensions applied later are objects of
  // that type. The first test also calls this by hand to get a new server for its second round.
  void SetUp() override {
    auto sim = kubesim::KubeSim::Start();
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(*sim);
    auto r = sim_->Control("POST", "/__sim/apply", kubesim::ExtensionCrd());
    ASSERT_TRUE(r) << r.error().Message();
  }

  // In these tests state 3 keeps a run going, while 4 and 5 end it. The three versions differ from
  // each other, so a mix-up of fields in the "extension info" record is noticed.
  void Extension(const std::string& name, const json& annotations, int state) {
    json ext = {{"apiVersion", "clusters.zelto.tessaly.com/v1alpha1"},
                {"kind", "Extension"},
                {"metadata", {{"name", name}, {"namespace", kNs}, {"annotations", annotations}}},
                {"spec", {{"name", name}, {"version", "2.0.0"}}},
                {"status", {{"state", state}, {"version", "1.9.0"}, {"previousVersion", "1.8.1"}}}};
    auto r = sim_->Control("POST", "/__sim/apply", ext.dump());
    ASSERT_TRUE(r) << r.error().Message();
  }

  // A merge patch changes only the fields it names, so the versions in the status stay as
  // Extension() set them.
  void SetState(const std::string& name, int state) {
    auto r = sim_->Api("PATCH", std::string(kExtensionPath) + name + "/status",
                       json{{"status", {{"state", state}}}}.dump(), "application/merge-patch+json");
    ASSERT_TRUE(r) << r.error().Message();
  }

  // The label key `app` is the default workload selector key, so `app` decides whether a run
  // started without that option follows the pod.
  void Pod(const std::string& name, const std::string& app, std::vector<std::string> containers) {
    json cs = json::array();
    for (const auto& c : containers) cs.push_back({{"name", c}});
    json p = {{"namespace", kNs}, {"name", name}, {"labels", {{"app", app}}}, {"containers", cs}};
    auto r = sim_->Control("POST", "/__sim/pods", p.dump());
    ASSERT_TRUE(r) << r.error().Message();
  }

  void Log(const std::string& pod, const std::string& container, const std::string& bytes) {
    auto r = sim_->Control("POST", std::string("/__sim/logs/") + kNs + "/" + pod + "/" + container,
                           bytes);
    ASSERT_TRUE(r) << r.error().Message();
  }

  // Needs LC_BINARY_DIR in the environment. The poll interval goes at the end so that the
  // extension's name remains the first argument; a "--" in `args` would turn it into a plain
  // argument. At 100 ms instead of the default 10 s, a state change is noticed quickly.
  void Start(std::vector<std::string> args) {
    const char* dir = std::getenv("LC_BINARY_DIR");
    ASSERT_NE(dir, nullptr);
    args.insert(args.begin(), std::string(dir) + "/cmd/logs-collector/logs-collector");
    args.push_back("--extension-poll-interval=100ms");
    auto p = testing_support::Subprocess::Start(
        {.argv = args,
         .set_env = {"KUBECONFIG=" + sim_->KubeconfigPath(), std::string("POD_NAMESPACE=") + kNs}});
    ASSERT_TRUE(p) << p.error().Message();
    proc_ = std::move(*p);
  }

  // Waits until standard output holds `text` (a deadline guards against a hang only).
  void WaitOut(const std::string& text) {
    auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), 60s);
    // The search runs over raw output, so `text` may lie inside a JSON record and has to be given
    // as it appears there, escapes included.
    auto r = proc_->WaitForStdout(ctx, text);
    ASSERT_TRUE(r) << r.error().Message() << "\nstdout:\n"
                   << proc_->Stdout() << "\nstderr:\n"
                   << proc_->Stderr();
  }

  int Wait() {
    auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), 60s);
    auto status = proc_->Wait(ctx);
    EXPECT_TRUE(status) << status.error().Message();
    // When the wait fails the result is -1, which matches neither of the statuses the tests
    // expect, 0 and 1.
    return status.value_or(-1);
  }

  int Run(std::vector<std::string> args) {
    Start(std::move(args));
    // If the program could not be started, the ASSERT in Start has only left Start, and Wait would
    // dereference a null pointer.
    if (!proc_) return -1;
    return Wait();
  }

  // The pod log requests in the journal.
  std::vector<json> LogRequests() {
    std::vector<json> found;
    for (const auto& e : sim_->Journal()) {
      const std::string path = e.value("path", "");
      // The suffix picks out the log requests of pods; query parameters are kept apart under
      // `params`, so they do not get in the way of the match.
      if (path.size() > 4 && path.ends_with("/log")) found.push_back(e);
    }
    return found;
  }

  // Members are destroyed in reverse order, so the subprocess object goes before the server its
  // program talks to.
  std::unique_ptr<kubesim::KubeSim> sim_;
  std::unique_ptr<testing_support::Subprocess> proc_;
};

// A whole run: the extension and its dependency are followed, every line is re-emitted, and the
// terminal state (success or failure alike) ends the run normally. The last-apply annotation
// decides where each log starts.
TEST_F(RunE2E, FollowsExtensionAndDependencyUntilTerminalState) {
  struct Case {
    int terminal_state;
    std::optional<std::string> last_applied;
  };
  // State 4 comes without the annotation and expects tailLines=200, the default; state 5 comes
  // with it and expects the same time as sinceTime, and no tailLines.
  const Case cases[] = {{4, std::nullopt}, {5, "2024-05-01T10:20:30Z"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.terminal_state);
    // The first round uses the server gtest's own SetUp call started; the second finds it reset
    // and starts another, so its journal holds no requests of the first round.
    if (!sim_) SetUp();
    json annotations = {{"observability-deps", "dep"}};
    if (c.last_applied) annotations["zelto.tessaly.com/lastApplied"] = *c.last_applied;
    Extension("ext", annotations, 3);
    // The pods of `ext` are followed without the annotation naming them, those of `dep` because it
    // does. `other` is in neither place, so its line must not come out.
    Pod("ext-1", "ext", {"main", "side"});
    Pod("dep-1", "dep", {"agent"});
    Pod("other-1", "other", {"web"});
    Log("ext-1", "main", "ext main one\next main two\n");
    Log("ext-1", "side", "ext side one\n");
    Log("other-1", "web", "not followed\n");
    Start({"ext"});
    WaitOut("ext main two");
    WaitOut("ext side one");
    // Written while the stream is open.
    Log("dep-1", "agent", "dep agent one\n");
    WaitOut("dep agent one");
    // Changed only after the expected lines were seen: this state ends the run, and a line not yet
    // read by then might never come out.
    SetState("ext", c.terminal_state);
    EXPECT_EQ(Wait(), 0) << proc_->Stderr();
    EXPECT_EQ(proc_->Stderr(), "");

    auto all = records(proc_->Stdout());
    struct Line {
      std::string text, pod, container;
    };
    for (const Line& l :
         {Line{"ext main one", "ext-1", "main"}, Line{"ext main two", "ext-1", "main"},
          Line{"ext side one", "ext-1", "side"}, Line{"dep agent one", "dep-1", "agent"}}) {
      auto found = withMessage(all, l.text);
      // Exactly one record means the line was neither lost nor repeated; stopping here also keeps
      // found[0] from being read on an empty list.
      ASSERT_EQ(found.size(), 1u) << l.text << "\n" << proc_->Stdout();
      EXPECT_EQ(found[0]["pod"], l.pod);
      EXPECT_EQ(found[0]["container"], l.container);
      EXPECT_EQ(found[0]["namespace"], kNs);
    }
    EXPECT_TRUE(withMessage(all, "not followed").empty());

    auto info = withMessage(all, "extension info");
    ASSERT_EQ(info.size(), 1u) << proc_->Stdout();
    EXPECT_EQ(info[0]["component"], "extension-info");
    EXPECT_EQ(info[0]["name"], "ext");
    EXPECT_EQ(info[0]["actual_version"], "1.9.0");
    EXPECT_EQ(info[0]["previous_version"], "1.8.1");
    EXPECT_EQ(info[0]["desired_version"], "2.0.0");
    EXPECT_EQ(info[0]["level"], "info");

    // For state 4 this ends in "extension state '4' reported". run() logs the terminal error as an
    // info record and flushes the outputs before it returns, so the record is there once the
    // program has exited.
    const std::string end_text = "stopping monitoring extension state, err: extension state '" +
                                 std::to_string(c.terminal_state) + "' reported";
    EXPECT_FALSE(withMessage(all, end_text).empty()) << proc_->Stdout();

    auto missing = withMessage(all, "annotation last applied not found in extension spec");
    // A missing annotation is logged as an error but does not fail the run, which still exits with
    // 0 and falls back to the tail count.
    EXPECT_EQ(missing.size(), c.last_applied ? 0u : 1u);
    if (!missing.empty()) {
      EXPECT_EQ(missing[0]["level"], "error");
    }

    auto requests = LogRequests();
    // Two containers in ext-1 and one in dep-1 need three streams; the lower bound leaves room for
    // a stream that is opened again.
    ASSERT_GE(requests.size(), 3u);
    for (const auto& req : requests) {
      SCOPED_TRACE(req.dump());
      const json& params = req["params"];
      // The journal keeps each query parameter as an array of strings, so a single value is
      // compared with a one-element array.
      EXPECT_EQ(params.value("follow", json::array()), json::array({"true"}));
      if (c.last_applied) {
        EXPECT_EQ(params.value("sinceTime", json::array()), json::array({*c.last_applied}));
        EXPECT_FALSE(params.contains("tailLines"));
      } else {
        EXPECT_EQ(params.value("tailLines", json::array()), json::array({"200"}));
        EXPECT_FALSE(params.contains("sinceTime"));
      }
    }
    // The program's object is released before the server, and both are empty when the next round
    // starts.
    proc_.reset();
    sim_.reset();
  }
}

// Start-up failures end the run with status 1 and one line on standard error, before any pod
// is listed.
TEST_F(RunE2E, StartUpFailures) {
  Extension("ext", {{"observability-deps", "a, b"}}, 3);
  Extension("plain", json::object(), 3);
  // A valid object name, but too long for a label value.
  const std::string long_name(64, 'l');
  Extension(long_name, json::object(), 3);
  struct Case {
    std::vector<std::string> args;
    std::string err_prefix;
    std::string err_part;
    bool extension_read;
  };
  // An empty label key is as invalid as a bad value; that case has an empty err_part, which is
  // found in any text, so only its prefix is checked. The long name fails because the extension's
  // own name is one of the selector's values: 64 characters against a limit of 63.
  const Case cases[] = {
      // " b" (leading blank) is not a label value.
      {{"ext"}, "could not form requirement to list pods ", " b", true},
      {{"plain", "--workload-selector-key="}, "could not form requirement to list pods ", "", true},
      {{long_name},
       "could not form requirement to list pods ",
       "must be no more than 63 characters",
       true},
      {{"missing"},
       "unable to get extension ",
       R"(extensions.clusters.zelto.tessaly.com "missing" not found)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.err_prefix);
    EXPECT_EQ(Run(c.args), 1);
    const std::string& err = proc_->Stderr();
    EXPECT_TRUE(err.starts_with(c.err_prefix)) << err;
    EXPECT_NE(err.find(c.err_part), std::string::npos) << err;
    // The log records go to standard output, so the fatal line, with its single newline, is all
    // that is expected here.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    auto all = records(proc_->Stdout());
    // run() logs this record after reading the extension and before forming the requirement, so
    // only the "missing" case lacks it. It also shows that records logged before a failure exit
    // still reach the output.
    EXPECT_EQ(withMessage(all, "extension info").size(), c.extension_read ? 1u : 0u);
    // The cases share one server, so the journal also holds the requests of the earlier ones; none
    // of them may have listed pods.
    for (const auto& req : sim_->Journal()) {
      EXPECT_NE(req.value("path", ""), std::string("/api/v1/namespaces/") + kNs + "/pods");
    }
  }
}

// Pods come and go while the extension is processed: a pod created during the run is followed, a
// deleted one is dropped and, re-created under the same name, followed again; every line comes out
// once, and reaching the processed state ends the run normally.
TEST_F(RunE2E, PodsComeAndGoWhileTheExtensionIsProcessed) {
  Extension("ext", {{"observability-deps", "dep"}}, 3);
  Pod("ext-1", "ext", {"main"});
  Log("ext-1", "main", "first instance line\n");
  Start({"ext"});
  WaitOut("first instance line");

  Pod("dep-1", "dep", {"agent"});
  Log("dep-1", "agent", "late pod line\n");
  WaitOut("late pod line");

  auto deleted = sim_->Control("DELETE", std::string("/__sim/pods/") + kNs + "/ext-1");
  ASSERT_TRUE(deleted) << deleted.error().Message();
  // The pod is re-created only after the collector has reported the deletion; otherwise the two
  // events could overlap and the test would not show a drop followed by a new start.
  WaitOut("DELETED, pod:ext-1");
  Pod("ext-1", "ext", {"main"});
  Log("ext-1", "main", "second instance line\n");
  WaitOut("second instance line");
  // A second line from the other pod shows that its stream outlived the deletion of ext-1.
  Log("dep-1", "agent", "late pod second line\n");
  WaitOut("late pod second line");

  SetState("ext", 4);
  EXPECT_EQ(Wait(), 0) << proc_->Stderr();
  auto all = records(proc_->Stdout());
  for (const char* line :
       {"first instance line", "second instance line", "late pod line", "late pod second line"}) {
    // A count of one for the first instance's line also shows that it does not come out again when
    // a pod of the same name returns.
    EXPECT_EQ(withMessage(all, line).size(), 1u) << line << "\n" << proc_->Stdout();
  }
}

// A signal while start-up still waits for the extension ends the run at once, with the start-up
// failure's line, instead of waiting out the start-up deadline.
TEST_F(RunE2E, SignalWhileTheExtensionReadHangs) {
  Extension("ext", json::object(), 3);
  // Set before the program starts, so that its first read of the extension already hangs.
  auto fault = sim_->Control(
      "POST", "/__sim/faults",
      json{{"method", "GET"}, {"path", std::string(kExtensionPath) + "ext$"}, {"action", "hang"}}
          .dump());
  ASSERT_TRUE(fault) << fault.error().Message();
  Start({"ext"});
  // The read has reached the server once the hanging rule counts a hit.
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), 60s);
  while (true) {
    auto faults = sim_->Control("GET", "/__sim/faults");
    ASSERT_TRUE(faults) << faults.error().Message();
    auto rules = json::parse(*faults);
    if (!rules.empty() && rules[0].value("hits", 0) > 0) break;
    // WaitFor is both the pause between two polls and the time limit: it returns true once the 60
    // s context is done.
    ASSERT_FALSE(ctx.WaitFor(10ms)) << "the extension was never read";
  }
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(proc_->Signal(SIGTERM));
  EXPECT_EQ(Wait(), 1);
  // Ten seconds lies between the 3 s the output may take at an exit and the 120 s start-up limit,
  // so a run that ignored the signal and waited for that limit would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const std::string& err = proc_->Stderr();
  EXPECT_TRUE(err.starts_with("unable to get extension ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(RunE2E, TimeoutWhileTheExtensionIsStillProcessing) {
  Extension("ext", json::object(), 3);
  // The state stays at 3, so the one-second time-out is what ends the run; it is not a terminal
  // state, hence status 1.
  EXPECT_EQ(Run({"ext", "--process-timeout=1s"}), 1);
  // The two blanks are expected: run() passes "process exited: " with a blank at its end, and the
  // fatal line puts another between message and error.
  EXPECT_EQ(proc_->Stderr(),
            "process exited:  stopping monitoring extension state, err: timeout\n");
}

TEST_F(RunE2E, TerminationSignalEndsTheRunWithAnError) {
  Extension("ext", json::object(), 3);
  Pod("ext-1", "ext", {"main"});
  Log("ext-1", "main", "running\n");
  Start({"ext"});
  // Looks for the message field rather than the bare word, which could also occur elsewhere in the
  // output. Once the line is out, start-up is over, so the signal ends the run through "process
  // exited: " and not through a start-up failure.
  WaitOut("\"msg\":\"running\"");
  ASSERT_TRUE(proc_->Signal(SIGTERM));
  EXPECT_EQ(Wait(), 1);
  const std::string& err = proc_->Stderr();
  EXPECT_TRUE(err.starts_with("process exited: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
