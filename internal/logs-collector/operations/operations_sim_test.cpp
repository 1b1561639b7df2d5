// The pod and extension operations: what each one reads, and the texts of its failures, against
// kube-sim's real pods, watches and log streams.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/logs-collector/collector/test_output.h"
#include "internal/logs-collector/operations/extension_operations.h"
#include "internal/logs-collector/operations/pod_operations.h"
#include "internal/logs-collector/operations/pod_watch.h"
#include "kube/config/kubeconfig.h"
#include "kube/labels/selector.h"
#include "test/kube-sim/kube_sim.h"

namespace operations {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

Extension withAnnotations(std::map<std::string, std::string> annotations) {
  Extension ext;
  ext.ObjectMeta.Name = "ext";
  ext.ObjectMeta.Annotations = std::move(annotations);
  return ext;
}

TEST(ExtensionOperations, DependenciesComeFromTheAnnotationAsWritten) {
  const std::vector<std::string> defaults = {"agent-updater", "ext", "extension-manager",
                                             "extension-updater"};
  struct Case {
    std::string key;
    std::map<std::string, std::string> annotations;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"observability-deps", {}, defaults},
      {"observability-deps", {{"observability-deps", ""}}, defaults},
      {"observability-deps", {{"observability-deps", "db,cache"}}, {"cache", "db", "ext"}},
      // Pieces are not trimmed; an empty piece is a name too; repeats count once.
      {"observability-deps",
       {{"observability-deps", "db, cache,,db"}},
       {"", " cache", "db", "ext"}},
      {"observability-deps", {{"observability-deps", "ext"}}, {"ext"}},
      {"deps", {{"observability-deps", "db"}, {"deps", "queue"}}, {"ext", "queue"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + (c.annotations.empty() ? "" : c.annotations.begin()->second));
    auto ops = NewExtensionConfig(nullptr, c.key);
    EXPECT_EQ(ops->GetExtensionDeps(support::Context::Background(), withAnnotations(c.annotations)),
              c.want);
  }
}

TEST(ExtensionOperations, LastAppliedTime) {
  auto ops = NewExtensionConfig(nullptr, "observability-deps");
  const auto ctx = support::Context::Background();
  for (const auto& annotations : std::vector<std::map<std::string, std::string>>{
           {}, {{kLastAppliedAnnotation, ""}}, {{"lastApplied", "2024-05-01T10:20:30Z"}}}) {
    auto t = ops->GetExtensionLastApplied(ctx, withAnnotations(annotations));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), "annotation last applied not found in extension spec");
  }
  auto t = ops->GetExtensionLastApplied(
      ctx, withAnnotations({{kLastAppliedAnnotation, "2024-05-01T10:20:30+02:00"}}));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(*t, *kube::ParseRFC3339("2024-05-01T08:20:30Z"));
  auto bad = ops->GetExtensionLastApplied(ctx,
                                          withAnnotations({{kLastAppliedAnnotation, "yesterday"}}));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("\"yesterday\""), std::string::npos)
      << bad.error().Message();
}

class PodOperationsSim : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = kubesim::KubeSim::Start();
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(*sim);
    auto cfg = kube::KubeconfigConfigFromFiles({sim_->KubeconfigPath()}, "");
    ASSERT_TRUE(cfg) << cfg.error().Message();
    auto cs = kube::Clientset::New(*cfg);
    ASSERT_TRUE(cs) << cs.error().Message();
    ops_ = NewPodConfig(*cs, out_.Logger());
    auto req = kube::NewRequirement("app", kube::selection::In, {"ext"});
    ASSERT_TRUE(req);
    list_.AddRequirement(*req).Running();
  }

  void Control(const std::string& method, const std::string& path, const json& body = nullptr) {
    auto r = sim_->Control(method, path, body.is_null() ? "" : body.dump());
    ASSERT_TRUE(r) << r.error().Message();
  }
  void Fault(const json& rule) { Control("POST", "/__sim/faults", rule); }

  // The container's log through GetContainerLogs into the capture; its result.
  support::Result<void> Copy(const std::string& pod, const std::string& container, bool follow) {
    LogOptions opts;
    opts.Follow(follow).SetContainer(container);
    auto writer = out_.Logger()
                      ->WithFields({{"pod", pod}, {"container", container}})
                      .Writer(support::Level::kInfo);
    auto r = ops_->GetContainerLogs(ctx_, "ns", pod, opts, *writer);
    writer.reset();  // writes out an unterminated last line
    return r;
  }

  std::vector<std::string> Lines(const std::string& pod, const std::string& container) {
    std::vector<std::string> lines;
    for (const auto& r : out_.Records()) {
      if (r.value("pod", "") == pod && r.value("container", "") == container) {
        lines.push_back(r.value("msg", ""));
      }
    }
    return lines;
  }

  collector::testing::LogCapture out_;
  std::unique_ptr<kubesim::KubeSim> sim_;
  std::shared_ptr<PodOperations> ops_;
  ListOptions list_;
  support::Context ctx_ = support::Context::Background();
};

