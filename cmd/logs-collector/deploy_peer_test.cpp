// The deployment manifests, applied by the real kubectl to kube-sim: they stay valid, the Job runs
// the program the way it expects to be run, and the Role grants exactly what a whole run needs.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/duration.h"
#include "test/kube-sim/kube_sim.h"
#include "test/process/subprocess.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The user name registered in the Role test spells this namespace out inside a literal, so the two
// must change together.
constexpr const char* kNs = "installs";

// An unset variable becomes an empty string, which SetUp can assert on before a path is built from
// it.
std::string sourceDir() {
  const char* dir = std::getenv("LC_SOURCE_DIR");
  return dir != nullptr ? dir : "";
}

// SetUp runs before each test, so each one gets its own kube-sim with a new namespace, and objects
// left by one test cannot affect another.
class DeployPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    kubectl_ = kubesim::FindKubectl();
    // A skip or a failed assertion in SetUp keeps the test body from running, so the bodies can
    // use sim_ without checking it for null.
    if (kubectl_.empty())
      GTEST_SKIP() << "kubectl is not on PATH; the manifests need the real client";
    ASSERT_FALSE(sourceDir().empty());
    auto sim = kubesim::KubeSim::Start();
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(*sim);
    // Where clusters are strictest: the restricted Pod Security Standard is enforced.
    auto ns = sim_->Api(
        "POST", "/api/v1/namespaces",
        json{{"apiVersion", "v1"},
             {"kind", "Namespace"},
             {"metadata",
              {{"name", kNs}, {"labels", {{"pod-security.kubernetes.io/enforce", "restricted"}}}}}}
            .dump());
    ASSERT_TRUE(ns) << ns.error().Message();
  }

  // Runs a command to its end; its exit status.
  int Run(std::unique_ptr<testing_support::Subprocess>& proc, std::vector<std::string> argv,
          std::vector<std::string> env = {}) {
    auto p = testing_support::Subprocess::Start(
        {.argv = std::move(argv), .set_env = std::move(env)});
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return -1;
    // The process is handed to the caller before the wait, so its output can still be read after a
    // time-out. Whatever process the caller held before is released, which lets one variable serve
    // several runs.
    proc = std::move(*p);
    auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), 60s);
    auto status = proc->Wait(ctx);
    EXPECT_TRUE(status) << status.error().Message();
    return status.value_or(-1);
  }

  // Runs as the user of kube-sim's own kubeconfig, not as the collector's account. The cache
  // directory sits under the simulator's, so discovery data from a real cluster is neither read
  // nor overwritten.
  int Kubectl(std::unique_ptr<testing_support::Subprocess>& proc, std::vector<std::string> args) {
    std::vector<std::string> argv = {kubectl_,
                                     "--kubeconfig",
                                     sim_->KubeconfigPath(),
                                     "--cache-dir",
                                     sim_->Dir() + "/kubectl-cache",
                                     "-n",
                                     kNs};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(proc, std::move(argv));
  }

  // A failed request is recorded and gives a null value. Indexing a non-const null json creates
  // empty entries, so the caller's comparisons fail instead of throwing.
  json Get(const std::string& path) {
    auto r = sim_->Api("GET", path);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? json::parse(*r) : json();
  }

  std::string kubectl_;
  std::unique_ptr<kubesim::KubeSim> sim_;
};

