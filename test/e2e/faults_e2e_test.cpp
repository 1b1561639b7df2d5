// The built program against an API server that misbehaves: cut and closed streams, a watch the
// server ends, reset connections, error answers, latency, requests never answered, malformed
// bodies, huge and binary log lines, and a standard output that is slow or gone. Each run must
// end the way the program promises (status and the one line on standard error), within a
// deadline, without unbounded memory, and with every log byte it read written out.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test/e2e/e2e.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kExtensionGet = "/extensions/ext$";
// The list request's query: selectors only. The watch adds watch=true, and no other parameter
// or value of these runs holds a "w".
constexpr const char* kListQuery = "^[^w]*$";
constexpr const char* kWatchQuery = "watch=";
constexpr const char* kTimeoutEnd =
    "process exited:  stopping monitoring extension state, err: timeout\n";

// The extension "ext" with its dependency "dep", and one pod of it with two containers.
std::unique_ptr<Cluster> startCluster(kubesim::Options options = {}) {
  auto c = Cluster::Start(std::move(options));
  if (!c) return nullptr;
  if (!c->Extension("ext", {{"observability-deps", "dep"}}, 3)) return nullptr;
  if (!c->Pod("ext-1", "ext", {"main", "side"})) return nullptr;
  return c;
}

// `n` numbered lines of `width` bytes each (line feed included).
std::string numberedLines(int n, size_t width, const std::string& tag) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    char head[64];
    std::snprintf(head, sizeof head, "%s-%04d ", tag.c_str(), i);
    std::string line = head;
    line.resize(width - 1, '.');
    out += line + "\n";
  }
  return out;
}

// The records that bytes written into a line writer become: split at line feeds, a last
// unterminated piece included.
std::vector<std::string> linesOf(const std::string& bytes) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(bytes.substr(start));
      break;
    }
    lines.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool oneLine(const std::string& text) {
  return std::count(text.begin(), text.end(), '\n') == 1 && text.ends_with('\n');
}

// Whether the process still runs (without reaping it).
bool running(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  return info.si_pid == 0;
}

// Waits until kube-sim has received a request on a path ending in `suffix` that it has not
// answered yet.
bool waitForHeldRequest(Cluster& c, std::string_view suffix) {
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), 30s);
  while (!ctx.IsDone()) {
    for (const auto& e : c.Requests(suffix)) {
      if (!e.value("done", true) && e.value("status", 0) == 0) return true;
    }
    ctx.WaitFor(50ms);
  }
  ADD_FAILURE() << "no unanswered request on " << suffix;
  return false;
}

