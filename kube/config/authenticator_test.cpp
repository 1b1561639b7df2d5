/*
 * Exercises NewAuthenticator through its results: credentials, error texts, the number of plugin
 * runs and the log. Plugins are real shell scripts in a temporary directory, which append to a
 * count file at each start, so a test can tell a cached answer from a new run. Time is set by hand
 * through the clock hooks in AuthenticatorOptions. Where threads matter, named pipes and the
 * on_join_run hook put them in a known state before the test goes on, so the order of events does
 * not rest on sleeps.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kube/config/exec_credential.h"
#include "kube/config/klog.h"
#include "kube/config/rest_config.h"
#include "kube/config/test_util.h"

namespace kube {
namespace {

using std::chrono::system_clock;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

constexpr auto kGuard = std::chrono::seconds(60);  // only against a hang

// A wall clock the test moves by hand.
class FakeClock {
 public:
  explicit FakeClock(system_clock::time_point t) : t_(t) {}
  void Set(system_clock::time_point t) { t_ = t; }
  std::function<system_clock::time_point()> Fn() {
    // The function keeps a pointer to this clock, so the clock must outlive the authenticator that
    // holds it. Tests declare the fixture before the authenticator for that reason.
    return [this] { return t_.load(); };
  }

 private:
  // Atomic, because a thread inside Current() may read the time while the test thread sets it.
  std::atomic<system_clock::time_point> t_;
};

system_clock::time_point at(const char* rfc3339) { return ParseRfc3339(rfc3339).value(); }

// A file that cannot be opened gives an empty string, so countLines() yields 0 for a plugin that
// has not run yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int countLines(const std::string& path) {
  std::string s = readFile(path);
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// A named pipe through which a plugin reports that it runs, or waits for the test's go-ahead.
class Fifo {
 public:
  // The pipe must exist before the plugin starts: with no pipe there, the script's ">" redirection
  // would create a regular file and go on without waiting.
  explicit Fifo(std::string path) : path_(std::move(path)) { ::mkfifo(path_.c_str(), 0600); }
  const std::string& Path() const { return path_; }

  // One line a writer sends, or nothing when none comes within the guard time.
  std::optional<std::string> ReadLine() {
    // Without O_NONBLOCK, open would wait for a writer with no time limit and the guard below
    // could not apply. Having the read end open is also what lets the plugin's own blocking open
    // for writing proceed.
    int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      // On a timeout or an interrupted poll, the loop works out the remaining time again, so
      // retries share one deadline instead of each getting the full guard time.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) line.append(buf, static_cast<size_t>(n));
      // End of file: the writer has closed the pipe. If no newline came before that, the partial
      // line is dropped and the result is nothing.
      if (n == 0) break;
    }
    ::close(fd);
    auto nl = line.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    return line.substr(0, nl);
  }

  // Blocks until a reader opens the pipe (the plugin is about to).
  void WriteLine(const std::string& line) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    // A gtest ASSERT returns only from the function it stands in, which must return void. A
    // failure here marks the test as failed, but the calling test still runs on.
    ASSERT_GE(fd, 0);
    std::string data = line + "\n";
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }

 private:
  std::string path_;
};

// Waits until process `pid` (not necessarily our child) has ended.
bool waitGone(pid_t pid) {
  // waitpid works only for our own children, and a plugin's background process is a grandchild. A
  // pidfd can be polled for a process of any parentage.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means that the process has already ended and been reaped, which is success. Any other
  // error counts as not gone.
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count()));
  ::close(fd);
  // A pidfd becomes readable when its process ends; 0 from poll means that the guard time ran out
  // first.
  return n == 1;
}

// Common start of every plugin script: counts its runs in $DIR/count, $n is this run's number.
constexpr char kPrelude[] = "#!/bin/sh\necho run >> \"$DIR/count\"\nn=$(wc -l < \"$DIR/count\")\n";

struct PluginFixture {
  TempDir dir;
  RestConfig config;
  // One second before the expiry used in TokenCachedUntilExpiryOrRefusal, so a token with that
  // expiry starts out valid.
  FakeClock clock{at("2029-12-31T23:59:59Z")};

  PluginFixture(const std::string& body, const std::string& api = std::string(kExecApiV1)) {
    std::string path = dir.Write("bin/plugin", kPrelude + body, /*executable=*/true);
    config.host = "https://k.example:6443";
    config.ca_data = "CA PEM";
    ExecConfig exec;
    exec.api_version = api;
    exec.command = path;
    // The script finds its files through $DIR and answers with the version in $API, which matches
    // the configured one unless the script prints another on purpose.
    exec.env = {{"DIR", dir.Path()}, {"API", api}};
    // "Always" would make the authenticator refuse before it starts the script.
    exec.interactive_mode = "IfAvailable";
    config.exec = exec;
  }

  std::shared_ptr<Authenticator> New(AuthenticatorOptions options = {}) {
    // Replaces any wall clock the caller put into the options; the other options pass through
    // unchanged. Each call builds a separate authenticator with an empty cache, but all of them
    // share this fixture's run count.
    options.now = clock.Fn();
    return NewAuthenticator(config, std::move(options));
  }
  int Runs() { return countLines(dir / "count"); }
};

