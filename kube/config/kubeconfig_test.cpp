#include "kube/config/kubeconfig.h"

#include <pwd.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kube/config/file_util.h"
#include "kube/config/klog.h"
#include "kube/config/test_util.h"

namespace kube {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;
using testing::TempDir;

constexpr char kCaA[] = "-----BEGIN CERTIFICATE-----\nCA of a\n-----END CERTIFICATE-----\n";
constexpr char kCaB[] = "-----BEGIN CERTIFICATE-----\nCA of b\n-----END CERTIFICATE-----\n";

// Two files that both define "shared" cluster and user and the context "ctx-a", so that which
// file wins shows in every field.
struct TwoFiles {
  TempDir dir;
  std::string a, b;

  TwoFiles() {
    dir.Write("a/pki/ca.pem", kCaA);
    dir.Write("a/certs/client.crt", "cert of a");
    dir.Write("a/certs/client.key", "key of a");
    a = dir.Write("a/config", R"(apiVersion: v1
kind: Config
current-context: ctx-a
clusters:
- name: shared
  cluster:
    server: https://a.example:6443
    certificate-authority: pki/ca.pem
    tls-server-name: api.a.example
users:
- name: shared-user
  user:
    client-certificate: certs/client.crt
    client-key: ./certs/../certs/client.key
contexts:
- name: ctx-a
  context: {cluster: shared, user: shared-user}
)");
    dir.Write("b/tokens/tok", "  token-from-b-file\n");
    b = dir.Write("b/config", R"(apiVersion: v1
kind: Config
current-context: ctx-b
clusters:
- name: shared
  cluster:
    server: https://b.example:6443
- name: other
  cluster:
    server: https://other.example
    certificate-authority-data: )" +
                                  config_internal::EncodeBase64(kCaB) + R"(
    proxy-url: socks5://proxy.example:1080
users:
- name: shared-user
  user:
    token: token-of-b
- name: other-user
  user:
    tokenFile: tokens/tok
contexts:
- name: ctx-a
  context: {cluster: other, user: other-user}
- name: ctx-b
  context: {cluster: other, user: other-user}
)");
  }
};

TEST(KubeconfigTest, FirstFileThatSetsAKeyWinsAndPathsResolveAgainstTheirOwnFile) {
  TwoFiles f;
  auto cfg = KubeconfigConfigFromFiles({f.a, f.b});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // current-context and ctx-a, cluster "shared" and user "shared-user" all come from a.
  EXPECT_EQ(cfg->host, "https://a.example:6443");
  EXPECT_EQ(cfg->ca_data, kCaA);
  EXPECT_EQ(cfg->tls_server_name, "api.a.example");
  EXPECT_EQ(cfg->cert_data, "cert of a");
  EXPECT_EQ(cfg->key_data, "key of a");
  EXPECT_EQ(cfg->bearer_token, "");
  EXPECT_FALSE(cfg->insecure);
  EXPECT_EQ(cfg->origin, f.a + ":" + f.b);

  // The same files the other way round: b's current context, cluster and user.
  auto reversed = KubeconfigConfigFromFiles({f.b, f.a});
  ASSERT_TRUE(reversed) << reversed.error().Message();
  EXPECT_EQ(reversed->host, "https://other.example");
  EXPECT_EQ(reversed->ca_data, kCaB);
  EXPECT_EQ(reversed->proxy_url, "socks5://proxy.example:1080");
  // tokenFile is relative to b's folder, read now and kept for re-reading.
  EXPECT_EQ(reversed->bearer_token, "token-from-b-file");
  EXPECT_EQ(reversed->bearer_token_file, f.dir / "b/tokens/tok");
}