// A log stream that breaks or ends after part of its bytes while the container runs: it is
// opened again from its last complete line, the line it stopped in is completed, and every line
// comes out once, with no error; the other container and the run carry on to a normal end.
TEST(StreamFaults, CutAndClosedLogStreamsKeepEveryByteRead) {
  struct Case {
    const char* name;
    bool http1;
    const char* action;
  };
  const Case cases[] = {
      {"HTTP/2 stream reset mid-line", false, "cut"},
      {"HTTP/1.1 connection closed mid-line", true, "cut"},
      {"HTTP/2 stream ended cleanly mid-line", false, "close"},
      {"HTTP/1.1 stream ended cleanly mid-line", true, "close"},
  };
  const std::string main_bytes = numberedLines(40, 30, "main");
  constexpr size_t kAfter = 500;  // in the middle of a line, times included
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    kubesim::Options options;
    options.http1_only = tc.http1;
    auto c = startCluster(options);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Log("ext-1", "main", main_bytes));
    ASSERT_TRUE(c->Log("ext-1", "side", "side one\n"));
    c->Fault({{"method", "GET"},
              {"path", "/pods/ext-1/log$"},
              {"query", "container=main"},
              {"action", tc.action},
              {"afterBytes", kAfter},
              {"count", 1}});
    auto run = Run::Start({"ext"}, RunEnv(*c));
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->WaitOut("\"msg\":\"main-0039 "));
    ASSERT_TRUE(run->WaitOut("\"msg\":\"side one\""));
    ASSERT_TRUE(c->Log("ext-1", "side", "side two\n"));
    ASSERT_TRUE(c->Log("ext-1", "main", "main after\n"));
    ASSERT_TRUE(run->WaitOut("\"msg\":\"side two\""));
    ASSERT_TRUE(run->WaitOut("\"msg\":\"main after\""));
    ASSERT_TRUE(c->SetState("ext", 4));
    EXPECT_EQ(run->Wait(), 0) << run->Err();
    EXPECT_EQ(run->Err(), "");

    auto all = run->Records();
    auto want = linesOf(main_bytes);
    want.emplace_back("main after");
    EXPECT_EQ(ContainerLines(all, "ext-1", "main"), want);
    EXPECT_EQ(ContainerLines(all, "ext-1", "side"),
              (std::vector<std::string>{"side one", "side two"}));
    // Nothing is reported before the end of the run (which cancels the open streams).
    for (const auto& r : all) {
      const std::string msg = r.value("msg", "");
      if (msg.starts_with("stopping monitoring extension state")) break;
      EXPECT_FALSE(msg.starts_with("failed streaming logs")) << msg;
    }
    EXPECT_TRUE(WithPrefix(all, "log lines missing").empty()) << run->Out();
    size_t main_requests = 0;
    for (const auto& r : c->Requests("/pods/ext-1/log")) {
      main_requests += r.value("query", "").find("container=main") != std::string::npos;
    }
    EXPECT_EQ(main_requests, 2u) << "the stream is opened once more";
  }
}

// The server ends the pod watch, or every connection: the watch is opened again, the run goes on
// to the extension's terminal state, and each line read before is written out exactly once.
TEST(StreamFaults, ServerEndsTheWatchOrTheConnections) {
  struct Case {
    const char* name;
    bool http1;
    const char* control;
    json body;
  };
  const Case cases[] = {
      {"watch closed", false, "/__sim/watches/close", json::object()},
      {"watch closed after an error event",
       false,
       "/__sim/watches/close",
       {{"status",
         {{"kind", "Status"},
          {"apiVersion", "v1"},
          {"status", "Failure"},
          {"message", "too old resource version"},
          {"reason", "Expired"},
          {"code", 410}}}}},
      {"HTTP/2 connections reset", false, "/__sim/connections/reset", json::object()},
      {"HTTP/1.1 connections reset", true, "/__sim/connections/reset", json::object()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    kubesim::Options options;
    options.http1_only = tc.http1;
    auto c = startCluster(options);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Log("ext-1", "main", "before one\nbefore two\n"));
    auto run = Run::Start({"ext"}, RunEnv(*c));
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->WaitOut("watch established on pods"));
    ASSERT_TRUE(run->WaitOut("\"msg\":\"before two\""));
    ASSERT_TRUE(c->Log("ext-1", "main", "while open\n"));
    ASSERT_TRUE(run->WaitOut("\"msg\":\"while open\""));
    auto r = c->Sim().Control("POST", tc.control, tc.body.dump());
    // A reset takes the control call's own connection with it: its answer may be lost.
    if (std::string(tc.control) != "/__sim/connections/reset") {
      ASSERT_TRUE(r) << r.error().Message();
    }

    ASSERT_TRUE(run->WaitOut("watch re-established on pods from resource version "));
    ASSERT_TRUE(c->SetState("ext", 4));
    EXPECT_EQ(run->Wait(), 0) << run->Err();
    EXPECT_EQ(run->Err(), "");
    auto all = run->Records();
    EXPECT_EQ(ContainerLines(all, "ext-1", "main"),
              (std::vector<std::string>{"before one", "before two", "while open"}));
    EXPECT_TRUE(WithMessage(all, "type assert failure from runtinme object to pod").empty());
    size_t watches = 0;
    for (const auto& r : c->Requests("/api/v1/namespaces/team-a/pods")) {
      watches += r.value("query", "").find(kWatchQuery) != std::string::npos;
    }
    EXPECT_GE(watches, 2u) << "the watch is opened again";
  }
}

