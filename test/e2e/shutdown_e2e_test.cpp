// The end of a run when standard output stalls: a reader that stops reading must neither stop the
// status polls nor keep the process alive past a few seconds after the run's end (a terminal
// state, the time-out, a termination signal); and a failure's explanation from the client
// facility reaches the output before the fatal line, on every run.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/process.h"
#include "test/e2e/e2e.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kExtensionGet = "/extensions/ext";
// How long the program may take to end once its run is over with nobody reading its output: the
// few seconds it gives the reader (3 s), and room for a loaded machine.
constexpr auto kEndBound = 8s;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A run whose standard output nobody reads any more: the pipe, the line writers and the stream
// buffers are full, and the log stream is held back (the generator feeding it has stopped).
struct Stalled {
  std::unique_ptr<Cluster> cluster;
  std::unique_ptr<RawRun> run;
  std::string err_path;
  std::string out;  // what was read before the reader stopped
  Clock::time_point monitor_started;
};

void stall(Stalled& s, const std::vector<std::string>& args) {
  kubesim::Options options;
  // Over HTTP/2 libcurl keeps taking a paused stream's data up to a 32 MiB window; over HTTP/1.1
  // the stream stops within a few MiB.
  options.http1_only = true;
  options.extra_flags = {"--log-history-bytes=1048576"};
  s.cluster = Cluster::Start(options);
  ASSERT_TRUE(s.cluster);
  ASSERT_TRUE(s.cluster->Extension("ext", {{"observability-deps", "dep"}}, 3));
  ASSERT_TRUE(s.cluster->Pod("ext-1", "ext", {"main", "side"}));
  s.err_path = s.cluster->Sim().Dir() + "/collector.err";
  s.run = RawRun::Start(args, RunEnv(*s.cluster), s.err_path);
  ASSERT_TRUE(s.run);
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), 60s);
  while (s.out.find("starting to monitor extension status") == std::string::npos) {
    std::string got = s.run->Read(ctx, 65536);
    ASSERT_FALSE(got.empty()) << "output ended: " << s.out << ReadFile(s.err_path);
    s.out += got;
  }
  s.monitor_started = Clock::now();
  ASSERT_TRUE(s.cluster->WaitLogStreams(2));
  std::string gen = s.cluster->Generator({{"namespace", kNs},
                                          {"pod", "ext-1"},
                                          {"container", "main"},
                                          {"rate", 0},
                                          {"lineSize", 200}});
  ASSERT_FALSE(gen.empty());
  long written = -1;
  int unchanged = 0;
  while (unchanged < 5) {
    ASSERT_FALSE(ctx.WaitFor(200ms)) << "the generator never came to a stop";
    json state = s.cluster->GeneratorState(gen);
    ASSERT_TRUE(state.is_object());
    long now = state.value("written", 0L);
    unchanged = now == written ? unchanged + 1 : 0;
    written = now;
  }
  ASSERT_GT(written, 0);
}

// The monitor goes on reading the extension at its interval (100 ms) while nothing is written.
void expectPolls(Cluster& c) {
  const size_t before = c.Requests(kExtensionGet).size();
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), 30s);
  while (c.Requests(kExtensionGet).size() < before + 5 && !ctx.WaitFor(50ms)) {
  }
  EXPECT_GE(c.Requests(kExtensionGet).size(), before + 5)
      << "the status monitor stopped polling while the output was stalled";
}

enum class End { kTerminalReaderResumes, kTerminalNoReader, kTimeout, kSignal };

struct EndCase {
  const char* name;
  End end;
  int want_status;
  // The fatal line, if any.
  const char* want_err;
};