// A shell line printing an ExecCredential of $API whose token is the shell word `token_expr`.
std::string tokenCredential(const std::string& token_expr, const std::string& expiry) {
  // The two %s are filled by the shell's printf when the plugin runs, with $API and then the
  // token, so "tok-$n" gives "tok-2" on the second run. The expiry becomes part of the printf
  // format itself and must not contain a percent sign.
  std::string status = "\"token\":\"%s\"";
  if (!expiry.empty()) status += ",\"expirationTimestamp\":\"" + expiry + "\"";
  return "printf '{\"apiVersion\":\"%s\",\"kind\":\"ExecCredential\",\"status\":{" + status +
         "}}' \"$API\" \"" + token_expr + "\"\n";
}

class ExecPluginTest : public ::testing::TestWithParam<std::string> {};

// The script records the exec info and whether standard input is a terminal. Its cat returns only
// at end of input, so a standard input left open would stall the plugin.
TEST_P(ExecPluginTest, TokenCachedUntilExpiryOrRefusal) {
  PluginFixture f(
      "printf '%s' \"$KUBERNETES_EXEC_INFO\" > \"$DIR/info\"\n"
      "if [ -t 0 ]; then echo tty; else echo no-tty; fi > \"$DIR/stdin\"\n"
      "cat > /dev/null\n" +
          tokenCredential("tok-$1-$n", "2030-01-01T00:00:00Z"),
      GetParam());
  // Arguments and cluster info must be set before New(), because the authenticator copies the exec
  // settings and builds the info JSON in its constructor. The argument arrives as $1, hence
  // "tok-first-arg-1" for run 1.
  f.config.exec->args = {"first-arg"};
  f.config.exec->provide_cluster_info = true;
  auto auth = f.New();
  auto ctx = support::Context::Background();

  auto first = auth->Current(ctx);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->bearer_token, "tok-first-arg-1");
  EXPECT_EQ(auth->Current(ctx)->bearer_token, "tok-first-arg-1");
  EXPECT_EQ(f.Runs(), 1);

  auto info = nlohmann::json::parse(readFile(f.dir / "info"));
  EXPECT_EQ(info["apiVersion"], GetParam());
  EXPECT_EQ(info["kind"], "ExecCredential");
  EXPECT_EQ(info["spec"]["interactive"], false);
  EXPECT_EQ(info["spec"]["cluster"]["server"], "https://k.example:6443");
  EXPECT_EQ(readFile(f.dir / "stdin"), "no-tty\n");

  // Exactly the expiry time: the check is now >= expiry, so a token is already expired at that
  // instant.
  f.clock.Set(at("2030-01-01T00:00:00Z"));  // expired
  EXPECT_EQ(auth->Current(ctx)->bearer_token, "tok-first-arg-2");
  // Run 2 returned the same expiry as run 1. With the clock left there, each further call would
  // run the plugin again and hide what the refusals below do.
  f.clock.Set(at("2029-06-01T00:00:00Z"));

  // A refusal of a token already replaced changes nothing; a refusal of the current one does.
  auth->Unauthorized(*first);
  EXPECT_EQ(auth->Current(ctx)->bearer_token, "tok-first-arg-2");
  // A refusal is matched on token and certificate data together; both certificates are empty here,
  // so the token decides.
  Credentials current;
  current.bearer_token = "tok-first-arg-2";
  auth->Unauthorized(current);
  EXPECT_EQ(auth->Current(ctx)->bearer_token, "tok-first-arg-3");
  EXPECT_EQ(f.Runs(), 3);
}