// Error answers and malformed bodies on each kind of request: at start-up
// and on the list or the watch they end the run with one line on standard error; on a log stream
// only that container is given up, and the run goes on to its normal end.
TEST(ApiFaults, ErrorAnswersEndTheRunWhereTheyMust) {
  struct Case {
    const char* name;
    json fault;
    int exit_status;
    const char* err_prefix;  // the line on standard error starts with it
    const char* err_part;    // and holds this
    const char* record;      // an error record starting with this
  };
  const json get = {{"method", "GET"}};
  auto rule = [&](const json& extra) {
    json r = get;
    r.update(extra);
    return r;
  };
  const Case cases[] = {
      // A reset of one request is left out: libcurl sends a request again when the reused
      // connection it went out on dies before any answer, so whether it fails is up to timing.
      {"401 on every request", rule({{"status", 401}, {"action", "status"}}), 1,
       "unable to set up object client ", "Unauthorized", nullptr},
      {"500 on the start-up read", rule({{"path", kExtensionGet}, {"status", 500}}), 1,
       "unable to get extension ", "Internal error occurred", nullptr},
      {"malformed start-up read", rule({{"path", kExtensionGet}, {"action", "malformed"}}), 1,
       "unable to get extension ", "parse error", nullptr},
      {"401 on the list", rule({{"path", "/pods$"}, {"query", kListQuery}, {"status", 401}}), 1,
       "process exited:  error listing pods, err: failed listing pods, err: ", "Unauthorized",
       "error listing pods, err: failed listing pods, err: "},
      {"429 on the list", rule({{"path", "/pods$"}, {"query", kListQuery}, {"status", 429}}), 1,
       "process exited:  error listing pods, err: failed listing pods, err: ", "Too many requests",
       "error listing pods, err: "},
      {"malformed list", rule({{"path", "/pods$"}, {"query", kListQuery}, {"action", "malformed"}}),
       1, "process exited:  error listing pods, err: failed listing pods, err: ", "PodList",
       "error listing pods, err: "},
      {"403 on the watch", rule({{"path", "/pods$"}, {"query", kWatchQuery}, {"status", 403}}), 1,
       "process exited:  failed to establish watch on pods, err :",
       R"(cannot watch resource "pods")", "failed to establish watch on pods, err :"},
      {"500 on the watch", rule({{"path", "/pods$"}, {"query", kWatchQuery}, {"status", 500}}), 1,
       "process exited:  failed to establish watch on pods, err :", "Internal error occurred",
       "failed to establish watch on pods, err :"},
      {"403 on a log stream",
       rule({{"path", "/log$"}, {"query", "container=main"}, {"status", 403}}), 0, nullptr, nullptr,
       "failed streaming logs for pod:'ext-1' container:'main', err: failed reading logs "
       "stream, err: pods \"ext-1\" is forbidden"},
      {"429 on a log stream",
       rule({{"path", "/log$"}, {"query", "container=main"}, {"status", 429}}), 0, nullptr, nullptr,
       "failed streaming logs for pod:'ext-1' container:'main', err: failed reading logs "
       "stream, err: Too many requests"},
      {"500 on a log stream",
       rule({{"path", "/log$"}, {"query", "container=main"}, {"status", 500}}), 0, nullptr, nullptr,
       "failed streaming logs for pod:'ext-1' container:'main', err: failed reading logs "
       "stream, err: Internal error occurred"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = startCluster();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Log("ext-1", "main", "main one\n"));
    ASSERT_TRUE(c->Log("ext-1", "side", "side one\n"));
    ASSERT_FALSE(c->Fault(tc.fault).empty());
    auto run = Run::Start({"ext"}, RunEnv(*c));
    ASSERT_TRUE(run);
    if (tc.exit_status == 0) {
      ASSERT_TRUE(run->WaitOut("failed streaming logs for pod:'ext-1' container:'main'"));
      ASSERT_TRUE(run->WaitOut("\"msg\":\"side one\""));
      ASSERT_TRUE(c->SetState("ext", 4));
    }
    EXPECT_EQ(run->Wait(), tc.exit_status);
    const std::string& err = run->Err();
    if (tc.err_prefix == nullptr) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(err.starts_with(tc.err_prefix)) << err;
      EXPECT_NE(err.find(tc.err_part), std::string::npos) << err;
      EXPECT_TRUE(oneLine(err)) << err;
    }
    auto all = run->Records();
    if (tc.record != nullptr) {
      auto found = WithPrefix(all, tc.record);
      ASSERT_EQ(found.size(), 1u) << run->Out();
      EXPECT_EQ(found[0]["level"], "error");
    }
    if (tc.exit_status == 0) {
      EXPECT_EQ(ContainerLines(all, "ext-1", "side"), std::vector<std::string>{"side one"});
      EXPECT_TRUE(ContainerLines(all, "ext-1", "main").empty());
    }
  }
}

