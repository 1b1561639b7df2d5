// The built program's command line: exit status, standard error and standard output.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/logs-collector/collector/config.h"
#include "test/process/subprocess.h"

namespace {

using namespace std::chrono_literals;

// A run that could not be started comes back as this default; -1 is no real exit status, so the
// callers' comparison with 1 fails too.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Naming unset_env at a call replaces the default list instead of adding to it, so a caller that
// wants POD_NAMESPACE cleared as well has to list it again.
Outcome runBinary(std::vector<std::string> args, std::vector<std::string> set_env = {},
                  std::vector<std::string> unset_env = {"POD_NAMESPACE"}) {
  const char* dir = std::getenv("LC_BINARY_DIR");
  EXPECT_NE(dir, nullptr);
  args.insert(args.begin(), std::string(dir) + "/cmd/logs-collector/logs-collector");
  auto p = testing_support::Subprocess::Start(
      {.argv = args, .set_env = set_env, .unset_env = unset_env});
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns an Outcome.
  EXPECT_TRUE(p) << p.error().Message();
  if (!p) return {};
  // A guard against a hang only.
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), 60s);
  auto status = (*p)->Wait(ctx);
  EXPECT_TRUE(status) << status.error().Message();
  return {status.value_or(-1), (*p)->Stdout(), (*p)->Stderr()};
}

// Built from the same configuration class as the program's flags, so a new flag or a changed
// default needs no edit to the expected text.
std::string usage() {
  collector::LogsCollectorConfig c;
  return c.Flags()->Usage();
}

TEST(Cli, MissingExtensionNameFails) {
  // No argument at all and an empty first argument must both count as a missing name.
  for (const auto& args : {std::vector<std::string>{}, {""}}) {
    auto r = runBinary(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "failed to parse flags extension name not passed in argument\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(Cli, ParseFailuresWriteTheLineTheUsageAndTheFatalLine) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"my-ext", "--bogus"}, "unknown flag: --bogus"},
      {{"my-ext", "-v"}, "unknown shorthand flag: 'v' in -v"},
      {{"my-ext", "--log-format=xml"},
       R"(invalid argument "xml" for "--log-format" flag: must be "json" or "text")"},
      {{"my-ext", "--log-tail-lines=abc"},
       R"(invalid argument "abc" for "--log-tail-lines" flag: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"my-ext", "--process-timeout"}, "flag needs an argument: --process-timeout"},
  };
  for (const auto& c : cases) {
    auto r = runBinary(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    // The parse error appears twice, around the usage: for --bogus, "unknown flag: --bogus", the
    // usage, then "failed to parse flags unknown flag: --bogus".
    EXPECT_EQ(r.err, c.err + "\n" + usage() + "failed to parse flags " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(Cli, HelpWritesTheUsageAndFails) {
  for (const char* help : {"--help", "-h"}) {
    auto r = runBinary({"my-ext", help});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, usage() + "failed to parse flags help requested\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(Cli, NamespaceMustBeKnown) {
  // A mounted namespace file would supply the namespace, and the failure expected below could not
  // occur.
  if (std::filesystem::exists("/var/run/secrets/kubernetes.io/serviceaccount/namespace")) {
    GTEST_SKIP() << "running inside a pod";
  }
  for (auto set_env : {std::vector<std::string>{}, {"POD_NAMESPACE="}}) {
    auto r = runBinary({"my-ext"}, set_env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "failed to get pod namespace not running in-cluster, please set environment "
              "variable 'POD_NAMESPACE': stat "
              "/var/run/secrets/kubernetes.io/serviceaccount/namespace: no such file or "
              "directory\n");
    EXPECT_EQ(r.out, "");  // nothing is logged before the namespace is known
  }
}

// Without a cluster to talk to, a run stops at the client configuration: its records on standard
// output, the fatal line on standard error.
TEST(Cli, StartUpWithoutAClusterConfigurationFails) {
  // The last list takes the place of the default one, so POD_NAMESPACE stays set. The other
  // settings keep a developer's own kubeconfig and an in-cluster environment from supplying a
  // configuration.
  auto r = runBinary(
      {"my-ext", "--log-format=json"},
      {"POD_NAMESPACE=team-a", "KUBECONFIG=/nonexistent/kubeconfig", "HOME=/nonexistent"},
      {"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("failed to get rest config ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  bool saw_setup = false;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    // With exceptions off, a bad line gives a discarded value, and the assertion can print the
    // whole output.
    auto record = nlohmann::json::parse(r.out.substr(start, end - start), nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << r.out;
    if (record["msg"] == "setting up rest config") saw_setup = true;
    // A last line without a newline ends the loop here. For "a\nb" start goes 0, 2, 3; adding 1 to
    // npos would wrap to 0 and scan forever.
    start = end == std::string::npos ? r.out.size() : end + 1;
  }
  EXPECT_TRUE(saw_setup) << r.out;
}

}  // namespace
