// The pod and extension operations: what each one reads, and the texts of its failures, against
// kube-sim's real pods, watches and log streams.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/logs-collector/collector/test_output.h"
#include "internal/logs-collector/operations/extension_operations.h"
#include "internal/logs-collector/operations/pod_operations.h"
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
      {"observability-deps", {{"observability-deps", "db, cache,,db"}}, {"", " cache", "db", "ext"}},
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
  auto bad = ops->GetExtensionLastApplied(ctx, withAnnotations({{kLastAppliedAnnotation, "yesterday"}}));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("\"yesterday\""), std::string::npos) << bad.error().Message();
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
    auto writer = out_.Logger()->WithFields({{"pod", pod}, {"container", container}}).Writer(
        support::Level::kInfo);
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
  Control("POST", "/__sim/pods", {{"namespace", "ns"}, {"name", "a"}, {"labels", {{"app", "ext"}}}, {"containers", {{{"name", "c"}}}}});
  Control("POST", "/__sim/pods", {{"namespace", "ns"}, {"name", "b"}, {"labels", {{"app", "ext"}}}, {"phase", "Pending"}, {"containers", {{{"name", "c"}}}}});
  Control("POST", "/__sim/pods", {{"namespace", "ns"}, {"name", "c"}, {"labels", {{"app", "web"}}}, {"containers", {{{"name", "c"}}}}});
  auto pods = ops_->ListPods(ctx_, "ns", list_);
  ASSERT_TRUE(pods) << pods.error().Message();
  ASSERT_EQ(pods->size(), 1u);
  EXPECT_EQ((*pods)[0].ObjectMeta.Name, "a");

  Fault({{"method", "GET"}, {"path", "^/api/v1/namespaces/ns/pods$"}, {"count", 1}, {"status", 500}});
  auto failed = ops_->ListPods(ctx_, "ns", list_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("failed listing pods, err: ")) << failed.error().Message();
}

TEST_F(PodOperationsSim, WatchEndsWithItsTexts) {
  struct Case {
    std::string name;
    std::function<void(support::CancelFunc)> end;  // how the watch is ended once open
    std::string want;
  };
  const Case cases[] = {
      {"closed by the server", [&](support::CancelFunc) { Control("POST", "/__sim/watches/close"); },
       "type assert failure from runtinme object to pod"},
      {"error event", [&](support::CancelFunc) {
         Control("POST", "/__sim/watches/close",
                 {{"status", {{"kind", "Status"}, {"apiVersion", "v1"}, {"status", "Failure"},
                              {"message", "too old resource version"}, {"reason", "Expired"}, {"code", 410}}}});
       },
       "type assert failure from runtinme object to pod"},
      {"cancelled", [&](support::CancelFunc cancel) { cancel(); },
       "watch on pods stopped, err: context canceled"},
  };
  Control("POST", "/__sim/pods", {{"namespace", "ns"}, {"name", "a"}, {"labels", {{"app", "ext"}}}, {"containers", {{{"name", "c"}}}}});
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

  Fault({{"method", "GET"}, {"path", "^/api/v1/namespaces/ns/pods$"}, {"query", "watch="}, {"count", 1}, {"status", 403}});
  support::Channel<PodEvent> events(1);
  auto refused = ops_->WatchOnPods(ctx_, "ns", list_, events);
  EXPECT_TRUE(refused.Message().starts_with("failed to establish watch on pods, err :")) << refused.Message();
  EXPECT_NE(refused.Message().find("forbidden"), std::string::npos) << refused.Message();
}

TEST_F(PodOperationsSim, ContainerLogsAndTheirFailures) {
  Control("POST", "/__sim/pods",
          {{"namespace", "ns"}, {"name", "p"}, {"labels", {{"app", "ext"}}},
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
  Fault({{"method", "GET"}, {"path", "^/api/v1/namespaces/ns/pods/p/log$"}, {"count", 1},
         {"action", "cut"}, {"afterBytes", 6}});
  auto cut = Copy("p", "main", true);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "error in copy information from podLogs to buf");
  EXPECT_EQ(Lines("p", "main"), (std::vector<std::string>{"one", "two", "three", "one", "t"}));
}

}  // namespace
}  // namespace operations