// The extension read of the status monitor fails: three failures in a row within one poll end
// the run; fewer are logged and the monitoring goes on.
TEST(ApiFaults, ExtensionReadsFailingDuringMonitoring) {
  constexpr const char* kGaveUp =
      "process exited:  stopping monitoring extension state, err: timed out waiting for the "
      "condition\n";
  struct Case {
    const char* name;
    int failures;  // 500 answers; 0: until the end; -1: the Extension is deleted instead
    int exit_status;
    size_t failure_records;
    const char* err;
    const char* failure_text;
  };
  const Case cases[] = {
      {"every read fails", 0, 1, 3, kGaveUp, "Internal error occurred"},
      {"two reads fail", 2, 0, 2, "", "Internal error occurred"},
      {"the extension is deleted", -1, 1, 3, kGaveUp,
       R"(extensions.clusters.zelto.tessaly.com "ext" not found)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = startCluster();
    ASSERT_TRUE(c);
    auto run = Run::Start({"ext"}, RunEnv(*c));
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->WaitOut("starting to monitor extension status"));
    if (tc.failures >= 0) {
      ASSERT_FALSE(c->Fault({{"method", "GET"},
                             {"path", kExtensionGet},
                             {"status", 500},
                             {"count", tc.failures}})
                       .empty());
      // Only status writes, which the rule does not touch: the reads fail until it runs out.
      ASSERT_TRUE(c->SetState("ext", 4));
    } else {
      auto r = c->Sim().Api("DELETE", std::string("/apis/clusters.zelto.tessaly.com/v1alpha1/"
                                                  "namespaces/") +
                                          kNs + "/extensions/ext");
      ASSERT_TRUE(r) << r.error().Message();
    }
    EXPECT_EQ(run->Wait(), tc.exit_status);
    EXPECT_EQ(run->Err(), tc.err);
    auto all = run->Records();
    auto failed = WithPrefix(all, "failed to get extension, err: ");
    EXPECT_EQ(failed.size(), tc.failure_records) << run->Out();
    for (const auto& r : failed) {
      EXPECT_EQ(r["level"], "error");
      EXPECT_NE(r.value("msg", "").find(tc.failure_text), std::string::npos) << r;
    }
  }
}