TEST_P(ExecPluginTest, CertificatePairWithoutExpiryIsKept) {
  PluginFixture f(
      "printf '{\"apiVersion\":\"%s\",\"kind\":\"ExecCredential\",\"status\":"
      "{\"clientCertificateData\":\"CERT-%s\",\"clientKeyData\":\"KEY\"}}' \"$API\" \"$n\"\n",
      GetParam());
  auto auth = f.New();
  auto creds = auth->Current(support::Context::Background());
  ASSERT_TRUE(creds) << creds.error().Message();
  EXPECT_EQ(creds->cert_data, "CERT-1");
  EXPECT_EQ(creds->key_data, "KEY");
  // An answer without an expiry stays valid at any clock reading, until it is refused. The run
  // number inside the certificate would show a second run as CERT-2.
  f.clock.Set(at("2999-01-01T00:00:00Z"));
  EXPECT_EQ(auth->Current(support::Context::Background())->cert_data, "CERT-1");
  EXPECT_EQ(f.Runs(), 1);
}

INSTANTIATE_TEST_SUITE_P(Versions, ExecPluginTest,
                         ::testing::Values(std::string(kExecApiV1), std::string(kExecApiV1beta1)));

// Failures name the plugin and what went wrong, and never carry a token.
TEST(ExecPluginFailureTest, FailuresNamedWithoutTokens) {
  // The run number picks the case. Run 1 hands out the token that later error texts must hide;
  // runs 2 to 6 each fail in a different way, in the order of the expected messages below.
  PluginFixture f(
      "case $n in\n"
      "1) " +
      tokenCredential("s3cret-first", "") +
      ";;\n"
      "2) echo 'partial output s3cret-first' ; echo 'could not refresh s3cret-first' >&2; "
      "exit 3;;\n"
      "3) printf '{\"apiVersion\":\"client.authentication.k8s.io/v1beta1\",\"kind\":"
      "\"ExecCredential\",\"status\":{\"token\":\"s3cret-other\"}}';;\n"
      "4) printf '{\"apiVersion\":\"%s\",\"kind\":\"Config\",\"status\":{\"token\":"
      "\"s3cret-other\"}}' \"$API\";;\n"
      "5) echo 'not json s3cret-other';;\n"
      "6) kill -9 $$;;\n"
      "esac\n");
  auto auth = f.New();
  auto ctx = support::Context::Background();
  auto first = auth->Current(ctx);
  ASSERT_TRUE(first) << first.error().Message();
  const std::string plugin = f.config.exec->command;
  const std::vector<std::string> want = {
      "getting credentials: exec: executable " + plugin +
          " failed with exit code 3, stderr: could not refresh [redacted]",
      "getting credentials: exec plugin is configured to use API version "
      "client.authentication.k8s.io/v1, plugin returned version "
      "\"client.authentication.k8s.io/v1beta1\"",
      "getting credentials: decoding stdout: unexpected kind \"Config\", expected "
      "\"ExecCredential\"",
      "getting credentials: decoding stdout: invalid JSON at byte",
      "getting credentials: exec: executable " + plugin + " was killed by signal 9",
  };
  for (const auto& w : want) {
    // Only the first pass has anything to drop. Failed runs leave the cache empty, and a stored
    // error is returned only to callers that waited for that run, so each later Current() starts
    // the next run by itself.
    auth->Unauthorized(*first);
    auto r = auth->Current(ctx);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(w));
    // Redaction in standard error covers the last token handed out, s3cret-first. The s3cret-other
    // values appear only on standard output, so this also checks that parse errors do not quote
    // it.
    EXPECT_THAT(r.error().Message(), Not(HasSubstr("s3cret")));
  }
}