// However the run ends, a stalled reader holds it for a few seconds at most; a reader that
// resumes in time still gets every record, the end's own among them.
TEST(ShutdownWithStalledOutput, RunEndsWithinAFewSeconds) {
  constexpr int kTimeoutSecs = 25;
  const EndCase cases[] = {
      {"terminal state, the reader resumes", End::kTerminalReaderResumes, 0, ""},
      {"terminal state, nobody reads", End::kTerminalNoReader, 0, ""},
      {"process time-out", End::kTimeout, 1,
       "\nprocess exited:  stopping monitoring extension state, err: timeout\n"},
      // The monitor's cancellation text, or, when the signal came during a read, its text for
      // failed reads.
      {"termination signal", End::kSignal, 1,
       "\nprocess exited:  stopping monitoring extension state, err: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stalled s;
    std::vector<std::string> args = {"ext"};
    if (c.end == End::kTimeout) {
      args.push_back("--process-timeout=" + std::to_string(kTimeoutSecs) + "s");
    }
    stall(s, args);
    if (HasFatalFailure()) return;
    expectPolls(*s.cluster);

    Clock::time_point cause;
    switch (c.end) {
      case End::kTerminalReaderResumes:
      case End::kTerminalNoReader:
        ASSERT_TRUE(s.cluster->SetState("ext", 4));
        cause = Clock::now();
        break;
      case End::kTimeout:
        cause = s.monitor_started + std::chrono::seconds(kTimeoutSecs);
        ASSERT_LT(Clock::now(), cause) << "the output took too long to stall for this case";
        break;
      case End::kSignal:
        ASSERT_EQ(::kill(s.run->Pid(), SIGTERM), 0);
        cause = Clock::now();
        break;
    }
    auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), 120s);
    if (c.end == End::kTerminalReaderResumes) {
      for (;;) {
        std::string got = s.run->Read(ctx, 1 << 20);
        if (got.empty()) break;
        s.out += got;
      }
    }
    auto status = s.run->Wait(ctx);
    auto took = Clock::now() - cause;
    ASSERT_TRUE(status) << "still running; stderr: " << ReadFile(s.err_path);
    EXPECT_EQ(*status, c.want_status) << ReadFile(s.err_path);
    EXPECT_LT(took, kEndBound) << "ended " << seconds(took) << " s after its cause";
    std::printf("%s: ended %.2f s after its cause\n", c.name, seconds(took));

    const std::string err = ReadFile(s.err_path);
    const std::string given_up = "Failed to write to log, write /dev/stdout: ";
    if (c.end == End::kTerminalReaderResumes) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(
          WithMessage(Records(s.out),
                      "stopping monitoring extension state, err: extension state '4' reported")
              .size(),
          2u);
    } else {
      // Records were given up, once, and said so; the fatal line comes after that note.
      EXPECT_TRUE(err.starts_with(given_up)) << err;
      EXPECT_EQ(err.find(given_up, 1), std::string::npos) << err;
      EXPECT_NE(err.find(c.want_err), std::string::npos) << err;
      EXPECT_TRUE(err.ends_with("\n")) << err;
    }
  }
}

// A program's standard output on a pseudo-terminal, read to its end, with its exit status.
struct TerminalRun {
  std::string out;
  std::string err;
  int status = -1;
};

TerminalRun runOnTerminal(const std::vector<std::string>& args, const std::string& err_path,
                          const std::vector<std::string>& env) {
  TerminalRun r;
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  const char* terminal = nullptr;
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      (terminal = ::ptsname(master)) == nullptr) {
    ADD_FAILURE() << "pseudo-terminal: " << std::strerror(errno);
    if (master >= 0) ::close(master);
    return r;
  }
  std::vector<std::string> argv = args;
  argv.insert(argv.begin(), CollectorBinary());
  auto child = support::StartProcess(
      {.argv = std::move(argv),
       .env = env,
       .in = support::Stdio::Null(),
       .out = support::Stdio::File(terminal, O_WRONLY | O_NOCTTY),
       .err = support::Stdio::File(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600)});
  if (!child) {
    ADD_FAILURE() << "start logs-collector: " << child.error().Message();
    ::close(master);
    return r;
  }
  const pid_t pid = child->pid;
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  // The terminal keeps what the program wrote; with the program gone, reading ends in EIO.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  r.err = ReadFile(err_path);
  return r;
}

// The client facility explains a start-up failure in a record of its own ("Config not found"),
// which must reach the output before the fatal line ends the process; on a terminal its line task
// used to lose the race with the exit almost every time.
TEST(FatalStartupError, ClientLibraryExplanationReachesTheOutput) {
  constexpr int kRuns = 20;
  char dir_template[] = "/tmp/lc-fatal-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string missing = dir + "/no-such-kubeconfig";
  const std::vector<std::string> env = {"KUBECONFIG=" + missing,
                                        std::string("POD_NAMESPACE=") + kNs, "PATH=/usr/bin:/bin"};
  const std::string explanation = "Config not found: " + missing;
  const std::string fatal = "failed to get rest config load kubeconfig " + missing + ": ";
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "on a terminal" : "into a pipe");
    int lost = 0;
    for (int i = 0; i < kRuns; ++i) {
      std::string out, err;
      int status = -1;
      if (terminal) {
        TerminalRun r = runOnTerminal({"ext"}, dir + "/err", env);
        out = r.out;
        err = r.err;
        status = r.status;
      } else {
        auto run = Run::Start({"ext"}, env);
        ASSERT_TRUE(run);
        status = run->Wait();
        out = run->Out();
        err = run->Err();
      }
      EXPECT_EQ(status, 1);
      EXPECT_TRUE(err.starts_with(fatal)) << err;
      if (out.find(explanation) == std::string::npos) ++lost;
    }
    EXPECT_EQ(lost, 0) << "the client facility's line was lost in " << lost << " of " << kRuns
                       << " runs";
  }
  std::remove((dir + "/err").c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace e2e