// Every answer late: slower, but nothing is lost and the run ends normally.
TEST(ApiFaults, LatencyOnEveryRequest) {
  auto c = startCluster();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Pod("dep-1", "dep", {"agent"}));
  ASSERT_TRUE(c->Log("ext-1", "main", "main one\n"));
  ASSERT_FALSE(c->Fault({{"action", "delay"}, {"latencyMs", 300}}).empty());
  auto run = Run::Start({"ext"}, RunEnv(*c));
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->WaitOut("\"msg\":\"main one\""));
  ASSERT_TRUE(run->WaitOut("watch established on pods"));
  ASSERT_TRUE(c->Log("dep-1", "agent", "agent one\n"));
  ASSERT_TRUE(c->Log("ext-1", "side", "side one\n"));
  ASSERT_TRUE(run->WaitOut("\"msg\":\"agent one\""));
  ASSERT_TRUE(run->WaitOut("\"msg\":\"side one\""));
  ASSERT_TRUE(c->SetState("ext", 2));
  EXPECT_EQ(run->Wait(), 0) << run->Err();
  auto all = run->Records();
  EXPECT_EQ(ContainerLines(all, "ext-1", "main"), std::vector<std::string>{"main one"});
  EXPECT_EQ(ContainerLines(all, "ext-1", "side"), std::vector<std::string>{"side one"});
  EXPECT_EQ(ContainerLines(all, "dep-1", "agent"), std::vector<std::string>{"agent one"});
}

// A server that takes a request and never answers it. A hung request never outlives the
// deadline that governs it: the process time-out for the monitor and the list, the run's end
// for log streams, a termination signal for the start-up read (whose own 120-second deadline is
// not waited for here).
TEST(ApiFaults, UnansweredRequests) {
  struct Case {
    const char* name;
    json fault;
    std::vector<std::string> args;
    const char* held;  // path suffix of the request to see held before going on
    enum { kSignal, kTerminalState, kTimeOut } end;
    int exit_status;
    const char* err_prefix;
    const char* err_part;
  };
  const Case cases[] = {
      {"start-up read",
       {{"method", "GET"}, {"path", kExtensionGet}, {"action", "hang"}},
       {"ext"},
       "/extensions/ext",
       Case::kSignal,
       1,
       "unable to get extension ",
       "context canceled"},
      {"pod list",
       {{"method", "GET"}, {"path", "/pods$"}, {"query", kListQuery}, {"action", "hang"}},
       {"ext", "--process-timeout=2s"},
       "/api/v1/namespaces/team-a/pods",
       Case::kTimeOut,
       1,
       kTimeoutEnd,
       ""},
      {"monitor read",
       {{"method", "GET"}, {"path", kExtensionGet}, {"action", "hang"}, {"count", 0}},
       {"ext", "--process-timeout=3s"},
       nullptr,
       Case::kTimeOut,
       1,
       kTimeoutEnd,
       ""},
      {"log stream",
       {{"method", "GET"}, {"path", "/log$"}, {"query", "container=main"}, {"action", "hang"}},
       {"ext"},
       "/pods/ext-1/log",
       Case::kTerminalState,
       0,
       "",
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = startCluster();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Log("ext-1", "side", "side one\n"));
    const bool at_start = tc.held != nullptr;
    if (at_start) {
      ASSERT_FALSE(c->Fault(tc.fault).empty());
    }
    auto run = Run::Start(tc.args, RunEnv(*c));
    ASSERT_TRUE(run);
    if (at_start) {
      ASSERT_TRUE(waitForHeldRequest(*c, tc.held));
    } else {
      // The monitor's reads hang from its first poll on.
      ASSERT_TRUE(run->WaitOut("starting to monitor extension status"));
      ASSERT_FALSE(c->Fault(tc.fault).empty());
    }
    auto started = support::Clock::now();
    switch (tc.end) {
      case Case::kSignal:
        EXPECT_TRUE(running(run->Pid()));
        ASSERT_TRUE(run->Signal(SIGTERM));
        break;
      case Case::kTerminalState:
        ASSERT_TRUE(run->WaitOut("\"msg\":\"side one\""));
        ASSERT_TRUE(c->SetState("ext", 4));
        break;
      case Case::kTimeOut: break;
    }
    EXPECT_EQ(run->Wait(30s), tc.exit_status);
    // The time-outs are 2 and 3 seconds; ending takes a moment more, never a hung request's
    // lifetime.
    EXPECT_LT(support::Clock::now() - started, 15s);
    EXPECT_TRUE(run->Err().starts_with(tc.err_prefix)) << run->Err();
    EXPECT_NE(run->Err().find(tc.err_part), std::string::npos) << run->Err();
    if (tc.exit_status != 0) {
      EXPECT_TRUE(oneLine(run->Err())) << run->Err();
    }
    (void)run->Records();  // every record whole
  }
}

