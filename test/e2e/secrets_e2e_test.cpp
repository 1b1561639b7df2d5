// Credentials never leave the program: runs that authenticate in every supported way, succeed,
// fail and log errors, with every output searched for the token, the private key and the
// password. And the server's certificate is always checked unless the kubeconfig itself says
// otherwise: no environment variable or flag turns the check off.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test/e2e/e2e.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The log line every pod of these runs writes, as a record shows it.
constexpr const char* kLine = "\"msg\":\"a line\"";

std::string base64(std::string_view in) {
  static const char* const kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// The lines of a PEM block between its armour lines.
std::vector<std::string> pemBody(const std::string& pem) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < pem.size()) {
    size_t end = pem.find('\n', start);
    if (end == std::string::npos) end = pem.size();
    std::string line = pem.substr(start, end - start);
    if (!line.empty() && !line.starts_with("-----")) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A kubeconfig for the cluster with one user; `cluster_extra` replaces the CA line when given.
std::string kubeconfig(Cluster& c, const std::string& user_yaml,
                       const std::string& cluster_tls = {}) {
  std::string tls = cluster_tls.empty()
                        ? "    certificate-authority-data: " + base64(c.Sim().CaPem()) + "\n"
                        : cluster_tls;
  return "apiVersion: v1\nkind: Config\nclusters:\n- name: sim\n  cluster:\n    server: " +
         c.Sim().Server() + "\n" + tls + "users:\n- name: u\n  user:\n" + user_yaml +
         "contexts:\n- name: c\n  context:\n    cluster: sim\n    user: u\n"
         "current-context: c\n";
}

// Every file under `dir`, as text.
std::string filesUnder(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file()) all += it->path().string() + "\n" + ReadFile(it->path()) + "\n";
  }
  return all;
}

class SecretsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = Cluster::Start();
    ASSERT_TRUE(c_);
    ASSERT_TRUE(c_->Extension("ext", json::object(), 3));
    ASSERT_TRUE(c_->Pod("ext-1", "ext", {"main"}));
    ASSERT_TRUE(c_->Log("ext-1", "main", "a line\n"));
    dir_ = c_->Sim().Dir() + "/secrets";
    fs::create_directories(dir_ + "/home");
  }

  // Runs the program with this kubeconfig and an empty home; when `wait_for` is given it waits for
  // that text and ends the run with a terminal state. Answers everything the run left behind.
  std::string runWith(const std::string& config, const std::string& wait_for, int want_status,
                      std::vector<std::string> extra_env = {}) {
    const std::string path = dir_ + "/kubeconfig";
    writeFile(path, config);
    auto env = RunEnv(*c_, path);
    env.push_back("HOME=" + dir_ + "/home");
    for (auto& e : extra_env) env.push_back(std::move(e));
    auto run = Run::Start({"ext", "--process-timeout=20s"}, env);
    if (!run) return "";
    if (!wait_for.empty()) {
      if (!run->WaitOut(wait_for)) return run->Out() + run->Err();
      EXPECT_TRUE(c_->SetState("ext", 4));
    }
    EXPECT_EQ(run->Wait(), want_status) << run->Err();
    return run->Out() + "\n" + run->Err() + "\n" + filesUnder(dir_ + "/home");
  }

  static void expectNone(const std::string& output, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) {
      EXPECT_EQ(output.find(s), std::string::npos)
          << "secret " << s.substr(0, 12) << "... found in the output:\n"
          << output.substr(0, 3000);
    }
  }

  std::unique_ptr<Cluster> c_;
  std::string dir_;
};