TEST_F(PodOperationsSim, ListsOnlyRunningPodsOfTheSelection) {
  Control("POST", "/__sim/pods",
          {{"namespace", "ns"},
           {"name", "a"},
           {"labels", {{"app", "ext"}}},
           {"containers", {{{"name", "c"}}}}});
  Control("POST", "/__sim/pods",
          {{"namespace", "ns"},
           {"name", "b"},
           {"labels", {{"app", "ext"}}},
           {"phase", "Pending"},
           {"containers", {{{"name", "c"}}}}});
  Control("POST", "/__sim/pods",
          {{"namespace", "ns"},
           {"name", "c"},
           {"labels", {{"app", "web"}}},
           {"containers", {{{"name", "c"}}}}});
  auto pods = ops_->ListPods(ctx_, "ns", list_);
  ASSERT_TRUE(pods) << pods.error().Message();
  ASSERT_EQ(pods->size(), 1u);
  EXPECT_EQ((*pods)[0].ObjectMeta.Name, "a");

  Fault(
      {{"method", "GET"}, {"path", "^/api/v1/namespaces/ns/pods$"}, {"count", 1}, {"status", 500}});
  auto failed = ops_->ListPods(ctx_, "ns", list_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("failed listing pods, err: "))
      << failed.error().Message();
}

TEST_F(PodOperationsSim, WatchEndsWithItsTexts) {
  struct Case {
    std::string name;
    std::function<void(support::CancelFunc)> end;  // how the watch is ended once open
    std::string want;
  };
  // How the server may end the watch, and the end of the run: the server's ends are the
  // subject of WatchResumesFromWhereItEnded.
  const Case cases[] = {
      {"cancelled", [&](support::CancelFunc cancel) { cancel(); },
       "watch on pods stopped, err: context canceled"},
  };
  Control("POST", "/__sim/pods",
          {{"namespace", "ns"},
           {"name", "a"},
           {"labels", {{"app", "ext"}}},
           {"containers", {{{"name", "c"}}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = support::WithCancel(support::Context::Background());
    support::Channel<PodEvent> events(100);
    std::optional<support::Error> result;
    std::jthread watcher([&, ctx = ctx] { result = ops_->WatchOnPods(ctx, "ns", list_, events); });
    // The first event (the existing pod) shows the watch is open.
    auto [wait_ctx, wait_cancel] = support::WithTimeout(support::Context::Background(), 60s);
    auto first = events.Recv(wait_ctx);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->Type, "ADDED");
    EXPECT_EQ(first->Pod.ObjectMeta.Name, "a");
    c.end(cancel);
    watcher.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->Message(), c.want);
  }

  Fault({{"method", "GET"},
         {"path", "^/api/v1/namespaces/ns/pods$"},
         {"query", "watch="},
         {"count", 1},
         {"status", 403}});
  support::Channel<PodEvent> events(1);
  auto refused = ops_->WatchOnPods(ctx_, "ns", list_, events);
  EXPECT_TRUE(refused.Message().starts_with("failed to establish watch on pods, err :"))
      << refused.Message();
  EXPECT_NE(refused.Message().find("forbidden"), std::string::npos) << refused.Message();
}

// A pod operations object whose watch retries without the production pauses.
std::shared_ptr<podConfig> quickRetrying(kubesim::KubeSim& sim,
                                         std::shared_ptr<support::Logger> logger,
                                         std::chrono::milliseconds give_up_after = 60s) {
  auto cfg = kube::KubeconfigConfigFromFiles({sim.KubeconfigPath()}, "");
  EXPECT_TRUE(cfg) << cfg.error().Message();
  auto cs = kube::Clientset::New(*cfg);
  EXPECT_TRUE(cs) << cs.error().Message();
  auto ops = std::make_shared<podConfig>(*cs, std::move(logger));
  WatchRetry retry;
  retry.initial_pause = 20ms;
  retry.max_pause = 100ms;
  retry.give_up_after = give_up_after;
  ops->SetWatchRetry(retry);
  return ops;
}

json statusOf(int code, const std::string& reason, const std::string& message) {
  return {{"kind", "Status"},   {"apiVersion", "v1"}, {"status", "Failure"},
          {"message", message}, {"reason", reason},   {"code", code}};
}

// The watch runs on a task of its own; the test takes its events and, at the end, its result.
class WatchTask {
 public:
  WatchTask(std::shared_ptr<PodOperations> ops, const ListOptions& list) {
    auto [ctx, cancel] = support::WithCancel(support::Context::Background());
    cancel_ = cancel;
    task_ = std::jthread(
        [this, ops, &list, ctx = ctx] { result_ = ops->WatchOnPods(ctx, "ns", list, events_); });
  }
  ~WatchTask() { Stop(); }

  // The next event as "TYPE name"; "none" when none comes (the deadline only guards a hang).
  std::string Next() {
    auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), 60s);
    auto e = events_.Recv(ctx);
    return e ? e->Type + " " + e->Pod.ObjectMeta.Name : "none";
  }
  // Waits for the watch to end by itself; its result.
  std::string Result() {
    task_.join();
    return result_ ? result_->Message() : "";
  }
  std::string Stop() {
    cancel_();
    if (task_.joinable()) task_.join();
    return result_ ? result_->Message() : "";
  }

 private:
  support::Channel<PodEvent> events_{100};
  support::CancelFunc cancel_;
  std::optional<support::Error> result_;
  std::jthread task_;
};