TEST(KubeconfigTest, ContextOverrideAndMissingFilesInTheList) {
  TwoFiles f;
  ScopedEnv env("KUBECONFIG", f.dir / "nowhere" + "::" + f.b + ":" + f.a + ":" + f.b);
  EXPECT_EQ(KubeconfigPathsFromEnv(), (std::vector<std::string>{f.dir / "nowhere", f.b, f.a}));

  auto cfg = KubeconfigConfig("ctx-a");  // b's ctx-a wins over a's
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->host, "https://other.example");
  EXPECT_EQ(cfg->bearer_token, "token-from-b-file");
  EXPECT_EQ(cfg->origin, f.b + ":" + f.a);
}

TEST(KubeconfigTest, ExecSettingsAndCommandPaths) {
  TempDir dir;
  auto path = dir.Write("conf/config", R"(
current-context: c
clusters:
- name: k
  cluster:
    server: 10.0.0.1:6443
    insecure-skip-tls-verify: true
contexts:
- name: c
  context: {cluster: k, user: relative}
- name: d
  context: {cluster: k, user: on-path}
users:
- name: relative
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: ./bin/plugin
      args: [get-token, --cluster, k]
      env:
      - {name: REGION, value: eu}
      installHint: install the plugin
      provideClusterInfo: true
      interactiveMode: Never
- name: on-path
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: aws
)");
  auto cfg = KubeconfigConfigFromFiles({path});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // A server without a scheme is reached over TLS.
  EXPECT_EQ(cfg->host, "https://10.0.0.1:6443");
  EXPECT_TRUE(cfg->insecure);
  ASSERT_TRUE(cfg->exec);
  EXPECT_EQ(cfg->exec->command, dir / "conf/bin/plugin");
  EXPECT_EQ(cfg->exec->args, (std::vector<std::string>{"get-token", "--cluster", "k"}));
  EXPECT_EQ(cfg->exec->env, (std::vector<std::pair<std::string, std::string>>{{"REGION", "eu"}}));
  EXPECT_EQ(cfg->exec->install_hint, "install the plugin");
  EXPECT_TRUE(cfg->exec->provide_cluster_info);
  EXPECT_EQ(cfg->exec->interactive_mode, "Never");

  auto other = KubeconfigConfigFromFiles({path}, "d");
  ASSERT_TRUE(other) << other.error().Message();
  ASSERT_TRUE(other->exec);
  EXPECT_EQ(other->exec->command, "aws");  // a bare name stays for the PATH lookup
  EXPECT_EQ(other->exec->interactive_mode, "IfAvailable");  // the beta protocol's default
}

TEST(KubeconfigTest, BasicAuthAndInlineClientCertificate) {
  TempDir dir;
  auto path = dir.Write("config", R"(
current-context: c
clusters: [{name: k, cluster: {server: "https://k:443"}}]
contexts: [{name: c, context: {cluster: k, user: u}}]
users:
- name: u
  user:
    username: admin
    password: pa55
    client-certificate-data: )" + config_internal::EncodeBase64("CERT\n") +
                                      R"(
    client-key-data: )" + config_internal::EncodeBase64("KEY\n") +
                                      "\n");
  auto cfg = KubeconfigConfigFromFiles({path});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->username, "admin");
  EXPECT_EQ(cfg->password, "pa55");
  EXPECT_EQ(cfg->cert_data, "CERT\n");
  EXPECT_EQ(cfg->key_data, "KEY\n");
}