TEST(ExecPluginFailureTest, MissingPluginAndInteractiveOnly) {
  RestConfig config;
  config.host = "https://k";
  config.exec.emplace();
  config.exec->api_version = std::string(kExecApiV1);
  config.exec->command = "/nonexistent/kube-plugin";
  config.exec->install_hint = "Install it with:\n  apt-get install kube-plugin\n";
  config.exec->interactive_mode = "Never";
  auto r = NewAuthenticator(config)->Current(support::Context::Background());
  ASSERT_FALSE(r);
  // The newline in the hint becomes a space and joins the two spaces of indentation, which makes
  // three after "with:". The final newline is trimmed.
  EXPECT_EQ(r.error().Message(),
            "getting credentials: exec: executable /nonexistent/kube-plugin not found; install "
            "hint: Install it with:   apt-get install kube-plugin");

  // The mode is checked before the command is started, so the missing executable is not what gets
  // reported.
  config.exec->interactive_mode = "Always";
  r = NewAuthenticator(config)->Current(support::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "getting credentials: exec plugin cannot support interactive mode: standard input is "
            "not a terminal");
}

TEST(ExecPluginFailureTest, TooMuchOutputAndTimeOut) {
  // Both authenticators below count in the same directory: the first gets run 1, which writes 3000
  // bytes against a limit of 2048, and the second gets run 2, which sleeps past its time limit.
  PluginFixture f("case $n in\n1) head -c 3000 /dev/zero;;\n*) exec sleep 1000;;\nesac\n");
  AuthenticatorOptions big_output;
  big_output.exec_max_output = 2048;
  auto r = f.New(big_output)->Current(support::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("exec: executable " + f.config.exec->command +
                                             " wrote more than 2048 bytes to standard output"));
  AuthenticatorOptions short_time;
  short_time.exec_timeout = std::chrono::milliseconds(300);
  r = f.New(short_time)->Current(support::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("exec: executable " + f.config.exec->command +
                                             " did not finish within 0.3s"));
}

// A plugin that hangs ends with the caller's context, and takes its own children with it.
TEST(ExecPluginFailureTest, HangingPluginKilledWhenTheContextEnds) {
  // Reports the shell's process id and that of its background child, then blocks opening the gate,
  // which this test never writes to.
  PluginFixture f("sleep 1000 &\necho \"$$ $!\" > \"$DIR/started\"\nread go < \"$DIR/gate\"\n");
  Fifo started(f.dir / "started");
  Fifo gate(f.dir / "gate");
  auto auth = f.New();
  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  std::optional<support::Result<Credentials>> result;
  std::jthread caller([&, ctx = ctx] { result = auth->Current(ctx); });
  // Cancelling before this line arrives could end Current() before it had started a plugin, and
  // there would be nothing to kill.
  auto pids = started.ReadLine();
  ASSERT_TRUE(pids);
  cancel();
  caller.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(support::Canceled()));
  EXPECT_EQ(result->error().Message(), "getting credentials: exec: executable " +
                                           f.config.exec->command + ": context canceled");
  pid_t shell = 0, sleeper = 0;
  std::istringstream(*pids) >> shell >> sleeper;
  EXPECT_TRUE(waitGone(shell));
  EXPECT_TRUE(waitGone(sleeper));
}