// The journal's pod requests (list and watch) that arrived after `seq`.
std::vector<json> podRequests(kubesim::KubeSim& sim, int64_t seq) {
  std::vector<json> out;
  for (auto& e : sim.Journal()) {
    if (e.value("seq", int64_t{0}) > seq && e.value("path", "") == "/api/v1/namespaces/ns/pods") {
      out.push_back(e);
    }
  }
  return out;
}

int64_t lastSeq(kubesim::KubeSim& sim) {
  int64_t seq = 0;
  for (auto& e : sim.Journal()) seq = std::max(seq, e.value("seq", int64_t{0}));
  return seq;
}

// Waits until kube-sim holds a pod request whose query matches `watch` (a watch or a list).
bool waitHeld(kubesim::KubeSim& sim, int64_t after, bool watch) {
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), 60s);
  while (!ctx.IsDone()) {
    for (auto& e : podRequests(sim, after)) {
      const bool is_watch = e.value("query", "").find("watch=") != std::string::npos;
      if (is_watch == watch && !e.value("done", true) && e.value("status", 0) == 0) return true;
    }
    ctx.WaitFor(20ms);
  }
  return false;
}

// However the server ends the watch, it comes back: from the resourceVersion of the last event
// when the server still has the history after it, else from a new list whose difference to what
// the watch had reported is sent on as events. A pod created and one deleted while the watch is
// down are reported exactly once either way.
TEST_F(PodOperationsSim, WatchResumesFromWhereItEnded) {
  const std::string cut_event = "{\"type\":\"MODIFIED\",\"object\":{\"metadata\":{\"name\":\"a\n";
  struct Case {
    std::string name;
    std::vector<json> faults;  // added before the end
    std::function<void()> end;
    bool relists;  // the history is gone: the list is what comes back
  };
  auto close = [&](json body) {
    return [&, body] { Control("POST", "/__sim/watches/close", body); };
  };
  const json hold_rewatch = {{"method", "GET"},
                             {"path", "/pods$"},
                             {"query", "resourceVersion="},
                             {"action", "hang"},
                             {"count", 1}};
  const json hold_list = {{"method", "GET"},
                          {"path", "/pods$"},
                          {"query", "^[^w]*$"},
                          {"action", "hang"},
                          {"count", 1}};
  const Case cases[] = {
      {"closed cleanly", {hold_rewatch}, close(json::object()), false},
      {"error event 500",
       {hold_rewatch},
       close({{"status", statusOf(500, "InternalError", "etcd leader changed")}}),
       false},
      {"connections reset",
       {hold_rewatch},
       [&] { (void)sim_->Control("POST", "/__sim/connections/reset", ""); },
       false},
      {"event cut mid-JSON",
       {hold_rewatch},
       [&] {
         Control("POST", "/__sim/watches/write", {{"data", cut_event}});
       },
       false},
      {"error event 410",
       {hold_list},
       close({{"status", statusOf(410, "Expired", "too old resource version: 1 (2)")}}),
       true},
      {"resumed too late: error event 410",
       {hold_list},
       [&] {
         Control("POST", "/__sim/watches/expire");
         Control("POST", "/__sim/watches/close");
       },
       true},
      {"resumed too late: answer 410",
       {{{"method", "GET"},
         {"path", "/pods$"},
         {"query", "resourceVersion="},
         {"status", 410},
         {"count", 1}},
        hold_list},
       close(json::object()),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Control("DELETE", "/__sim/faults");
    (void)sim_->Control("DELETE", "/__sim/pods/ns/b", "");
    Control("POST", "/__sim/pods",
            {{"namespace", "ns"},
             {"name", "a"},
             {"labels", {{"app", "ext"}}},
             {"containers", {{{"name", "c"}}}}});
    const std::string a_rv = json::parse(
        *sim_->Control("GET", "/__sim/pods/ns/a"))["metadata"]["resourceVersion"];
    const int64_t start = lastSeq(*sim_);
    WatchTask watch(quickRetrying(*sim_, out_.Logger()), list_);
    ASSERT_EQ(watch.Next(), "ADDED a");

    for (const auto& f : c.faults) Fault(f);
    c.end();
    ASSERT_TRUE(waitHeld(*sim_, start, /*watch=*/!c.relists)) << "no re-established request";
    // While the watch is down: b comes, a goes.
    Control("POST", "/__sim/pods",
            {{"namespace", "ns"},
             {"name", "b"},
             {"labels", {{"app", "ext"}}},
             {"containers", {{{"name", "c"}}}}});
    Control("DELETE", "/__sim/pods/ns/a");
    Control("DELETE", "/__sim/faults");  // the held request is answered now

    if (c.relists) {
      EXPECT_EQ(watch.Next(), "DELETED a");
      EXPECT_EQ(watch.Next(), "ADDED b");
    } else {
      EXPECT_EQ(watch.Next(), "ADDED b");
      EXPECT_EQ(watch.Next(), "DELETED a");
    }
    // And the watch goes on.
    Control("POST", "/__sim/pods",
            {{"namespace", "ns"},
             {"name", "a"},
             {"labels", {{"app", "ext"}}},
             {"containers", {{{"name", "c"}}}}});
    EXPECT_EQ(watch.Next(), "ADDED a");
    EXPECT_EQ(watch.Stop(), "watch on pods stopped, err: context canceled");

    // The first watch as always; then watches from a resourceVersion: a's, unless listed anew.
    auto requests = podRequests(*sim_, start);
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0]["params"].value("resourceVersion", json::array()), json::array());
    size_t lists = 0;
    bool resumed_from_a = false;
    for (size_t i = 1; i < requests.size(); ++i) {
      const json& params = requests[i]["params"];
      if (!params.contains("watch")) {
        ++lists;
        continue;
      }
      ASSERT_TRUE(params.contains("resourceVersion")) << requests[i];
      EXPECT_EQ(params["allowWatchBookmarks"], json::array({"true"}));
      resumed_from_a |= params["resourceVersion"][0] == a_rv;
    }
    EXPECT_EQ(lists, c.relists ? 1u : 0u);
    EXPECT_TRUE(resumed_from_a || c.relists) << "not resumed from the last event's resourceVersion";
    Control("DELETE", "/__sim/pods/ns/a");
  }
  auto resumed = [&](const auto& r) {
    return r.value("msg", "").starts_with("re-establishing watch on pods from ") &&
           r.value("level", "") == "info";
  };
  auto all = out_.Records();
  EXPECT_GE(std::count_if(all.begin(), all.end(), resumed), static_cast<long>(std::size(cases)));
}