// kubectl applies every manifest (first a server-side dry run, then for real), and the stored
// Job runs our program under the service account, with the namespace from the downward API.
TEST_F(DeployPeer, ManifestsApplyAndTheJobRunsTheProgramAsDesigned) {
  const std::string rbac = sourceDir() + "/deploy/rbac.yaml";
  const std::string job = sourceDir() + "/deploy/job.yaml";
  // The dry run goes first because it has to pass while nothing is stored yet; after the real
  // apply it would only be checking an update.
  for (const char* mode : {"--dry-run=server", "--dry-run=none"}) {
    SCOPED_TRACE(mode);
    std::unique_ptr<testing_support::Subprocess> proc;
    EXPECT_EQ(Kubectl(proc, {"apply", mode, "-f", rbac, "-f", job}), 0) << proc->Stderr();
  }

  json stored = Get(std::string("/apis/batch/v1/namespaces/") + kNs + "/jobs");
  // Must stop the test on failure: the references below index the first item, and on a const json
  // a missing element is undefined behaviour.
  ASSERT_EQ(stored["items"].size(), 1u) << stored.dump();
  const json& pod = stored["items"][0]["spec"]["template"];
  EXPECT_EQ(pod["metadata"]["labels"]["do-not-collect-logs"], "yes")
      << "the collector must not follow its own pod";
  const json& spec = pod["spec"];
  EXPECT_EQ(spec["serviceAccountName"], "logs-collector");
  ASSERT_EQ(spec["containers"].size(), 1u);
  const json& container = spec["containers"][0];
  // Stays false when the container has no env list, since value() then yields an empty array and
  // the loop does not run.
  bool namespace_from_pod = false;
  for (const json& env : container.value("env", json::array())) {
    if (env.value("name", "") == "POD_NAMESPACE") {
      namespace_from_pod = env["valueFrom"]["fieldRef"]["fieldPath"] == "metadata.namespace";
    }
  }
  EXPECT_TRUE(namespace_from_pod) << container.dump();
  // The extension name is expected as the first argument, ahead of the flags.
  EXPECT_EQ(container["args"][0], "my-extension");

  // The Job's deadline is a backstop: it must not cut a run short of the program's own time-out
  // and the start-up reads (up to 2 minutes) before it.
  std::string timeout;
  for (const json& arg : container["args"]) {
    const std::string a = arg.get<std::string>();
    // Takes the text after the first equals sign, so "--process-timeout=30m" gives "30m". The form
    // with the value as a separate argument is not recognised and ends at the assertion below.
    if (a.starts_with("--process-timeout=")) timeout = a.substr(a.find('=') + 1);
  }
  ASSERT_FALSE(timeout.empty()) << container.dump();
  auto process_timeout = support::ParseDuration(timeout);
  ASSERT_TRUE(process_timeout) << process_timeout.error().Message();
  // A Job without a deadline reads as 0 and fails the comparison. With a time-out of 30m the
  // deadline would have to be more than 1920 seconds.
  const auto deadline = std::chrono::seconds(
      stored["items"][0]["spec"].value("activeDeadlineSeconds", 0));
  EXPECT_GT(deadline, *process_timeout + std::chrono::minutes(2));

  json sa = Get(std::string("/api/v1/namespaces/") + kNs + "/serviceaccounts/logs-collector");
  EXPECT_EQ(sa["metadata"]["name"], "logs-collector");
  json binding = Get(std::string("/apis/rbac.authorization.k8s.io/v1/namespaces/") + kNs +
                     "/rolebindings/logs-collector");
  // The binding must join this Role to the same account that the Job's pod names; if either name
  // drifts, the pod runs without its rights.
  EXPECT_EQ(binding["roleRef"]["name"], "logs-collector");
  EXPECT_EQ(binding["subjects"][0]["kind"], "ServiceAccount");
  EXPECT_EQ(binding["subjects"][0]["name"], "logs-collector");
}