TEST(ExecPluginSharingTest, ConcurrentCallersShareOneRun) {
  PluginFixture f("echo \"$$\" > \"$DIR/started\"\nread go < \"$DIR/gate\"\n" +
                  tokenCredential("shared-$n", ""));
  Fifo started(f.dir / "started");
  Fifo gate(f.dir / "gate");
  std::mutex mu;
  std::condition_variable cv;
  int joined = 0;
  AuthenticatorOptions options;
  // Called without the authenticator's lock, after the caller has noted which run it waits for. A
  // run that finishes in the meantime is therefore not missed.
  options.on_join_run = [&] {
    std::lock_guard lock(mu);
    ++joined;
    cv.notify_all();
  };
  auto auth = f.New(options);
  constexpr int kCallers = 4;
  // Sized up front, with one slot for each thread, so the threads write without a lock and no
  // element moves.
  std::vector<std::optional<support::Result<Credentials>>> results(kCallers);
  {
    // The inner block joins the callers: jthread destructors wait at its end, before the results
    // are read.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] { results[i] = auth->Current(support::Context::Background()); });
    }
    ASSERT_TRUE(started.ReadLine());
    {
      std::unique_lock lock(mu);
      // One caller is running the plugin and the other three must have joined it before the gate
      // opens. Otherwise a late caller could be served from the cache, and the test would pass
      // without any sharing.
      ASSERT_TRUE(cv.wait_for(lock, kGuard, [&] { return joined == kCallers - 1; }));
    }
    gate.WriteLine("go");
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r && *r) << (r ? r->error().Message() : "no result");
    EXPECT_EQ((*r)->bearer_token, "shared-1");
  }
  EXPECT_EQ(f.Runs(), 1);
}

// When the caller whose run the others wait for gives up, one of the others runs the plugin.
TEST(ExecPluginSharingTest, WaiterTakesOverWhenTheRunnerGivesUp) {
  PluginFixture f("echo \"$$\" > \"$DIR/started\"\nread go < \"$DIR/gate\"\n" +
                  tokenCredential("tok-$n", ""));
  Fifo started(f.dir / "started");
  Fifo gate(f.dir / "gate");
  std::mutex mu;
  std::condition_variable cv;
  int joined = 0;
  AuthenticatorOptions options;
  options.on_join_run = [&] {
    std::lock_guard lock(mu);
    ++joined;
    cv.notify_all();
  };
  auto auth = f.New(options);
  auto [runner_ctx, cancel_runner] = support::WithCancel(support::Context::Background());
  std::optional<support::Result<Credentials>> runner_result, waiter_result;
  std::jthread runner([&, ctx = runner_ctx] { runner_result = auth->Current(ctx); });
  // Makes sure that this thread owns run 1 before the waiter starts; otherwise the roles could be
  // swapped.
  ASSERT_TRUE(started.ReadLine());
  std::jthread waiter([&] { waiter_result = auth->Current(support::Context::Background()); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kGuard, [&] { return joined == 1; }));
  }
  // The failed run is marked as given up by its runner, so the waiter does not take over that
  // error. It loops, finds no run under way and starts run 2 under its own context.
  cancel_runner();
  runner.join();
  ASSERT_TRUE(started.ReadLine());  // the waiter's own run
  gate.WriteLine("go");
  waiter.join();
  ASSERT_TRUE(runner_result && !*runner_result);
  EXPECT_TRUE(runner_result->error().Is(support::Canceled()));
  ASSERT_TRUE(waiter_result && *waiter_result)
      << (waiter_result ? waiter_result->error().Message() : "no result");
  // The cancelled run had already added its line to the count, so the waiter's run is number 2.
  EXPECT_EQ((*waiter_result)->bearer_token, "tok-2");
}