// Every faulty configuration names what is wrong and the file, and shows no secret of the file.
TEST(KubeconfigTest, FaultsAreNamedWithoutSecrets) {
  const std::string cluster = "clusters: [{name: k, cluster: {server: \"https://k\"}}]\n";
  const std::string secret_user = "users: [{name: u, user: {token: kc-secret-token}}]\n";
  struct Case {
    const char* name;
    std::string yaml;
    std::string override_context;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"override names no context",
       "current-context: c\n" + cluster + secret_user +
           "contexts: [{name: c, context: {cluster: k, user: u}}]\n",
       "nope", "context \"nope\" does not exist"},
      {"current context missing", "current-context: gone\n" + cluster + secret_user, "",
       "context \"gone\" does not exist"},
      {"user missing",
       "current-context: c\n" + cluster +
           "contexts: [{name: c, context: {cluster: k, user: ghost}}]\n",
       "", "auth info \"ghost\" does not exist"},
      {"cluster missing",
       "current-context: c\n" + secret_user +
           "contexts: [{name: c, context: {cluster: ghost, user: u}}]\n",
       "", "cluster \"ghost\" does not exist"},
      {"no context at all", cluster + secret_user, "",
       "invalid configuration: no configuration has been provided"},
      {"no server",
       "current-context: c\nclusters: [{name: k, cluster: {}}]\n" + secret_user +
           "contexts: [{name: c, context: {cluster: k, user: u}}]\n",
       "", "invalid configuration: no server found for cluster \"k\""},
      {"auth provider",
       "current-context: c\n" + cluster +
           "users: [{name: u, user: {auth-provider: {name: oidc, config: {id-token: "
           "kc-secret-id}}}}]\n"
           "contexts: [{name: c, context: {cluster: k, user: u}}]\n",
       "", "auth-provider \"oidc\" of user \"u\" is not supported"},
      {"impersonation",
       "current-context: c\n" + cluster +
           "users: [{name: u, user: {token: kc-secret-token, as: root}}]\n"
           "contexts: [{name: c, context: {cluster: k, user: u}}]\n",
       "", "impersonation (as, as-uid, as-groups, as-user-extra) of user \"u\" is not supported"},
      {"token and basic auth",
       "current-context: c\n" + cluster +
           "users: [{name: u, user: {token: kc-secret-token, username: x, password: "
           "kc-secret-pw}}]\n"
           "contexts: [{name: c, context: {cluster: k, user: u}}]\n",
       "",
       "more than one authentication method found for u; found [token basicAuth], only one is "
       "allowed"},
      {"certificate without key",
       "current-context: c\n" + cluster +
           "users: [{name: u, user: {client-certificate-data: Q0VSVA==}}]\n"
           "contexts: [{name: c, context: {cluster: k, user: u}}]\n",
       "", "client-key-data or client-key must be specified for u"},
      {"missing CA file",
       "current-context: c\n"
       "clusters: [{name: k, cluster: {server: \"https://k\", certificate-authority: "
       "ca/none.pem}}]\n" +
           secret_user + "contexts: [{name: c, context: {cluster: k, user: u}}]\n",
       "",
       "unable to read certificate-authority {dir}/ca/none.pem for k due to open "
       "{dir}/ca/none.pem: no such file or directory"},
      {"missing client key file",
       "current-context: c\n" + cluster +
           "users: [{name: u, user: {client-certificate-data: Q0VSVA==, client-key: k.pem}}]\n"
           "contexts: [{name: c, context: {cluster: k, user: u}}]\n",
       "", "unable to read client-key {dir}/k.pem for u due to open {dir}/k.pem"},
      {"insecure with a CA",
       "current-context: c\n"
       "clusters: [{name: k, cluster: {server: \"https://k\", insecure-skip-tls-verify: true, "
       "certificate-authority-data: Q0E=}}]\n" +
           secret_user + "contexts: [{name: c, context: {cluster: k, user: u}}]\n",
       "", "specifying a root certificates file with the insecure flag is not allowed"},
      {"proxy scheme",
       "current-context: c\n"
       "clusters: [{name: k, cluster: {server: \"https://k\", proxy-url: "
       "\"ftp://user:kc-secret-pw@proxy\"}}]\n" +
           secret_user + "contexts: [{name: c, context: {cluster: k, user: u}}]\n",
       "", "invalid 'proxy-url' for cluster \"k\": unsupported scheme \"ftp\""},
      {"stable exec without interactiveMode",
       "current-context: c\n" + cluster +
           "users: [{name: u, user: {exec: {apiVersion: client.authentication.k8s.io/v1, "
           "command: p}}}]\n"
           "contexts: [{name: c, context: {cluster: k, user: u}}]\n",
       "", "interactiveMode must be specified for u to use exec authentication plugin"},
      {"exec with an unknown protocol",
       "current-context: c\n" + cluster +
           "users: [{name: u, user: {exec: {apiVersion: client.authentication.k8s.io/v1alpha1, "
           "command: p, interactiveMode: Never}}}]\n"
           "contexts: [{name: c, context: {cluster: k, user: u}}]\n",
       "", "exec plugin of u: invalid apiVersion \"client.authentication.k8s.io/v1alpha1\""},
      {"exec without command",
       "current-context: c\n" + cluster +
           "users: [{name: u, user: {exec: {apiVersion: client.authentication.k8s.io/v1beta1}}}]\n"
           "contexts: [{name: c, context: {cluster: k, user: u}}]\n",
       "", "command must be specified for u to use exec authentication plugin"},
      {"bad base64",
       "current-context: c\n" + cluster +
           "users: [{name: u, user: {client-certificate-data: \"kc-secret-cert!\", "
           "client-key-data: Q0VSVA==}}]\n"
           "contexts: [{name: c, context: {cluster: k, user: u}}]\n",
       "",
       "error loading config file \"{file}\": users[0].user.client-certificate-data: "
       "illegal base64 data at input byte 2"},
      {"duplicate name",
       cluster + secret_user + "contexts: [{name: c, context: {}}, {name: c, context: {}}]\n", "",
       "error loading config file \"{file}\": duplicate name \"c\" in contexts"},
      {"wrong type", "clusters: [{name: k, cluster: {server: [a, b]}}]\n", "",
       "error loading config file \"{file}\": clusters[0].cluster.server: expected a string"},
      {"not YAML", "users: [{name: u, user: {token: kc-secret-token}\n", "",
       "error loading config file \"{file}\": yaml: line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto file = dir.Write("config", c.yaml);
    auto cfg = KubeconfigConfigFromFiles({file}, c.override_context);
    ASSERT_FALSE(cfg);
    std::string want = c.want;
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"{dir}", dir.Path()}, {"{file}", file}}) {
      for (auto at = want.find(from); at != std::string::npos; at = want.find(from)) {
        want.replace(at, from.size(), to);
      }
    }
    const std::string& msg = cfg.error().Message();
    EXPECT_THAT(msg, HasSubstr(want));
    EXPECT_THAT(msg, HasSubstr(file));
    EXPECT_THAT(msg, Not(HasSubstr("kc-secret")));
  }
}