// A user holding exactly the Role's rules runs the program from the extension read to its
// normal end, and is refused anything beyond them.
TEST_F(DeployPeer, TheRoleIsEnoughForAWholeRunAndNoMore) {
  std::unique_ptr<testing_support::Subprocess> proc;
  ASSERT_EQ(Kubectl(proc, {"apply", "-f", sourceDir() + "/deploy/rbac.yaml"}), 0) << proc->Stderr();

  json role = Get(std::string("/apis/rbac.authorization.k8s.io/v1/namespaces/") + kNs +
                  "/roles/logs-collector");
  // Rules are taken from the stored Role, so an edit to the manifest reaches this test unaided.
  // The simulator's format calls the API groups "groups" and needs the namespace added, because a
  // Role grants rights only within its own.
  json rules = json::array();
  for (const json& r : role["rules"]) {
    rules.push_back({{"verbs", r["verbs"]},
                     {"resources", r["resources"]},
                     {"groups", r["apiGroups"]},
                     {"namespaces", {kNs}}});
  }
  ASSERT_FALSE(rules.empty()) << role.dump();
  const std::string token = "collector-sa-token";
  // The name has the form Kubernetes gives a service account, with namespace and account name in
  // it. The token is what ties this user to the kubeconfig written below.
  ASSERT_TRUE(sim_->Control("POST", "/__sim/users",
                            json{{"name", "system:serviceaccount:installs:logs-collector"},
                                 {"token", token},
                                 {"rules", rules}}
                                .dump()));

  // The extension, its CRD and one pod writing a line.
  ASSERT_TRUE(sim_->Control("POST", "/__sim/apply", kubesim::ExtensionCrd()));
  // Applied after its CRD, which defines the kind. The state given here is patched further down,
  // once the log line has come through.
  ASSERT_TRUE(sim_->Control("POST", "/__sim/apply",
                            json{{"apiVersion", "clusters.zelto.tessaly.com/v1alpha1"},
                                 {"kind", "Extension"},
                                 {"metadata", {{"name", "my-extension"}, {"namespace", kNs}}},
                                 {"spec", {{"name", "my-extension"}, {"version", "1.0.0"}}},
                                 {"status", {{"state", 3}}}}
                                .dump()));
  ASSERT_TRUE(sim_->Control("POST", "/__sim/pods",
                            json{{"namespace", kNs},
                                 {"name", "my-extension-0"},
                                 {"labels", {{"app", "my-extension"}}},
                                 {"containers", {{{"name", "main"}}}}}
                                .dump()));
  // The path has to repeat the namespace, pod and container names used just above, or the line
  // belongs to no container of that pod.
  ASSERT_TRUE(sim_->Control("POST", std::string("/__sim/logs/") + kNs + "/my-extension-0/main",
                            "installed\n"));

  // The service account's view of the cluster: its token, the server and its CA.
  const std::string kubeconfig = sim_->Dir() + "/kubeconfig-sa";
  {
    // The enclosing block closes the stream, so the file is complete on disk before the program
    // and kubectl read it.
    std::ofstream f(kubeconfig);
    f << "apiVersion: v1\nkind: Config\ncurrent-context: sa\n"
      << "clusters:\n- name: sim\n  cluster:\n    server: " << sim_->Server()
      << "\n    certificate-authority: " << sim_->Dir() << "/ca.crt\n"
      << "users:\n- name: sa\n  user:\n    token: " << token << "\n"
      << "contexts:\n- name: sa\n  context:\n    cluster: sim\n    user: sa\n";
  }
  const char* bin = std::getenv("LC_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  // Marks where the journal stands before the program starts, so the requests that set up the
  // cluster are not counted as its own.
  const auto since = sim_->Journal().size();
  {
    auto p = testing_support::Subprocess::Start(
        {.argv = {std::string(bin) + "/cmd/logs-collector/logs-collector", "my-extension",
                  "--extension-poll-interval=100ms"},
         .set_env = {"KUBECONFIG=" + kubeconfig, std::string("POD_NAMESPACE=") + kNs}});
    ASSERT_TRUE(p) << p.error().Message();
    proc = std::move(*p);
    auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), 60s);
    // The patch must wait for this line. If the state changed first, the run could end before the
    // pod's log had been copied.
    auto seen = proc->WaitForStdout(ctx, "\"msg\":\"installed\"");
    ASSERT_TRUE(seen) << seen.error().Message() << proc->Stderr();
    // A merge patch on the status subresource changes the state alone, and the program is then
    // expected to finish by itself with status 0.
    ASSERT_TRUE(sim_->Api("PATCH",
                          std::string("/apis/clusters.zelto.tessaly.com/v1alpha1/namespaces/") +
                              kNs + "/extensions/my-extension/status",
                          R"({"status":{"state":4}})", "application/merge-patch+json"));
    auto status = proc->Wait(ctx);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(*status, 0) << proc->Stderr();
  }
  EXPECT_NE(proc->Stdout().find("\"msg\":\"installed\""), std::string::npos) << proc->Stdout();
  json journal = sim_->Journal();
  std::set<std::string> used;
  for (size_t i = since; i < journal.size(); ++i) {
    const json& e = journal[i];
    // Even a refusal that the program tolerates fails the test, since it would mean that the Role
    // lacks a right the run asks for.
    EXPECT_NE(e.value("status", 0), 403) << e.dump();
    used.insert(e.value("method", "") + " " + e.value("path", ""));
  }
  // These two requests show that the run really read the extension and the pod's log; without
  // them, a journal free of 403s could simply mean that little was asked.
  EXPECT_TRUE(
      used.contains(std::string("GET /apis/clusters.zelto.tessaly.com/v1alpha1/namespaces/") + kNs +
                    "/extensions/my-extension"));
  EXPECT_TRUE(
      used.contains(std::string("GET /api/v1/namespaces/") + kNs + "/pods/my-extension-0/log"));

  // Nothing beyond: other verbs, other resources, other namespaces.
  struct Refused {
    std::vector<std::string> args;
  };
  const Refused refused[] = {
      {{"get", "secrets"}},
      {{"delete", "pod", "my-extension-0"}},
      {{"get", "pods", "-n", "default"}},
      {{"get", "extensions.clusters.zelto.tessaly.com"}},  // list, not get
  };
  for (const auto& r : refused) {
    // A cache directory of its own keeps this user from reusing discovery data fetched with the
    // other kubeconfig.
    std::vector<std::string> argv = {kubectl_,
                                     "--kubeconfig",
                                     kubeconfig,
                                     "--cache-dir",
                                     sim_->Dir() + "/kubectl-cache-sa",
                                     "-n",
                                     kNs};
    // The case's arguments come last, so "-n default" overrides the "-n installs" before it:
    // kubectl takes the last value of a repeated flag.
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    SCOPED_TRACE(r.args[0] + " " + r.args[1]);
    EXPECT_NE(Run(proc, argv), 0);
    // A non-zero status alone could come from a typing error or a lost connection; this text ties
    // the failure to authorization.
    EXPECT_NE(proc->Stderr().find("forbidden"), std::string::npos) << proc->Stderr();
  }
}