TEST(TokenFileTest, ReReadAfterRefusalAndEveryPeriod) {
  TempDir dir;
  auto path = dir.Write("token", "one\n");
  RestConfig config;
  // Not served in this test: nothing has been read from the file yet, so the first Current() reads
  // it and "one" replaces this value.
  config.bearer_token = "from-load";
  config.bearer_token_file = path;
  std::atomic<support::Clock::time_point> now{support::Clock::time_point{}};
  AuthenticatorOptions options;
  options.monotonic_now = [&] { return now.load(); };
  auto auth = NewAuthenticator(config, options);
  auto ctx = support::Context::Background();
  std::vector<std::string> log;
  // The callback refers to the local log, so it must be replaced before the test returns.
  SetLogOutput([&](std::string_view line) { log.emplace_back(line); });

  EXPECT_EQ(auth->Current(ctx)->bearer_token, "one");
  dir.Write("token", "two");
  EXPECT_EQ(auth->Current(ctx)->bearer_token, "one");  // within the period
  Credentials old;
  old.bearer_token = "stale";
  auth->Unauthorized(old);
  EXPECT_EQ(auth->Current(ctx)->bearer_token, "one");  // a refusal of another token
  old.bearer_token = "one";
  auth->Unauthorized(old);
  // The refusal clears the time of the last read, which forces a new read although the clock has
  // not moved. The period now counts from this read.
  EXPECT_EQ(auth->Current(ctx)->bearer_token, "two");

  dir.Write("token", "three");
  // 59 seconds after the last read is still within the default period; one second more reaches it,
  // and the file is read again.
  now = now.load() + std::chrono::seconds(59);
  EXPECT_EQ(auth->Current(ctx)->bearer_token, "two");
  now = now.load() + std::chrono::seconds(1);
  EXPECT_EQ(auth->Current(ctx)->bearer_token, "three");

  // An unreadable file keeps the last good token, and says why without showing it.
  std::filesystem::remove(path);
  now = now.load() + std::chrono::minutes(1);
  EXPECT_EQ(auth->Current(ctx)->bearer_token, "three");
  SetLogOutput({});
  // Just one line: the reads before the removal succeeded and logged nothing.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "Unable to rotate token: open " + path + ": no such file or directory");
}

TEST(TokenFileTest, NoTokenYet) {
  TempDir dir;
  // Whitespace is trimmed before the check, so this file counts as empty. With no configured token
  // to fall back on, the read error goes to the caller instead of the log.
  auto path = dir.Write("token", " \n");
  RestConfig config;
  config.bearer_token_file = path;
  auto auth = NewAuthenticator(config);
  auto r = auth->Current(support::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read empty token from file \"" + path + "\"");
  dir.Write("token", "now-there");  // read again at once while there is no token at all
  EXPECT_EQ(auth->Current(support::Context::Background())->bearer_token, "now-there");
}

TEST(StaticCredentialsTest, ConfiguredValuesWinOverAPlugin) {
  RestConfig config;
  config.exec.emplace();
  // Running this plugin would fail, so a successful result shows that it was not used.
  config.exec->command = "/nonexistent/plugin";
  config.exec->api_version = std::string(kExecApiV1);
  config.bearer_token = "static";
  auto creds = NewAuthenticator(config)->Current(support::Context::Background());
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->bearer_token, "static");

  // The user name and password must also be enough, without a token, to keep the plugin out.
  config.bearer_token.clear();
  config.username = "admin";
  config.password = "pw";
  creds = NewAuthenticator(config)->Current(support::Context::Background());
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->username, "admin");
  EXPECT_EQ(creds->password, "pw");

  // With no source at all the result is empty credentials, not an error.
  config.username.clear();
  config.password.clear();
  config.exec.reset();
  creds = NewAuthenticator(config)->Current(support::Context::Background());
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->bearer_token, "");
}

}  // namespace
}  // namespace kube