// Under AddressSanitizer (the program under test is built with the same flags as this test) freed
// memory waits in the sanitizer's quarantine, 256 MiB by default, before it is used again, and
// ThreadSanitizer keeps shadow memory beside every byte the program touches (the HTTP/1.1 case
// grew by 27 MiB there), so the peak resident memory measures the sanitizer rather than the
// program.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPeakMemoryIsTheProgramsOwn = false;
#else
constexpr bool kPeakMemoryIsTheProgramsOwn = true;
#endif

void tenMebibyteLine(bool http1, long growth_kib) {
  kubesim::Options options;
  options.http1_only = http1;
  options.extra_flags = {"--log-history-bytes=33554432"};
  auto c = startCluster(options);
  ASSERT_TRUE(c);
  auto run = Run::Start({"ext"}, RunEnv(*c));
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->WaitOut("starting to monitor extension status"));
  auto before = MemoryOf(run->Pid());
  ASSERT_TRUE(before);

  constexpr size_t kPiece = 65536;
  const size_t size = 10 * 1024 * 1024 + 1234;
  std::string line(size, '\0');
  for (size_t i = 0; i < size; ++i) line[i] = static_cast<char>('a' + (i / 1000) % 26);
  ASSERT_TRUE(c->Log("ext-1", "main", line + "\nafter\n"));
  ASSERT_TRUE(run->WaitOut("\"msg\":\"after\""));
  auto after = MemoryOf(run->Pid());
  ASSERT_TRUE(after);
  ASSERT_TRUE(c->SetState("ext", 4));
  EXPECT_EQ(run->Wait(), 0) << run->Err();

  auto lines = ContainerLines(run->Records(), "ext-1", "main");
  ASSERT_EQ(lines.size(), size / kPiece + 2);
  std::string joined;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (i + 2 < lines.size()) {
      EXPECT_EQ(lines[i].size(), kPiece) << i;
    }
    joined += lines[i];
  }
  EXPECT_TRUE(joined == line) << "the pieces do not make up the line";
  EXPECT_EQ(lines.back(), "after");
  if (kPeakMemoryIsTheProgramsOwn) {
    EXPECT_LT(after->peak_kib - before->peak_kib, growth_kib)
        << "peak resident memory went from " << before->peak_kib << " KiB to " << after->peak_kib;
  }
}

// A line of 10 MiB arrives as pieces of 65536 bytes, in order, with nothing lost, and without
// the program holding the line in memory.
TEST(LineFaults, TenMebibyteLine) {
  struct Case {
    const char* name;
    bool http1;
    long growth_kib;  // bound of the peak resident memory's growth
  };
  const Case cases[] = {
      // Holding the line once would take 10 MiB.
      {"HTTP/1.1", true, 8 * 1024},
      // libcurl 7.88 grants each HTTP/2 stream a 32 MiB window and buffers what arrives for a
      // stream whose reader is behind, up to that window: the line may sit there whole.
      {"HTTP/2", false, 16 * 1024 + 8 * 1024},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tenMebibyteLine(tc.http1, tc.growth_kib);
  }
}

