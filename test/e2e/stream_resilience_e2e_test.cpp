// The built program while the cluster does what clusters do during an install: log streams cut
// in the middle, containers restarting, containers that start after their pod is seen. Every
// line a generator writes is counted by its sequence number: none lost, none doubled, and the
// run ends with the extension's terminal state and exit status 0.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "test/e2e/e2e.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Every line of every log counts: the since-time lies before any pod exists.
constexpr const char* kSinceEverything = "2020-01-01T00:00:00Z";

std::unique_ptr<Cluster> startCluster(kubesim::Options options = {}) {
  auto c = Cluster::Start(std::move(options));
  if (!c) return nullptr;
  if (!c->Extension(
          "ext",
          {{"observability-deps", "dep"}, {"zelto.tessaly.com/lastApplied", kSinceEverything}},
          3)) {
    return nullptr;
  }
  return c;
}

// The program against `c`, once its status monitor runs (null, with a failure, otherwise).
std::unique_ptr<Run> startRun(Cluster& c) {
  auto run = Run::Start({"ext"}, RunEnv(c));
  if (run && !run->WaitOut("starting to monitor extension status")) return nullptr;
  return run;
}

// Lost and doubled lines of generator `prefix` among one container's records, against the
// `written` lines it wrote; out-of-order lines are a failure of their own.
struct Count {
  long lost = 0, doubled = 0;
};
Count countLines(const std::vector<json>& all, const std::string& container,
                 const std::string& prefix, long written) {
  std::map<long, int> seen;
  long previous = 0;
  for (const auto& line : ContainerLines(all, "ext-1", container)) {
    if (!line.starts_with(prefix + " ")) continue;
    const long seq = std::strtol(line.c_str() + prefix.size() + 1, nullptr, 10);
    if (seq <= previous) ADD_FAILURE() << prefix << " " << seq << " after " << previous;
    previous = seq;
    ++seen[seq];
  }
  Count n;
  for (long i = 1; i <= written; ++i) {
    auto it = seen.find(i);
    if (it == seen.end()) {
      ++n.lost;
    } else {
      n.doubled += it->second - 1;
    }
  }
  for (const auto& [seq, times] : seen) {
    if (seq < 1 || seq > written) n.doubled += times;
  }
  return n;
}

// Stream failures reported before the run began to end (the end cancels every open stream, which
// each reports).
std::vector<std::string> failuresBeforeTheEnd(const std::vector<json>& all) {
  std::vector<std::string> failures;
  for (const auto& r : all) {
    const std::string msg = r.value("msg", "");
    if (msg.starts_with("stopping monitoring extension state")) break;
    if (msg.starts_with("failed streaming logs") || msg.starts_with("log lines missing")) {
      failures.push_back(msg);
    }
  }
  return failures;
}

// Waits for the generator to finish and answers how many lines it wrote.
long finished(Cluster& c, const std::string& id) {
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), 120s);
  while (!ctx.IsDone()) {
    json state = c.GeneratorState(id);
    if (state.is_object() && state.value("done", false)) return state.value("written", 0L);
    ctx.WaitFor(50ms);
  }
  ADD_FAILURE() << "generator " << id << " did not finish";
  return -1;
}

std::string lineOf(const std::string& prefix, long seq) {
  return "\"msg\":\"" + prefix + " " + std::to_string(seq) + " ";
}

void endRun(Cluster& c, Run& run) {
  ASSERT_TRUE(c.SetState("ext", 4));
  EXPECT_EQ(run.Wait(), 0) << run.Err();
  EXPECT_EQ(run.Err(), "");
}

