// The built program while the API server ends its pod watch in each way a real cluster does: the
// server's own time-out, an expired resourceVersion, a restart that resets every connection, an
// event cut in the middle of its JSON. The watch must come back and see every pod created after
// the fault: each line such a pod writes is on standard output exactly once, and the run ends
// with the extension's terminal state.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <charconv>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test/e2e/e2e.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

json expiredStatus() {
  return {{"kind", "Status"},    {"apiVersion", "v1"},
          {"status", "Failure"}, {"message", "too old resource version: 3 (9)"},
          {"reason", "Expired"}, {"code", 410}};
}

// Waits until kube-sim has answered the opening of a log stream of `pod` (its header is out), so
// that every line written from now on reaches that stream.
bool waitStreamOpen(Cluster& c, const std::string& pod) {
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), 60s);
  while (!ctx.IsDone()) {
    for (const auto& e : c.Requests("/pods/" + pod + "/log")) {
      if (e.value("status", 0) == 200) return true;
    }
    ctx.WaitFor(20ms);
  }
  ADD_FAILURE() << "no log stream of " << pod << " opened";
  return false;
}

// How often each sequence number of generator `prefix` appears among a container's lines.
std::map<long, int> sequenceCounts(const std::vector<std::string>& lines,
                                   const std::string& prefix) {
  std::map<long, int> seen;
  for (const auto& line : lines) {
    if (!line.starts_with(prefix + " ")) {
      ADD_FAILURE() << "a line no generator wrote: " << line.substr(0, 100);
      continue;
    }
    long seq = 0;
    const char* begin = line.data() + prefix.size() + 1;
    std::from_chars(begin, line.data() + line.size(), seq);
    ++seen[seq];
  }
  return seen;
}

TEST(WatchResilience, APodCreatedAfterTheWatchEndsIsFollowedWithEveryLineOnce) {
  const json kWatch = {{"method", "GET"}, {"path", "/pods$"}, {"query", "watch="}};
  auto onWatch = [&](json extra) {
    json rule = kWatch;
    rule.update(extra);
    return rule;
  };
  struct Case {
    const char* name;
    bool http1;
    std::vector<json> faults;  // set before the run starts
    // Ends the watch once the run follows ext-1; the new pod comes after it.
    std::function<void(Cluster&)> end;
  };
  auto control = [](std::string path, json body) {
    return [path, body](Cluster& c) {
      auto r = c.Sim().Control("POST", path, body.dump());
      EXPECT_TRUE(r) << r.error().Message();
    };
  };
  auto reset = [](Cluster& c) {
    // The control call's own connection goes too: its answer may be lost.
    (void)c.Sim().Control("POST", "/__sim/connections/reset", "{}");
  };
  const Case cases[] = {
      {"watch closed cleanly", false, {}, control("/__sim/watches/close", json::object())},
      {"watch closed with a 410 Expired event",
       false,
       {},
       control("/__sim/watches/close", {{"status", expiredStatus()}})},
      {"watch closed, its resourceVersion expired",
       false,
       {},
       [&](Cluster& c) {
         control("/__sim/watches/expire", json::object())(c);
         control("/__sim/watches/close", json::object())(c);
       }},
      {"HTTP/2 connections reset", false, {}, reset},
      {"HTTP/1.1 connections reset", true, {}, reset},
      {"event cut mid-JSON, the next events follow",
       false,
       {},
       control(
           "/__sim/watches/write",
           {{"data", "{\"type\":\"MODIFIED\",\"object\":{\"kind\":\"Pod\",\"metadata\":{\"na"}})},
      {"HTTP/2 watch stream reset mid-event",
       false,
       {onWatch(
           {{"query", "resourceVersion="}, {"action", "cut"}, {"afterBytes", 100}, {"count", 1}})},
       control("/__sim/watches/close", json::object())},
      {"HTTP/1.1 watch connection closed mid-event",
       true,
       {onWatch(
           {{"query", "resourceVersion="}, {"action", "cut"}, {"afterBytes", 100}, {"count", 1}})},
       control("/__sim/watches/close", json::object())},
      // The very first watch answers a body that breaks off: no resourceVersion was seen, so the
      // pods are listed again.
      {"first watch answer malformed",
       false,
       {onWatch({{"action", "malformed"}, {"count", 1}})},
       [](Cluster&) {}},
  };
  constexpr int kLines = 400;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    kubesim::Options options;
    options.http1_only = tc.http1;
    auto c = Cluster::Start(options);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Extension("ext", {{"observability-deps", "dep"}}, 3));
    ASSERT_TRUE(c->Pod("ext-1", "ext", {"main"}));
    ASSERT_TRUE(c->Log("ext-1", "main", "before\n"));
    for (const auto& f : tc.faults) ASSERT_FALSE(c->Fault(f).empty());
    auto run = Run::Start({"ext"}, RunEnv(*c));
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->WaitOut("watch established on pods"));
    ASSERT_TRUE(run->WaitOut("\"msg\":\"before\""));

    tc.end(*c);
    ASSERT_TRUE(c->Pod("ext-2", "ext", {"main"}));
    ASSERT_TRUE(run->WaitOut("ADDED, pod:ext-2"));
    ASSERT_TRUE(waitStreamOpen(*c, "ext-2"));
    ASSERT_FALSE(c->Generator({{"namespace", kNs},
                               {"pod", "ext-2"},
                               {"container", "main"},
                               {"rate", 2000},
                               {"count", kLines},
                               {"lineSize", 64},
                               {"prefix", "w"},
                               {"terminate", true}})
                     .empty());
    ASSERT_TRUE(run->WaitOut(fmt::format("\"msg\":\"w {} ", kLines)));
    ASSERT_TRUE(c->SetState("ext", 4));
    EXPECT_EQ(run->Wait(), 0) << run->Err();
    EXPECT_EQ(run->Err(), "");

    auto all = run->Records();
    const auto seen = sequenceCounts(ContainerLines(all, "ext-2", "main"), "w");
    int lost = 0, duplicated = 0;
    for (long seq = 1; seq <= kLines; ++seq) {
      auto it = seen.find(seq);
      lost += it == seen.end();
      duplicated += it != seen.end() && it->second > 1;
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(duplicated, 0);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kLines)) << "sequence numbers beyond the count";
    EXPECT_FALSE(WithPrefix(all, "watch re-established on pods from resource version ").empty())
        << run->Out();
    auto resumed = WithPrefix(all, "re-establishing watch on pods from ");
    ASSERT_FALSE(resumed.empty());
    EXPECT_EQ(resumed[0]["level"], "info");
    EXPECT_TRUE(WithMessage(all, "type assert failure from runtinme object to pod").empty());
  }
}

}  // namespace
}  // namespace e2e