// Arbitrary bytes in a log: every record stays valid JSON (invalid UTF-8 becomes U+FFFD, one per
// bad byte), control characters and markup survive as text, trailing carriage returns go.
TEST(LineFaults, BinaryAndInvalidUtf8) {
  const std::string kBad = "\xef\xbf\xbd";
  struct Case {
    std::string bytes, msg;
  };
  const Case cases[] = {
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
      {"lone \xff\xfe bytes", "lone " + kBad + kBad + " bytes"},
      {"broken \xc3\x28 pair", "broken " + kBad + "( pair"},
      {"overlong \xc0\xaf", "overlong " + kBad + kBad},
      {"surrogate \xed\xa0\x80", "surrogate " + kBad + kBad + kBad},
      {"beyond \xf4\x90\x80\x80", "beyond " + kBad + kBad + kBad + kBad},
      {"truncated \xe2\x82", "truncated " + kBad + kBad},
      {"emoji \xf0\x9f\x98\x80 ok", "emoji \xf0\x9f\x98\x80 ok"},
      {"separators \xe2\x80\xa8\xe2\x80\xa9 <a href=\"x\">&amp;</a>",
       "separators \xe2\x80\xa8\xe2\x80\xa9 <a href=\"x\">&amp;</a>"},
      {"controls \t\x1b[31mred\x1b[0m \x7f \\ \x01", "controls \t\x1b[31mred\x1b[0m \x7f \\ \x01"},
      {"carriage returns\r\r", "carriage returns"},
      {"inner \r return", "inner \r return"},
  };
  std::string bytes;
  std::vector<std::string> want;
  for (const auto& tc : cases) {
    bytes += tc.bytes + "\n";
    want.push_back(tc.msg);
  }
  auto c = startCluster();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Log("ext-1", "main", bytes + "last"));  // no final line feed
  want.emplace_back("last");
  auto run = Run::Start({"ext"}, RunEnv(*c));
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->WaitOut("\"msg\":\"separators"));
  ASSERT_TRUE(c->SetState("ext", 4));
  EXPECT_EQ(run->Wait(), 0) << run->Err();
  // Records() fails the test on any line that is not valid JSON.
  auto got = ContainerLines(run->Records(), "ext-1", "main");
  ASSERT_EQ(got.size(), want.size()) << run->Out();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i], want[i]) << "line " << i;
  }
}

// Standard output read slowly: the program holds back the log streams instead of buffering, so
// its memory stays flat and the server's generator waits; once read, every line is there once,
// in order.
void slowStandardOutput(bool http1, int line_count, long stall_bytes, long growth_kib) {
  kubesim::Options options;
  options.http1_only = http1;
  options.extra_flags = {"--log-history-bytes=1048576"};
  auto c = startCluster(options);
  ASSERT_TRUE(c);
  const std::string err_path = c->Sim().Dir() + "/collector.err";
  auto run = RawRun::Start({"ext"}, RunEnv(*c), err_path);
  ASSERT_TRUE(run);
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), 120s);
  std::string out;
  while (out.find("starting to monitor extension status") == std::string::npos) {
    std::string got = run->Read(ctx, 65536);
    ASSERT_FALSE(got.empty()) << "output ended: " << out << ReadFile(err_path);
    out += got;
  }
  // Both containers followed before the generator starts: every line it writes is then due.
  ASSERT_TRUE(c->WaitLogStreams(2));
  auto before = MemoryOf(run->Pid());
  ASSERT_TRUE(before);

  constexpr int kLineSize = 100;
  std::string gen = c->Generator({{"namespace", kNs},
                                  {"pod", "ext-1"},
                                  {"container", "main"},
                                  {"rate", 0},
                                  {"lineSize", kLineSize},
                                  {"count", line_count},
                                  {"prefix", "g"}});
  ASSERT_FALSE(gen.empty());
  // Nobody reads: the generator must come to a stop well short of its count.
  long written = -1;
  int unchanged = 0;
  while (unchanged < 5 && !ctx.IsDone()) {
    ctx.WaitFor(200ms);
    json state = c->GeneratorState(gen);
    ASSERT_TRUE(state.is_object());
    long now = state.value("written", 0L);
    unchanged = now == written ? unchanged + 1 : 0;
    written = now;
  }
  EXPECT_LT(written * kLineSize, stall_bytes) << "the output was not holding the streams back";
  auto stalled = MemoryOf(run->Pid());
  ASSERT_TRUE(stalled);
  std::printf(
      "slow output: the generator stopped after %ld of %d lines; resident memory %ld KiB "
      "before, %ld KiB at the stop\n",
      written, line_count, before->rss_kib, stalled->rss_kib);
  EXPECT_LT(stalled->rss_kib - before->rss_kib, growth_kib)
      << "resident memory went from " << before->rss_kib << " KiB to " << stalled->rss_kib;

  // Now read it all.
  const std::string last = R"("msg":"g )" + std::to_string(line_count) + " ";
  size_t scanned = 0;
  while (out.find(last, scanned) == std::string::npos) {
    scanned = out.size() > last.size() ? out.size() - last.size() : 0;
    std::string got = run->Read(ctx, 1 << 20);
    ASSERT_FALSE(got.empty()) << "output ended early; stderr: " << ReadFile(err_path);
    out += got;
  }
  ASSERT_TRUE(c->SetState("ext", 4));
  while (true) {
    std::string got = run->Read(ctx, 1 << 20);
    if (got.empty()) break;
    out += got;
  }
  EXPECT_EQ(run->Wait(ctx), 0) << ReadFile(err_path);

  auto lines = ContainerLines(Records(out), "ext-1", "main");
  for (size_t i = 0; i < lines.size(); ++i) {
    unsigned long seq = 0;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "g %lu ", &seq), 1) << lines[i];
    ASSERT_EQ(seq, i + 1) << "lines out of order or lost";
    ASSERT_EQ(lines[i].size(), static_cast<size_t>(kLineSize - 1));
  }
  EXPECT_EQ(lines.size(), static_cast<size_t>(line_count));
}

