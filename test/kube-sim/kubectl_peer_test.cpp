// The real kubectl against kube-sim: if kubectl works here, the simulator answers as a real API
// server does for the requests that matter to us (discovery, selectors, watches, logs, apply).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/context.h"
#include "test/kube-sim/kube_sim.h"
#include "test/process/subprocess.h"

namespace kubesim {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Bounds each wait on a kubectl process, so that a hang becomes a test failure.
constexpr auto kGuard = std::chrono::seconds(120);

// The status stays -1 when kubectl could not be started or did not end in time, which no real exit
// status can equal.
struct KubectlRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Each test gets its own simulator and dir, so state never passes between tests. The helpers
// control and pod set up server state directly, kubectl runs a command to its end, and start
// leaves one running for the test to watch. Manifests and kubectl's cache live in the simulator's
// dir and go away with it.
class KubectlPeer : public ::testing::Test {
 protected:
  // kubectl is looked up first, so a machine without it skips before a server is started; sim_ is
  // then null.
  void SetUp() override {
    kubectl_ = kubesim::FindKubectl();
    if (kubectl_.empty())
      GTEST_SKIP() << "kubectl is not on PATH; peer checks need the real client";
    auto sim = KubeSim::Start();
    ASSERT_TRUE(sim.has_value()) << sim.error().Message();
    sim_ = std::move(*sim);
  }

  // The cache dir is private to this server. With a shared one, kubectl could answer from
  // discovery data that it stored for another test's server.
  std::vector<std::string> argv(const std::vector<std::string>& args, bool cert = false) {
    std::vector<std::string> a = {kubectl_, "--kubeconfig",
                                  cert ? sim_->CertKubeconfigPath() : sim_->KubeconfigPath(),
                                  "--cache-dir", sim_->Dir() + "/kubectl-cache"};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }

  // Returns null after recording a failure, so callers check the pointer before using it. HOME
  // points into the simulator's dir to keep the user's own kubectl settings out.
  std::unique_ptr<testing_support::Subprocess> start(const std::vector<std::string>& args) {
    auto p = testing_support::Subprocess::Start(
        {.argv = argv(args), .set_env = {"HOME=" + sim_->Dir()}});
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }

  // A non-zero exit is not a failure here, because several tests expect kubectl to be refused;
  // callers check the status themselves.
  KubectlRun kubectl(const std::vector<std::string>& args, bool cert = false) {
    KubectlRun r;
    auto p = testing_support::Subprocess::Start(
        {.argv = argv(args, cert), .set_env = {"HOME=" + sim_->Dir()}});
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      return r;
    }
    auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), kGuard);
    // Wait returns a status only after both outputs have closed, so the text copied below is then
    // complete. If the guard runs out, the text is what had arrived so far, and the Subprocess
    // destructor kills the child.
    auto st = (*p)->Wait(ctx);
    cancel();
    r.status = st ? *st : -1;
    r.out = (*p)->Stdout();
    r.err = (*p)->Stderr();
    return r;
  }

  // An existing file of the same name is replaced. The temporary stream closes at the end of its
  // statement, so the text is written out before kubectl gets the path.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = sim_->Dir() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // A failed ASSERT leaves only this helper: the failure is recorded, but the calling test goes
  // on.
  void control(std::string_view method, std::string_view path, std::string_view body = {}) {
    auto r = sim_->Control(method, path, body);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  void pod(const std::string& json) { control("POST", "/__sim/pods", json); }

  std::string kubectl_;
  std::unique_ptr<KubeSim> sim_;
};

// The same definition as ExtensionCrd, but in YAML for kubectl to send. Keeping unknown fields
// lets spec.name and spec.version be stored although the schema does not declare them.
const char* kCrd = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: extensions.clusters.zelto.tessaly.com
spec:
  group: clusters.zelto.tessaly.com
  scope: Namespaced
  names: {plural: extensions, singular: extension, kind: Extension, listKind: ExtensionList}
  versions:
  - name: v1alpha1
    served: true
    storage: true
    subresources: {status: {}}
    schema:
      openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}
)";

// Everything but the version is fixed, so applying "1.0.0" and then "2.0.0" changes one field of
// the spec.
std::string extension(const std::string& version) {
  return R"(apiVersion: clusters.zelto.tessaly.com/v1alpha1
kind: Extension
metadata:
  name: demo
  namespace: default
  labels: {tier: one}
spec:
  name: demo
  version: ")" +
         version + "\"\n";
}