// Bearer tokens, directly, from a file, or from a credential plugin; valid (the run goes to its
// end) or not (it fails at once), or allowed too little (it logs errors).
TEST_F(SecretsE2E, TokensNeverAppear) {
  const std::string bad = "bad-token-5f2d8c1e9a7b4c3d";
  const std::string limited = "limited-token-0a9b8c7d6e5f";
  auto r = c_->Sim().Control("POST", "/__sim/users",
                             json{{"name", "limited"},
                                  {"token", limited},
                                  {"rules", json::array({
                                                {{"verbs", {"get", "list", "watch"}},
                                                 {"resources", {"pods", "extensions"}},
                                                 {"groups", json::array()},
                                                 {"namespaces", json::array()}},
                                            })}}
                                 .dump());
  ASSERT_TRUE(r) << r.error().Message();
  const std::string good = c_->Sim().Token();
  writeFile(dir_ + "/token-file", bad);

  auto plugin = [&](const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    writeFile(path, "#!/bin/sh\ncat <<'EOF'\n" + body + "\nEOF\n", 0700);
    return "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: " + path +
           "\n      interactiveMode: Never\n";
  };
  auto credential = [](const std::string& token) {
    return json{{"apiVersion", "client.authentication.k8s.io/v1"},
                {"kind", "ExecCredential"},
                {"status", {{"token", token}}}}
        .dump();
  };
  struct Case {
    const char* name;
    std::string user;
    std::string wait_for;
    int status;
  };
  const std::string broken = credential(bad);
  const Case cases[] = {
      {"valid token", "    token: " + good + "\n", kLine, 0},
      {"unknown token", "    token: " + bad + "\n", "", 1},
      {"unknown token from a file", "    tokenFile: " + dir_ + "/token-file\n", "", 1},
      {"token allowed to read but not to stream logs", "    token: " + limited + "\n",
       "failed streaming logs for pod", 0},
      {"valid token from a plugin", plugin("good-plugin", credential(good)), kLine, 0},
      {"unknown token from a plugin", plugin("bad-plugin", credential(bad)), "", 1},
      // The plugin's answer breaks off inside the token.
      {"plugin answer cut inside the token",
       plugin("cut-plugin", broken.substr(0, broken.find(bad) + bad.size())), "", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string output = runWith(kubeconfig(*c_, tc.user), tc.wait_for, tc.status);
    expectNone(output, {good, bad, limited, bad.substr(0, 16)});
  }
}

// A client certificate's private key, and a basic-auth password, never appear.
TEST_F(SecretsE2E, KeysAndPasswordsNeverAppear) {
  const std::string cert = ReadFile(c_->Sim().ClientCertPath());
  const std::string key = ReadFile(c_->Sim().ClientKeyPath());
  ASSERT_FALSE(key.empty());
  std::vector<std::string> secrets = pemBody(key);
  secrets.push_back(base64(key));
  const std::string password = "pa55-word-7c1e0b";
  secrets.push_back(password);
  secrets.push_back(base64("someone:" + password));

  struct Case {
    const char* name;
    std::string user;
    std::string wait_for;
    int status;
  };
  const Case cases[] = {
      {"client certificate",
       "    client-certificate-data: " + base64(cert) + "\n    client-key-data: " + base64(key) +
           "\n",
       kLine, 0},
      {"client key without its certificate", "    client-key-data: " + base64(key) + "\n", "", 1},
      {"client certificate with a key in the wrong place",
       "    client-certificate-data: " + base64(key) + "\n    client-key-data: " + base64(cert) +
           "\n",
       "", 1},
      {"basic auth", "    username: someone\n    password: " + password + "\n", "", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    expectNone(runWith(kubeconfig(*c_, tc.user), tc.wait_for, tc.status), secrets);
  }
}

// A server whose certificate the kubeconfig's CA did not sign is refused, whatever the
// environment or the command line say; only the kubeconfig's insecure-skip-tls-verify accepts it.
TEST_F(SecretsE2E, OnlyTheKubeconfigTurnsOffCertificateChecks) {
  const std::string token_user = "    token: " + c_->Sim().Token() + "\n";
  // The CA that signs client certificates: a real CA, but not the server's.
  const std::string wrong_ca = "    certificate-authority-data: " +
                               base64(ReadFile(c_->Sim().Dir() + "/client-ca.crt")) + "\n";
  const std::string server_ca = c_->Sim().Dir() + "/ca.crt";
  const std::vector<std::string> trust_env = {
      "SSL_CERT_FILE=" + server_ca,      "CURL_CA_BUNDLE=" + server_ca,
      "SSL_CERT_DIR=" + c_->Sim().Dir(), "CURL_SSL_NO_VERIFY=1",
      "INSECURE_SKIP_TLS_VERIFY=true",   "KUBE_INSECURE_SKIP_TLS_VERIFY=true",
      "GODEBUG=x509ignoreCN=0",          "KUBERNETES_INSECURE=true",
  };
  {
    SCOPED_TRACE("wrong CA, trust offered by the environment");
    std::string output = runWith(kubeconfig(*c_, token_user, wrong_ca), "", 1, trust_env);
    EXPECT_NE(output.find("unable to set up object client"), std::string::npos) << output;
    EXPECT_EQ(output.find("\"msg\":\"a line\""), std::string::npos);
    EXPECT_TRUE(c_->Requests("").empty()) << "a request got through an unchecked connection";
  }
  {
    SCOPED_TRACE("no CA at all: the system's roots do not know the server");
    std::string output = runWith(kubeconfig(*c_, token_user, "\n"), "", 1);
    EXPECT_NE(output.find("unable to set up object client"), std::string::npos) << output;
    EXPECT_TRUE(c_->Requests("").empty());
  }
  for (const char* flag : {"--insecure-skip-tls-verify", "--insecure-skip-tls-verify=true",
                           "--insecure", "--kubeconfig=/dev/null"}) {
    SCOPED_TRACE(flag);
    writeFile(dir_ + "/kubeconfig", kubeconfig(*c_, token_user, wrong_ca));
    auto run = Run::Start({"ext", flag}, RunEnv(*c_, dir_ + "/kubeconfig"));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->Wait(), 1);
    // The usage text comes first; the program's own line is the last.
    EXPECT_NE(run->Err().find("\nfailed to parse flags unknown flag: "), std::string::npos)
        << run->Err();
  }
  {
    SCOPED_TRACE("the kubeconfig says so");
    std::string output = runWith(
        kubeconfig(*c_, token_user, "    insecure-skip-tls-verify: true\n"), kLine, 0);
    EXPECT_NE(output.find("\"msg\":\"a line\""), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace e2e