// A log stream cut again and again while the container writes, with data and the reset
// arriving together: it is opened again from its last line each time.
TEST(StreamResilience, CutLogStreamsAreOpenedAgainWithoutLoss) {
  struct Case {
    const char* name;
    bool http1;
  };
  const Case cases[] = {{"HTTP/2 stream reset", false}, {"HTTP/1.1 connection cut", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    kubesim::Options options;
    options.http1_only = tc.http1;
    auto c = startCluster(options);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Pod("ext-1", "ext", {"main"}));
    // Three openings in a row are cut, each in the middle of a line.
    ASSERT_FALSE(c->Fault({{"method", "GET"},
                           {"path", "/pods/ext-1/log$"},
                           {"action", "cut"},
                           {"afterBytes", 4001},
                           {"count", 3}})
                     .empty());
    auto run = startRun(*c);
    ASSERT_TRUE(run);
    const std::string gen = c->Generator({{"namespace", kNs},
                                          {"pod", "ext-1"},
                                          {"container", "main"},
                                          {"rate", 2000},
                                          {"lineSize", 70},
                                          {"count", 3000},
                                          {"prefix", "g"}});
    ASSERT_FALSE(gen.empty());
    const long written = finished(*c, gen);
    ASSERT_TRUE(run->WaitOut(lineOf("g", written)));
    endRun(*c, *run);

    auto all = run->Records();
    Count n = countLines(all, "main", "g", written);
    EXPECT_EQ(n.lost, 0);
    EXPECT_EQ(n.doubled, 0);
    EXPECT_EQ(failuresBeforeTheEnd(all), std::vector<std::string>{});
    EXPECT_TRUE(WithPrefix(all, "log lines missing").empty());
    // Opened four times; every later opening asks from the last line's time.
    auto requests = c->Requests("/pods/ext-1/log");
    ASSERT_GE(requests.size(), 4u);
    for (size_t i = 1; i < requests.size(); ++i) {
      const std::string q = requests[i].value("query", "");
      EXPECT_NE(q.find("sinceTime="), std::string::npos) << q;
      EXPECT_NE(q.find("timestamps=true"), std::string::npos) << q;
      EXPECT_EQ(q.find("tailLines="), std::string::npos) << q;
    }
  }
}

// A container that restarts twice during the run: each instance is followed from its start.
TEST(StreamResilience, EveryInstanceOfARestartedContainerIsFollowed) {
  auto c = startCluster();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Pod("ext-1", "ext", {"main"}));
  auto run = startRun(*c);
  ASSERT_TRUE(run);

  std::vector<std::pair<std::string, long>> instances;  // prefix, lines written
  for (int i = 1; i <= 3; ++i) {
    const std::string prefix = "i" + std::to_string(i);
    const bool last = i == 3;
    const std::string gen = c->Generator({{"namespace", kNs},
                                          {"pod", "ext-1"},
                                          {"container", "main"},
                                          {"rate", 1000},
                                          {"lineSize", 60},
                                          {"count", last ? 500 : 0},
                                          {"prefix", prefix}});
    ASSERT_FALSE(gen.empty());
    ASSERT_TRUE(run->WaitOut(lineOf(prefix, 100)));
    // The restart ends the instance, and its generator with it.
    if (!last) {
      ASSERT_TRUE(c->RestartContainer("ext-1", "main"));
    }
    const long written = finished(*c, gen);
    ASSERT_TRUE(run->WaitOut(lineOf(prefix, written)));
    instances.emplace_back(prefix, written);
  }
  endRun(*c, *run);

  auto all = run->Records();
  for (const auto& [prefix, written] : instances) {
    SCOPED_TRACE(prefix);
    Count n = countLines(all, "main", prefix, written);
    EXPECT_EQ(n.lost, 0);
    EXPECT_EQ(n.doubled, 0);
  }
  EXPECT_EQ(failuresBeforeTheEnd(all), std::vector<std::string>{});
  EXPECT_TRUE(WithPrefix(all, "log lines missing").empty());
}