// The value is quoted because ConfigMap data must be strings; a bare 1 would be a YAML number.
std::string configMap(const std::string& value, bool with_label) {
  return std::string(
             "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: conf\n  namespace: default\n") +
         (with_label ? "  labels: {keep: \"yes\"}\n" : "") + "data:\n  a: \"" + value + "\"\n";
}

// Checks that a custom group appears in discovery when its definition is created and goes away
// when it is deleted.
TEST_F(KubectlPeer, DiscoveryFollowsCustomResourceDefinitions) {
  auto before = kubectl({"api-resources"});
  ASSERT_EQ(before.status, 0) << before.err;
  EXPECT_THAT(before.out, HasSubstr("pods"));
  EXPECT_THAT(before.out, HasSubstr("apps/v1"));
  // The group must be absent at first, or finding it later would prove nothing about the create.
  EXPECT_THAT(before.out, Not(HasSubstr("clusters.zelto.tessaly.com")));

  auto created = kubectl({"create", "-f", write("crd.yaml", kCrd)});
  ASSERT_EQ(created.status, 0) << created.err;
  auto after = kubectl({"api-resources", "--api-group", "clusters.zelto.tessaly.com"});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_THAT(after.out, HasSubstr("extensions"));
  EXPECT_THAT(after.out, HasSubstr("clusters.zelto.tessaly.com/v1alpha1"));

  auto deleted = kubectl({"delete", "crd", "extensions.clusters.zelto.tessaly.com"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  auto gone = kubectl({"api-resources"});
  EXPECT_THAT(gone.out, Not(HasSubstr("clusters.zelto.tessaly.com")));
  auto get = kubectl({"get", "extensions"});
  EXPECT_NE(get.status, 0);
}

TEST_F(KubectlPeer, GetSelectsWithLabelAndFieldSelectors) {
  // The pods differ in just what the selectors test: web-2 has no tier and is Pending, bare has no
  // labels at all, and web-9 matches app=web but lives in another namespace. The cases below
  // expect pods posted without a phase to be Running.
  pod(R"({"namespace":"ns","name":"web-1","labels":{"app":"web","tier":"front"},"containers":[{"name":"c"}]})");
  pod(R"({"namespace":"ns","name":"web-2","labels":{"app":"web"},"phase":"Pending","containers":[{"name":"c","state":"waiting"}]})");
  pod(R"({"namespace":"ns","name":"db-1","labels":{"app":"db"},"containers":[{"name":"c"}]})");
  pod(R"({"namespace":"ns","name":"bare","containers":[{"name":"c"}]})");
  pod(R"({"namespace":"other","name":"web-9","labels":{"app":"web"},"containers":[{"name":"c"}]})");

  // The arguments are added to a get of the pods in ns, and the whole output must equal the wanted
  // text, so both extra pods and a different order fail.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // A pod without the key passes notin and !=. In the second case, "app in (web,db)" keeps web-1,
  // web-2 and db-1, and "tier notin (front)" then drops only web-1. In the fourth, bare would pass
  // app!=web, but the plain "app" demands that the key exists, which leaves db-1.
  const std::vector<Case> cases = {
      {{"-l", "app=web"}, "pod/web-1\npod/web-2\n"},
      {{"-l", "app in (web,db),tier notin (front)"}, "pod/db-1\npod/web-2\n"},
      {{"-l", "!app"}, "pod/bare\n"},
      {{"-l", "app,app!=web"}, "pod/db-1\n"},
      {{"--field-selector", "status.phase=Running"}, "pod/bare\npod/db-1\npod/web-1\n"},
      {{"--field-selector", "status.phase!=Running,metadata.name!=bare"}, "pod/web-2\n"},
      {{"-l", "app=web", "--field-selector", "status.phase=Running"}, "pod/web-1\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"get", "pods", "-n", "ns", "-o", "name"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = kubectl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want) << ::testing::PrintToString(c.args);
  }
  // Across namespaces, and through client-certificate authentication.
  auto all = kubectl({"get", "pods", "-A", "-l", "app=web", "-o", "name"}, /*cert=*/true);
  EXPECT_EQ(all.status, 0) << all.err;
  // web-9 shows that -A reached beyond ns; the name output does not print namespaces.
  EXPECT_EQ(all.out, "pod/web-1\npod/web-2\npod/web-9\n");
  // The table form shows the container states.
  auto table = kubectl({"get", "pods", "-n", "ns", "web-2"});
  EXPECT_THAT(table.out, HasSubstr("ContainerCreating"));
  // An unknown field must be refused, not treated as a selector that matches nothing.
  auto bad = kubectl({"get", "pods", "-n", "ns", "--field-selector", "spec.unknown=x"});
  EXPECT_NE(bad.status, 0);
  EXPECT_THAT(bad.err, HasSubstr("field label not supported"));
}

TEST_F(KubectlPeer, WatchReportsPodsEnteringTheSelection) {
  pod(R"({"namespace":"ns","name":"first","labels":{"app":"web"},"containers":[{"name":"c"}]})");
  auto w = start(
      {"get", "pods", "-n", "ns", "-w", "-o", "name", "--field-selector", "status.phase=Running"});
  ASSERT_NE(w, nullptr);
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), kGuard);
  // Once pod/first is printed, kubectl has its initial list, so the pod created next can only
  // reach it through the watch.
  ASSERT_TRUE(w->WaitForStdout(ctx, "pod/first\n").has_value()) << w->Stderr();
  // The pod starts outside the selection and enters it with the phase change. The server has to
  // report that change to this watch although it never announced the pod before.
  pod(R"({"namespace":"ns","name":"late","phase":"Pending","containers":[{"name":"c","state":"waiting"}]})");
  control("POST", "/__sim/pods/ns/late/phase", R"({"phase":"Running"})");
  auto seen = w->WaitForStdout(ctx, "pod/late\n");
  EXPECT_TRUE(seen.has_value()) << w->Stdout() << w->Stderr();
  // A watch does not end by itself; the destructor of w kills kubectl, and does so before the
  // fixture stops the server.
  cancel();
}

TEST_F(KubectlPeer, LogsServeRawBytesAndFollow) {
  pod(R"({"namespace":"ns","name":"web-1","labels":{"app":"web"},"containers":[{"name":"main"},{"name":"side"}]})");
  // A carriage return, bytes that are not valid UTF-8 and a last line without a newline: any
  // decoding or line clean-up on the way would change the output.
  control("POST", "/__sim/logs/ns/web-1/main", "one\r\ntwo\n\xff\xfe raw\nno-newline");
  control("POST", "/__sim/logs/ns/web-1/side", "side line\n");

  auto plain = kubectl({"logs", "-n", "ns", "web-1", "-c", "main"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "one\r\ntwo\n\xff\xfe raw\nno-newline");
  auto tail = kubectl({"logs", "-n", "ns", "web-1", "-c", "main", "--tail", "2"});
  // The unterminated rest counts as a line of its own, so the last two of the four lines start at
  // the raw bytes.
  EXPECT_EQ(tail.out, "\xff\xfe raw\nno-newline");

  auto prefixed = kubectl({"logs", "-n", "ns", "-l", "app=web", "--all-containers", "--prefix"});
  ASSERT_EQ(prefixed.status, 0) << prefixed.err;
  EXPECT_THAT(prefixed.out, HasSubstr("[pod/web-1/side] side line\n"));
  EXPECT_THAT(prefixed.out, HasSubstr("[pod/web-1/main] two\n"));

  // Follow: what is stored, then new writes, then the end when the container terminates.
  auto f = start({"logs", "-f", "-n", "ns", "web-1", "-c", "side"});
  ASSERT_NE(f, nullptr);
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), kGuard);
  // Waiting for the stored line first makes sure that the next write arrives while kubectl is
  // following.
  ASSERT_TRUE(f->WaitForStdout(ctx, "side line\n").has_value()) << f->Stderr();
  control("POST", "/__sim/logs/ns/web-1/side", "later line\n");
  ASSERT_TRUE(f->WaitForStdout(ctx, "later line\n").has_value()) << f->Stderr();
  // The end of the container closes the log stream, which lets kubectl exit with 0; without it the
  // Wait below would last until the guard.
  control("POST", "/__sim/pods/ns/web-1/containers/side/state",
          R"({"state":"terminated","exitCode":0})");
  auto st = f->Wait(ctx);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0) << f->Stderr();
  cancel();

  // The kubelet's refusals come back as the API server words them.
  pod(R"({"namespace":"ns","name":"slow","containers":[{"name":"c","state":"waiting"}]})");
  auto waiting = kubectl({"logs", "-n", "ns", "slow"});
  EXPECT_NE(waiting.status, 0);
  EXPECT_THAT(waiting.err,
              HasSubstr(R"(container "c" in pod "slow" is waiting to start: ContainerCreating)"));
  // The restart turns the log written so far into the previous container's log, which must come
  // back byte for byte.
  control("POST", "/__sim/pods/ns/web-1/containers/main/restart", R"({"exitCode":1})");
  auto previous = kubectl({"logs", "-n", "ns", "web-1", "-c", "main", "--previous"});
  EXPECT_EQ(previous.out, "one\r\ntwo\n\xff\xfe raw\nno-newline");
}