// Where re-establishing the watch cannot help, or keeps failing, the watch ends with the
// failure; a watch that delivers something other than a pod ends as a broken promise.
TEST_F(PodOperationsSim, WatchGivesUpWhereRetryingCannotHelp) {
  const json rewatch = {{"method", "GET"}, {"path", "/pods$"}, {"query", "resourceVersion="}};
  auto on = [](json rule, json extra) {
    rule.update(extra);
    return rule;
  };
  struct Case {
    std::string name;
    std::vector<json> faults;
    std::string end;  // control call that ends the first watch
    json end_body;
    std::string want_prefix;
    std::string want_part;
  };
  const std::string kFailed = "failed to establish watch on pods, err :";
  const Case cases[] = {
      {"403 on the re-watch",
       {on(rewatch, {{"status", 403}})},
       "/__sim/watches/close",
       nullptr,
       kFailed,
       "forbidden"},
      {"401 on the re-watch",
       {on(rewatch, {{"status", 401}})},
       "/__sim/watches/close",
       nullptr,
       kFailed,
       "Unauthorized"},
      {"404 on the re-watch",
       {on(rewatch, {{"status", 404}})},
       "/__sim/watches/close",
       nullptr,
       kFailed,
       "could not find the requested resource"},
      {"403 on the new list",
       {{{"method", "GET"}, {"path", "/pods$"}, {"query", "^[^w]*$"}, {"status", 403}}},
       "/__sim/watches/close",
       {{"status", statusOf(410, "Expired", "too old resource version")}},
       kFailed + "failed listing pods, err: ",
       "forbidden"},
      {"500 on every re-watch",
       {on(rewatch, {{"status", 500}})},
       "/__sim/watches/close",
       nullptr,
       kFailed,
       "Internal error occurred"},
      {"not a pod",
       {},
       "/__sim/watches/write",
       {{"data",
         R"({"type":"ADDED","object":{"kind":"Status","apiVersion":"v1","status":"Failure","code":500}})"
         "\n"}},
       "type assert failure from runtinme object to pod",
       ""},
  };
  Control("POST", "/__sim/pods",
          {{"namespace", "ns"},
           {"name", "a"},
           {"labels", {{"app", "ext"}}},
           {"containers", {{{"name", "c"}}}}});
  constexpr auto kGiveUpAfter = 1500ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Control("DELETE", "/__sim/faults");
    WatchTask watch(quickRetrying(*sim_, out_.Logger(), kGiveUpAfter), list_);
    ASSERT_EQ(watch.Next(), "ADDED a");
    for (const auto& f : c.faults) Fault(f);
    const auto ended = support::Clock::now();
    Control("POST", c.end, c.end_body);
    const std::string result = watch.Result();
    EXPECT_TRUE(result.starts_with(c.want_prefix)) << result;
    EXPECT_NE(result.find(c.want_part), std::string::npos) << result;
    // Only a failure that may pass is retried until the bound.
    const bool retried = c.name == "500 on every re-watch";
    EXPECT_EQ(support::Clock::now() - ended >= kGiveUpAfter, retried);
  }
}