TEST(OutputFaults, SlowStandardOutput) {
  // Over HTTP/1.1 the chain back to the server is the pipe, the line writer, our 256 KiB stream
  // buffer and the socket's.
  slowStandardOutput(true, 120000, 8L << 20, 16 * 1024);
}

// Over HTTP/2 libcurl 7.88 keeps receiving a paused stream's data up to the 32 MiB window it
// grants each stream, so the stall comes only after more than 32 MiB. Long, so opt-in:
// LC_E2E_HEAVY=1.
TEST(OutputFaults, SlowStandardOutputOverHttp2) {
  const char* heavy = std::getenv("LC_E2E_HEAVY");
  if (heavy == nullptr || std::string(heavy) != "1") GTEST_SKIP() << "set LC_E2E_HEAVY=1";
  slowStandardOutput(false, 600000, 40L << 20, 32 * 1024 + 16 * 1024);
}

// Standard output closed by its reader: the program ends at its next write instead of running
// on or hanging.
TEST(OutputFaults, ClosedStandardOutput) {
  for (bool mid_run : {false, true}) {
    SCOPED_TRACE(mid_run ? "closed during the run" : "closed from the start");
    auto c = startCluster();
    ASSERT_TRUE(c);
    const std::string err_path = c->Sim().Dir() + "/collector.err";
    auto run = RawRun::Start({"ext"}, RunEnv(*c), err_path);
    ASSERT_TRUE(run);
    auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), 30s);
    if (mid_run) {
      std::string out;
      while (out.find(R"("msg":"side one")") == std::string::npos) {
        std::string got = run->Read(ctx, 65536);
        ASSERT_FALSE(got.empty()) << "output ended: " << out << ReadFile(err_path);
        out += got;
        if (got.find("starting to monitor extension status") != std::string::npos) {
          ASSERT_TRUE(c->Log("ext-1", "side", "side one\n"));
        }
      }
    }
    run->CloseStdout();
    ASSERT_TRUE(c->Log("ext-1", "main", "nobody reads this\n"));
    auto status = run->Wait(ctx);
    ASSERT_TRUE(status) << "still running with its output closed; stderr: " << ReadFile(err_path);
    EXPECT_NE(*status, 0);
  }
}

}  // namespace
}  // namespace e2e