TEST_F(KubectlPeer, CreateApplyAndDelete) {
  // Made with create, so the object carries the label but no last-applied annotation.
  auto created = kubectl({"create", "-f", write("cm.yaml", configMap("1", true))});
  ASSERT_EQ(created.status, 0) << created.err;
  auto again = kubectl({"create", "-f", sim_->Dir() + "/cm.yaml"});
  EXPECT_NE(again.status, 0);
  EXPECT_THAT(again.err, HasSubstr("AlreadyExists"));

  // apply twice: the second apply patches only what changed and keeps a label that the last
  // applied configuration never had.
  write("cm.yaml", configMap("2", false));
  // This apply finds no last-applied annotation and adds it, which gives the second apply
  // something to compare with. apply removes only fields that the annotation lists and the new
  // file lacks, so the label survives both.
  auto applied1 = kubectl({"apply", "-f", sim_->Dir() + "/cm.yaml"});
  ASSERT_EQ(applied1.status, 0) << applied1.err;
  write("cm.yaml", configMap("3", false));
  auto applied2 = kubectl({"apply", "-f", sim_->Dir() + "/cm.yaml"});
  ASSERT_EQ(applied2.status, 0) << applied2.err;
  EXPECT_THAT(applied2.out, HasSubstr("configmap/conf configured"));
  // Read through the API instead of kubectl, to check what the server really stored.
  auto cm = sim_->Api("GET", "/api/v1/namespaces/default/configmaps/conf");
  ASSERT_TRUE(cm.has_value()) << cm.error().Message();
  auto j = nlohmann::json::parse(*cm);
  EXPECT_EQ(j["data"]["a"], "3");
  EXPECT_EQ(j["metadata"]["labels"]["keep"], "yes");
  EXPECT_TRUE(
      j["metadata"]["annotations"].contains("kubectl.kubernetes.io/last-applied-configuration"));

  // A custom resource with its definition, applied twice.
  ASSERT_EQ(kubectl({"apply", "-f", write("crd.yaml", kCrd)}).status, 0);
  auto ext1 = kubectl({"apply", "-f", write("ext.yaml", extension("1.0.0"))});
  ASSERT_EQ(ext1.status, 0) << ext1.err;
  auto ext2 = kubectl({"apply", "-f", write("ext.yaml", extension("2.0.0"))});
  ASSERT_EQ(ext2.status, 0) << ext2.err;
  auto ext = sim_->Api(
      "GET", "/apis/clusters.zelto.tessaly.com/v1alpha1/namespaces/default/extensions/demo");
  ASSERT_TRUE(ext.has_value()) << ext.error().Message();
  auto e = nlohmann::json::parse(*ext);
  EXPECT_EQ(e["spec"]["version"], "2.0.0");
  // Creation gives generation 1 and the changed spec makes it 2. The second apply also rewrites an
  // annotation, but metadata changes must not count.
  EXPECT_EQ(e["metadata"]["generation"], 2);
  bool merge_patch = false;
  for (const auto& entry : sim_->Journal()) {
    if (entry["method"] == "PATCH" &&
        entry["path"].get<std::string>().ends_with("/extensions/demo")) {
      // A later matching PATCH overwrites the result, so the last one decides.
      merge_patch = entry["contentType"] == "application/merge-patch+json";
    }
  }
  EXPECT_TRUE(merge_patch) << "kubectl patches custom resources with JSON merge patches";

  auto del = kubectl({"delete", "-f", sim_->Dir() + "/ext.yaml", "-f", sim_->Dir() + "/cm.yaml"});
  ASSERT_EQ(del.status, 0) << del.err;
  auto missing = sim_->Api("GET", "/api/v1/namespaces/default/configmaps/conf");
  ASSERT_FALSE(missing.has_value());
  // The error text from Api holds the status code, which tells a missing object from other
  // failures.
  EXPECT_THAT(missing.error().Message(), HasSubstr("404"));
  // kubectl and Api have both sent the token by now, so each entry is searched as a whole, not
  // just a header field.
  for (const auto& entry : sim_->Journal()) {
    EXPECT_THAT(entry.dump(), Not(HasSubstr(sim_->Token())))
        << "the journal must not hold the token";
  }
}

}  // namespace
}  // namespace kubesim
