/*
 * Checks how in-cluster settings are built from two environment variables and an account folder,
 * and which source wins when kubeconfig files exist too. The tests write files into temporary
 * folders, point the environment at them with scoped objects, call the loader and inspect the
 * result. Failures are compared as whole messages, so rewording an error in the loader breaks a
 * test here. Where a failure is logged instead of returned, the captured log lines are compared
 * the same way.
 */
#include "kube/config/rest_config.h"

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kube/config/klog.h"
#include "kube/config/test_util.h"

namespace kube {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::TempDir;

// Captures the facility's log lines for the life of the object.
class LogCapture {
 public:
  // The installed callback holds a raw pointer to this object. The destructor's body replaces it
  // while mu_ and lines_ still exist, since members are destroyed only after that body has run.
  LogCapture() {
    SetLogOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Stored as an owned string, because the view's text need not outlive the call.
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetLogOutput({}); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A complete account folder. The token ends in a newline so that the loader's trimming is
// exercised, and the CA text is not PEM, which works because the loader stores it without parsing.
struct ServiceAccount {
  TempDir dir;
  ServiceAccount() {
    dir.Write("sa/token", "sa-token\n");
    dir.Write("sa/ca.crt", "cluster CA");
  }
  std::string Path() const { return dir / "sa"; }
};

TEST(InClusterConfigTest, HostFromTheEnvironmentAndTheAccountFolder) {
  ServiceAccount sa;
  struct Case {
    const char* host;
    const char* port;
    const char* want;
  };
  // The loader picks brackets by looking for a colon in the host: fd00:10:96::1 has one and
  // becomes [fd00:10:96::1], while the IPv4 address and the DNS name stay bare.
  for (const Case& c :
       {Case{"10.96.0.1", "443", "https://10.96.0.1:443"},
        Case{"fd00:10:96::1", "6443", "https://[fd00:10:96::1]:6443"},
        Case{"kubernetes.default.svc", "443", "https://kubernetes.default.svc:443"}}) {
    SCOPED_TRACE(c.host);
    ScopedEnv host("KUBERNETES_SERVICE_HOST", c.host);
    ScopedEnv port("KUBERNETES_SERVICE_PORT", c.port);
    auto cfg = InClusterConfig(sa.Path());
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->host, c.want);
    EXPECT_EQ(cfg->bearer_token, "sa-token");
    EXPECT_EQ(cfg->bearer_token_file, sa.Path() + "/token");
    EXPECT_EQ(cfg->ca_data, "cluster CA");
    EXPECT_FALSE(cfg->insecure);
    EXPECT_EQ(cfg->origin, "in-cluster");
  }
}

TEST(InClusterConfigTest, Failures) {
  ServiceAccount sa;
  constexpr char kNotInCluster[] =
      "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
      "KUBERNETES_SERVICE_PORT must be defined";
  {
    ScopedEnv host("KUBERNETES_SERVICE_HOST", std::nullopt);
    ScopedEnv port("KUBERNETES_SERVICE_PORT", "443");
    auto cfg = InClusterConfig(sa.Path());
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Message(), kNotInCluster);
  }
  {
    // An empty port counts as a missing one, even with a host present.
    ScopedEnv host("KUBERNETES_SERVICE_HOST", "10.0.0.1");
    ScopedEnv port("KUBERNETES_SERVICE_PORT", "");
    auto cfg = InClusterConfig(sa.Path());
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Message(), kNotInCluster);
  }
  ScopedEnv host("KUBERNETES_SERVICE_HOST", "10.0.0.1");
  ScopedEnv port("KUBERNETES_SERVICE_PORT", "443");
  // With both variables set, the token is the next thing to fail; the loader returns there, before
  // it looks for ca.crt.
  auto no_token = InClusterConfig(sa.dir / "elsewhere");
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().Message(),
            "open " + (sa.dir / "elsewhere") + "/token: no such file or directory");

  // Without ca.crt the system's trust store is used, and the reason is logged.
  std::filesystem::remove(sa.dir / "sa/ca.crt");
  LogCapture log;
  auto no_ca = InClusterConfig(sa.Path());
  // Unlike a missing token, a missing CA still yields a configuration.
  ASSERT_TRUE(no_ca) << no_ca.error().Message();
  EXPECT_EQ(no_ca->ca_data, "");
  EXPECT_THAT(log.Lines(), ElementsAre("Expected to load root CA config from " + sa.Path() +
                                       "/ca.crt, but got err: open " + sa.Path() +
                                       "/ca.crt: no such file or directory"));
}

TEST(LoadClusterConfigTest, OrderOfSources) {
  ServiceAccount sa;
  TempDir home;
  home.Write(".kube/config",
             "current-context: c\n"
             "clusters: [{name: k, cluster: {server: \"https://from-home:1\"}}]\n"
             "contexts: [{name: c, context: {cluster: k}}]\n");
  auto named = home.Write("named",
                          "current-context: c\n"
                          "clusters: [{name: k, cluster: {server: \"https://named:1\"}}]\n"
                          "contexts: [{name: c, context: {cluster: k}}]\n");
  ScopedEnv home_env("HOME", home.Path());
  // Both variables stay set for the whole test, so whether the in-cluster attempt succeeds depends
  // only on the folder passed in.
  ScopedEnv host("KUBERNETES_SERVICE_HOST", "10.0.0.1");
  ScopedEnv port("KUBERNETES_SERVICE_PORT", "443");

  for (std::optional<std::string> unset :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv kubeconfig("KUBECONFIG", unset);
    auto cfg = LoadClusterConfig(sa.Path());
    ASSERT_TRUE(cfg) << cfg.error().Message();
    // The home kubeconfig is valid as well, so this origin shows precedence and not a lack of
    // alternatives.
    EXPECT_EQ(cfg->origin, "in-cluster");
  }
  {
    // A KUBECONFIG list is used even inside a pod.
    ScopedEnv kubeconfig("KUBECONFIG", named);
    // The account folder is complete here, yet a non-empty KUBECONFIG skips the in-cluster attempt
    // altogether.
    auto cfg = LoadClusterConfig(sa.Path());
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->host, "https://named:1");
  }
  {
    // Outside a pod, the file in the home folder.
    ScopedEnv kubeconfig("KUBECONFIG", std::nullopt);
    LogCapture log;
    auto cfg = LoadClusterConfig(sa.dir / "no-account");
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->host, "https://from-home:1");
    // The in-cluster failure is logged only if the kubeconfig files fail too.
    EXPECT_TRUE(log.Lines().empty());
  }
  {
    // Both fail: the kubeconfig failure is returned, the in-cluster one is logged.
    ScopedEnv kubeconfig("KUBECONFIG", std::nullopt);
    ScopedEnv empty_home("HOME", (home / "empty"));
    LogCapture log;
    auto cfg = LoadClusterConfig(sa.dir / "no-account");
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Message(), "load kubeconfig " + (home / "empty") +
                                         "/.kube/config: invalid configuration: no configuration "
                                         "has been provided");
    // The logged error names the token, not the variables, because host and port are still set.
    EXPECT_THAT(log.Lines(),
                ElementsAre("unable to load in-cluster config, err: open " +
                            (sa.dir / "no-account") + "/token: no such file or directory"));
  }
}

}  // namespace
}  // namespace kube