// The pod the Job controller makes from the template is admitted under the restricted Pod
// Security Standard. Without the seccomp profile the Job itself is still stored (admission judges
// pods, not their templates) but its pod is refused, naming the missing field.
TEST_F(DeployPeer, TheJobsPodIsAdmittedUnderTheRestrictedPodSecurityStandard) {
  std::string manifest;
  {
    std::ifstream f(sourceDir() + "/deploy/job.yaml");
    std::stringstream text;
    text << f.rdbuf();
    manifest = text.str();
  }
  struct Case {
    const char* name;
    std::string manifest;
    const char* refusal;  // empty: admitted
  };
  std::vector<Case> cases = {{"as shipped", manifest, ""}};
  // Matched as exact text, indentation included, so reformatting the manifest means changing this
  // string as well.
  const std::string seccomp = "        seccompProfile:\n          type: RuntimeDefault\n";
  if (const auto at = manifest.find(seccomp); at != std::string::npos) {
    // Erases from a copy, leaving the text of the first case whole. The expected refusal keeps its
    // backslashes because it is compared with an error message in which the quotes are still
    // escaped.
    cases.push_back(
        {"without seccompProfile", std::string(manifest).erase(at, seccomp.size()),
         R"(violates PodSecurity \"restricted:latest\": seccompProfile (pod or container \"logs-collector\" must set securityContext.seccompProfile.type to \"RuntimeDefault\" or \"Localhost\"))"});
  } else {
    // Without this the second case would silently drop out and the test would pass having checked
    // only the shipped manifest.
    ADD_FAILURE() << "the pod's seccomp profile is no longer where this test removes it";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases write to the same path, each replacing the last one's text, and the file has to
    // stay unchanged until the delete below has used it.
    const std::string file = sim_->Dir() + "/job.yaml";
    { std::ofstream(file) << c.manifest; }
    std::unique_ptr<testing_support::Subprocess> proc;
    // Expected to succeed in both cases, since a Job is stored whether or not its pods would be
    // admitted.
    ASSERT_EQ(Kubectl(proc, {"apply", "-f", file}), 0) << proc->Stderr();

    // The pod as the Job controller makes it: the template's metadata and spec.
    json job = Get(std::string("/apis/batch/v1/namespaces/") + kNs +
                   "/jobs/logs-collector-my-extension");
    json pod = {{"apiVersion", "v1"},
                {"kind", "Pod"},
                {"metadata", job["spec"]["template"]["metadata"]},
                {"spec", job["spec"]["template"]["spec"]}};
    // A template carries no name of its own, so a fixed one in the style of the controller's
    // generated names is given; the clean-up below relies on it.
    pod["metadata"]["name"] = "logs-collector-my-extension-x7k2p";
    pod["metadata"]["labels"]["job-name"] = "logs-collector-my-extension";
    auto created = sim_->Api("POST", std::string("/api/v1/namespaces/") + kNs + "/pods",
                             pod.dump());
    // Tests the first character, since comparing the pointer with "" would compare addresses and
    // not text.
    if (*c.refusal == '\0') {
      EXPECT_TRUE(created) << created.error().Message();
    } else {
      // Has to stop the test when the pod was admitted, because the checks that follow read an
      // error that would not exist.
      ASSERT_FALSE(created);
      EXPECT_NE(created.error().Message().find("status 403"), std::string::npos)
          << created.error().Message();
      EXPECT_NE(created.error().Message().find(c.refusal), std::string::npos)
          << created.error().Message();
    }
    // The Job must go before the next case: its pod template is immutable, so applying a different
    // one over it would be refused.
    EXPECT_EQ(Kubectl(proc, {"delete", "-f", file}), 0) << proc->Stderr();
    // The test created this pod directly, so no owner reference links it to the Job and deleting
    // the Job does not remove it. A refused pod was not stored and needs no delete.
    if (created) {
      ASSERT_TRUE(sim_->Api("DELETE", std::string("/api/v1/namespaces/") + kNs +
                                          "/pods/logs-collector-my-extension-x7k2p"));
    }
  }
}

}  // namespace