TEST_F(PodOperationsSim, ContainerLogsAndTheirFailures) {
  Control("POST", "/__sim/pods",
          {{"namespace", "ns"},
           {"name", "p"},
           {"labels", {{"app", "ext"}}},
           {"containers", {{{"name", "main"}}, {{"name", "side"}, {"state", "waiting"}}}}});
  ASSERT_TRUE(sim_->Control("POST", "/__sim/logs/ns/p/main", "one\r\ntwo\nthree"));

  // A finished read: every line, the unterminated last one too.
  auto done = Copy("p", "main", false);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(Lines("p", "main"), (std::vector<std::string>{"one", "two", "three"}));

  // The kubelet's refusal is the stream's failure.
  auto waiting = Copy("p", "side", false);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().Message(),
            "failed reading logs stream, err: container \"side\" in pod \"p\" is waiting to start: "
            "ContainerCreating");

  // A stream cut in the middle of a line: the copy fails, and what arrived is still written.
  Fault({{"method", "GET"},
         {"path", "^/api/v1/namespaces/ns/pods/p/log$"},
         {"count", 1},
         {"action", "cut"},
         {"afterBytes", 6}});
  auto cut = Copy("p", "main", true);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "error in copy information from podLogs to buf");
  EXPECT_EQ(Lines("p", "main"), (std::vector<std::string>{"one", "two", "three", "one", "t"}));
}

}  // namespace
}  // namespace operations
