// The built program against an API server that asks to be asked again later (429 and 503 with
// Retry-After, as priority and fairness or an overloaded server answer): every read it makes is
// retried after the delay asked for, and the run goes on to its normal end with every log line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "test/e2e/e2e.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSinceEverything = "2020-01-01T00:00:00Z";

TEST(ClientResilience, RetryAfterOnEveryReadOfTheRun) {
  auto c = Cluster::Start();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Extension(
      "ext", {{"observability-deps", "dep"}, {"zelto.tessaly.com/lastApplied", kSinceEverything}},
      3));
  ASSERT_TRUE(c->Pod("ext-1", "ext", {"main"}));
  constexpr int kLines = 300;
  const std::string gen = c->Generator({{"namespace", kNs},
                                        {"pod", "ext-1"},
                                        {"container", "main"},
                                        {"rate", 100},
                                        {"lineSize", 40},
                                        {"count", kLines},
                                        {"prefix", "g"}});
  ASSERT_FALSE(gen.empty());

  struct Read {
    const char* name;
    const char* path;   // regexp on the path
    const char* query;  // regexp on the query
    int status;
  };
  // The list's query holds selectors only; the watch's holds watch=true.
  const Read reads[] = {
      {"discovery", "^/apis$", "", 503},
      {"the Extension", "/extensions/ext$", "", 429},
      {"the pod list", "/namespaces/team-a/pods$", "^[^w]*$", 429},
      {"the pod watch", "/namespaces/team-a/pods$", "watch=", 503},
      {"the log open", "/pods/ext-1/log$", "container=main", 429},
  };
  constexpr int kTimes = 2;
  for (const Read& r : reads) {
    ASSERT_FALSE(c->Fault({{"method", "GET"},
                           {"path", r.path},
                           {"query", r.query},
                           {"count", kTimes},
                           {"action", "status"},
                           {"status", r.status},
                           {"retryAfterSeconds", 1}})
                     .empty())
        << r.name;
  }

  auto run = Run::Start({"ext"}, RunEnv(*c));
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->WaitOut("\"msg\":\"g 300 "));
  ASSERT_TRUE(c->SetState("ext", 4));
  EXPECT_EQ(run->Wait(), 0) << run->Err();
  EXPECT_EQ(run->Err(), "");

  // Every line once, in order.
  const auto all = run->Records();
  const auto lines = ContainerLines(all, "ext-1", "main");
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    EXPECT_EQ(lines[i].rfind("g " + std::to_string(i + 1) + " ", 0), 0u) << lines[i];
  }
  // No answer reached the program's own error handling (the errors of the run's end remain).
  for (const json& rec : all) {
    const std::string msg = rec.value("msg", "");
    EXPECT_EQ(msg.find("Too many requests"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("unable to handle the request"), std::string::npos) << msg;
  }
  EXPECT_TRUE(WithPrefix(all, "failed to get extension").empty()) << run->Out();

  // Each read was answered with Retry-After twice and tried again only after the delay.
  const auto journal = c->Sim().Journal();
  for (const Read& r : reads) {
    SCOPED_TRACE(r.name);
    const std::regex path(r.path), query(r.query);
    std::vector<json> seen;
    for (const json& e : journal) {
      if (e.value("method", "") != "GET") continue;
      if (!std::regex_search(e.value("path", ""), path)) continue;
      if (!std::regex_search(e.value("query", ""), query)) continue;
      seen.push_back(e);
    }
    ASSERT_GE(seen.size(), static_cast<size_t>(kTimes + 1));
    for (int i = 0; i < kTimes; ++i) EXPECT_EQ(seen[i].value("status", 0), r.status);
    EXPECT_NE(seen[kTimes].value("status", 0), r.status);
    for (int i = 1; i <= kTimes; ++i) {
      EXPECT_GE(kubesim::JournalTime(seen[i]) - kubesim::JournalTime(seen[i - 1]), 950ms)
          << "attempt " << i;
    }
  }
}

// The API server stops answering while its connections stay open (its kernel still acknowledges,
// so TCP keep-alive sees nothing): the client's health check gives the connections up after
// about 45 s, the log stream is opened again from where it stopped and the status polls go on,
// so the run still ends at the terminal state with every line once.
TEST(ClientResilience, SilentServerConnectionsAreGivenUp) {
  auto c = Cluster::Start();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Extension(
      "ext", {{"observability-deps", "dep"}, {"zelto.tessaly.com/lastApplied", kSinceEverything}},
      3));
  ASSERT_TRUE(c->Pod("ext-1", "ext", {"main"}));
  const std::string gen = c->Generator({{"namespace", kNs},
                                        {"pod", "ext-1"},
                                        {"container", "main"},
                                        {"rate", 20},
                                        {"lineSize", 40},
                                        {"prefix", "g"}});
  ASSERT_FALSE(gen.empty());
  auto run = Run::Start({"ext"}, RunEnv(*c));
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->WaitOut("\"msg\":\"g 5 "));
  const size_t opens = c->Requests("/pods/ext-1/log").size();
  auto frozen = c->Sim().Control("POST", "/__sim/connections/freeze");
  ASSERT_TRUE(frozen) << frozen.error().Message();
  const auto start = support::Clock::now();
  // The stream is opened again once its connection has been given up.
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), 120s);
  while (c->Requests("/pods/ext-1/log").size() == opens && !ctx.IsDone()) ctx.WaitFor(200ms);
  ASSERT_FALSE(ctx.IsDone()) << "the silent connection was never given up";
  const auto noticed = support::Clock::now() - start;
  std::printf("silent connections given up after %.1f s\n",
              std::chrono::duration<double>(noticed).count());
  EXPECT_LT(noticed, 90s);
  ASSERT_TRUE(c->Sim().Control("POST", "/__sim/connections/thaw"));

  ASSERT_TRUE(c->Sim().Control("DELETE", "/__sim/generators/" + gen));
  const long written = c->GeneratorState(gen).value("written", 0L);
  ASSERT_GT(written, 5);
  ASSERT_TRUE(run->WaitOut("\"msg\":\"g " + std::to_string(written) + " ", 120s));
  ASSERT_TRUE(c->SetState("ext", 4));
  EXPECT_EQ(run->Wait(120s), 0) << run->Err();
  const auto lines = ContainerLines(run->Records(), "ext-1", "main");
  ASSERT_EQ(lines.size(), static_cast<size_t>(written));
  for (long i = 0; i < written; ++i) {
    EXPECT_EQ(lines[i].rfind("g " + std::to_string(i + 1) + " ", 0), 0u) << lines[i];
  }
}

}  // namespace
}  // namespace e2e