TEST(KubeconfigTest, UnreadableFileFailsWhileMissingOnesAreSkipped) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a-directory");
  auto cfg = KubeconfigConfigFromFiles({dir / "a-directory"});
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "error loading config file \"" + (dir / "a-directory") +
                                       "\": read " + (dir / "a-directory") + ": is a directory");

  auto none = KubeconfigConfigFromFiles({dir / "missing-1", dir / "missing-2"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "load kubeconfig " + (dir / "missing-1") + ":" +
                                        (dir / "missing-2") +
                                        ": invalid configuration: no configuration has been "
                                        "provided");
}

TEST(KubeconfigTest, DefaultFileUnderHomeOrTheAccountsHome) {
  TempDir dir;
  ScopedEnv no_kubeconfig("KUBECONFIG", "");
  {
    ScopedEnv home("HOME", dir.Path());
    dir.Write(".kube/config",
              "current-context: c\n"
              "clusters: [{name: k, cluster: {server: \"https://home:1\"}}]\n"
              "contexts: [{name: c, context: {cluster: k}}]\n");
    auto cfg = KubeconfigConfig();
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->host, "https://home:1");
    EXPECT_EQ(cfg->origin, dir / ".kube/config");
  }
  passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string account_default = std::string(pw->pw_dir) + "/.kube/config";
  for (std::optional<std::string> home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env("HOME", home);
    auto path = DefaultKubeconfigPath();
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_EQ(*path, account_default);
  }
}

}  // namespace
}  // namespace kube