// The stream breaks and the container restarts before it is opened again, while the watch that
// would tell of the restart is held: the stream opened again is the new instance's log. The
// old instance is still read to its end and the new one from its start, each line once, with no
// warning of missing lines.
TEST(StreamResilience, AStreamBrokenJustBeforeItsContainerRestarts) {
  auto c = startCluster();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Pod("ext-1", "ext", {"main"}));
  auto run = startRun(*c);
  ASSERT_TRUE(run);
  const std::string first = c->Generator({{"namespace", kNs},
                                          {"pod", "ext-1"},
                                          {"container", "main"},
                                          {"rate", 1000},
                                          {"lineSize", 60},
                                          {"prefix", "o"}});
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(run->WaitOut(lineOf("o", 100)));

  ASSERT_FALSE(
      c->Fault({{"method", "GET"}, {"path", "/pods$"}, {"query", "watch=true"}, {"action", "hang"}})
          .empty());
  // Every connection goes down (the control call's own answer may be lost with them): the log
  // stream breaks, and the watch opened again is held.
  (void)c->Sim().Control("POST", "/__sim/connections/reset");
  ASSERT_TRUE(c->RestartContainer("ext-1", "main"));
  const long old_written = finished(*c, first);
  const std::string second = c->Generator({{"namespace", kNs},
                                           {"pod", "ext-1"},
                                           {"container", "main"},
                                           {"rate", 1000},
                                           {"lineSize", 60},
                                           {"count", 300},
                                           {"prefix", "n"}});
  ASSERT_FALSE(second.empty());
  const long new_written = finished(*c, second);
  // Both instances are read to their ends while the watch is still held.
  ASSERT_TRUE(run->WaitOut(lineOf("o", old_written)));
  ASSERT_TRUE(run->WaitOut(lineOf("n", new_written)));
  // The rest of the old instance was read from its log as the previous one.
  bool previous = false;
  for (const auto& r : c->Requests("/pods/ext-1/log")) {
    previous = previous || r.value("query", "").find("previous=true") != std::string::npos;
  }
  EXPECT_TRUE(previous);
  ASSERT_TRUE(c->ClearFaults());
  endRun(*c, *run);

  auto all = run->Records();
  for (const auto& [prefix, written] : {std::pair{"o", old_written}, std::pair{"n", new_written}}) {
    SCOPED_TRACE(prefix);
    Count n = countLines(all, "main", prefix, written);
    EXPECT_EQ(n.lost, 0);
    EXPECT_EQ(n.doubled, 0);
  }
  EXPECT_EQ(failuresBeforeTheEnd(all), std::vector<std::string>{});
}

// A running pod one of whose containers still waits when the program first sees it: that
// container is followed once it runs, with no error on the way.
TEST(StreamResilience, AContainerWaitingWhenFirstSeenIsFollowedOnceItRuns) {
  auto c = startCluster();
  ASSERT_TRUE(c);
  json pod = {{"namespace", kNs},
              {"name", "ext-1"},
              {"labels", {{"app", "ext"}}},
              {"containers", {{{"name", "main"}}, {{"name", "side"}, {"state", "waiting"}}}}};
  ASSERT_TRUE(c->Sim().Control("POST", "/__sim/pods", pod.dump()));
  ASSERT_TRUE(c->Log("ext-1", "main", "main is up\n"));
  auto run = Run::Start({"ext"}, RunEnv(*c));
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->WaitOut("\"msg\":\"main is up\""));

  ASSERT_TRUE(c->Sim().Control("POST",
                               std::string("/__sim/pods/") + kNs + "/ext-1/containers/side/state",
                               R"({"state":"running"})"));
  const std::string gen = c->Generator({{"namespace", kNs},
                                        {"pod", "ext-1"},
                                        {"container", "side"},
                                        {"rate", 1000},
                                        {"lineSize", 50},
                                        {"count", 400},
                                        {"prefix", "s"}});
  ASSERT_FALSE(gen.empty());
  const long written = finished(*c, gen);
  ASSERT_TRUE(run->WaitOut(lineOf("s", written)));
  endRun(*c, *run);

  auto all = run->Records();
  Count n = countLines(all, "side", "s", written);
  EXPECT_EQ(n.lost, 0);
  EXPECT_EQ(n.doubled, 0);
  EXPECT_EQ(failuresBeforeTheEnd(all), std::vector<std::string>{});
}

}  // namespace
}  // namespace e2e
