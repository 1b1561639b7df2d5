// A randomized run of pods coming, restarting and going while generators write into their
// containers, with the faults of a real cluster mixed in (log streams cut in the middle of a line
// or ended by the server, watches ended or expired, every connection reset, requests answered
// 429/503 with Retry-After): every line of every container instance, restarted ones included,
// reaches standard output exactly once and in order, and nothing of a pod it must not follow
// does.
//
// LC_SOAK_SECONDS sets how long the churn lasts (default 120), LC_SOAK_SEED the seed (default:
// from the clock; printed either way, so a failing run can be repeated).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test/e2e/e2e.h"

namespace e2e {
namespace {

// The cluster-wide faults a run mixes in unless LC_SOAK_CLUSTER_FAULTS names fewer: the watches
// ended, cleanly or with 410, every connection reset, and requests answered with Retry-After.
// Each kind alone has its own e2e test.
constexpr const char* kDefaultClusterFaults = "close,expire,reset,retry";

using namespace std::chrono_literals;

// The lines of every log count: the since-time lies before any pod exists.
constexpr const char* kSinceEverything = "2020-01-01T00:00:00Z";

long envNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtol(v, nullptr, 10);
}

// What the run must deliver of one generator's lines.
enum class Expect {
  kAll,       // the instance ran (or its generator was stopped and read) to the end: 1..written
  kPrefix,    // the pod went away abruptly: some 1..k, nothing after a gap
  kNothing,   // the pod is not one the program follows
};

struct Gen {
  std::string id, prefix, pod, container;
  bool followed = false;
  bool restarted = false;
  Expect expect = Expect::kAll;
  long lines = 0;  // the count kAll requires
  long line_size = 0;  // a whole line's length, its line feed included
};

struct PodState {
  std::string name;
  bool followed = false;
  std::vector<std::string> gens;  // prefixes of its live generators
  // Prefixes of the generators of its containers' earlier instances: the program reads what
  // they wrote after the restart, so a deletion may still cut it short.
  std::vector<std::string> restarted;
  bool first_lines_seen = false;
};

TEST(ChurnSoak, EveryFollowedLineOnceAndInOrder) {
  const long seconds = envNumber("LC_SOAK_SECONDS", 120);
  const unsigned seed = static_cast<unsigned>(
      envNumber("LC_SOAK_SEED", std::chrono::system_clock::now().time_since_epoch().count()));
  std::printf("churn soak: seed %u (LC_SOAK_SEED), %ld s (LC_SOAK_SECONDS)\n", seed, seconds);
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

  auto c = Cluster::Start();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Extension(
      "ext", {{"observability-deps", "dep"}, {"zelto.tessaly.com/lastApplied", kSinceEverything}},
      3));

  std::map<std::string, Gen> gens;      // by prefix
  std::map<std::string, PodState> pods;  // live pods by name
  int pod_serial = 0, gen_serial = 0, cut_pods = 0;

  auto startGen = [&](PodState& p, const std::string& container) {
    Gen g;
    g.prefix = "g" + std::to_string(++gen_serial);
    g.pod = p.name;
    g.container = container;
    const int rate = 20 + pick(180);
    g.line_size = 40 + pick(120);
    g.followed = p.followed;
    g.expect = p.followed ? Expect::kAll : Expect::kNothing;
    g.id = c->Generator({{"namespace", kNs},
                         {"pod", p.name},
                         {"container", container},
                         {"rate", rate},
                         {"lineSize", g.line_size},
                         {"prefix", g.prefix}});
    ASSERT_FALSE(g.id.empty());
    p.gens.push_back(g.prefix);
    gens[g.prefix] = g;
  };
  auto newPod = [&] {
    // Mostly pods of the extension and its dependency; some of another app, some opted out.
    static const char* const kApps[] = {"ext", "ext", "dep", "dep", "other", "ext-optout"};
    std::string kind = kApps[pick(6)];
    bool optout = kind == "ext-optout";
    std::string app = optout ? "ext" : kind;
    PodState p;
    p.name = kind + "-" + std::to_string(++pod_serial);
    p.followed = (app == "ext" || app == "dep") && !optout;
    std::vector<std::string> containers;
    for (int i = 0, n = 1 + pick(3); i < n; ++i) containers.push_back("c" + std::to_string(i));
    json labels = optout ? json{{"do-not-collect-logs", "yes"}} : json::object();
    if (pick(3) == 0) {
      // The first opening of each of its logs is cut somewhere, mid-line as a rule.
      ASSERT_FALSE(c->Fault({{"method", "GET"},
                             {"path", "/pods/" + p.name + "/log$"},
                             {"action", "cut"},
                             {"afterBytes", 200 + pick(4000)},
                             {"count", static_cast<int>(containers.size())}})
                       .empty());
      ++cut_pods;
    }
    ASSERT_TRUE(c->Pod(p.name, app, containers, labels));
    auto& stored = pods[p.name] = p;
    for (const auto& cn : containers) startGen(stored, cn);
  };
  // The final count of a stopped generator.
  auto stopGen = [&](Gen& g) -> long {
    auto r = c->Sim().Control("DELETE", "/__sim/generators/" + g.id);
    if (!r) ADD_FAILURE() << r.error().Message();
    json state = c->GeneratorState(g.id);
    return state.is_object() ? state.value("written", 0L) : 0L;
  };

  for (int i = 0; i < 4; ++i) newPod();

  const std::string err_path = c->Sim().Dir() + "/collector.err";
  auto run = RawRun::Start({"ext"}, RunEnv(*c), err_path);
  ASSERT_TRUE(run);
  OutputReader out(*run);
  ASSERT_TRUE(out.WaitFor("starting to monitor extension status"));

  // The first line of a generator on standard output: its instance is being followed.
  auto firstLine = [&](const Gen& g) { return "\"msg\":\"" + g.prefix + " 1 "; };
  auto lastLine = [&](const Gen& g, long n) {
    return "\"msg\":\"" + g.prefix + " " + std::to_string(n) + " ";
  };

  int restarts = 0, graceful = 0, abrupt = 0, left_running = 0, streams_ended = 0;
  int watches_ended = 0, resets = 0, overloads = 0;
  // LC_SOAK_CLUSTER_FAULTS picks the cluster-wide faults: of "close" (the watches end), "expire"
  // (they end with 410), "reset" (every connection) and "retry" (429/503 with Retry-After).
  std::vector<int> cluster_faults;
  {
    const char* env = std::getenv("LC_SOAK_CLUSTER_FAULTS");
    const std::string kinds = env != nullptr ? env : kDefaultClusterFaults;
    static const char* const kNames[] = {"close", "expire", "reset", "retry"};
    for (int k = 0; k < 4; ++k) {
      if (kinds.find(kNames[k]) != std::string::npos) cluster_faults.push_back(k);
    }
    std::printf("churn soak: cluster faults \"%s\" (LC_SOAK_CLUSTER_FAULTS)\n", kinds.c_str());
  }
  // The cluster-wide faults, each with its time, for the report of a failure.
  std::string faults;
  auto told = [&faults](const std::string& what) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) %
                    1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms.count()));
    faults += std::string("  ") + stamp + " " + what + "\n";
  };
  const auto end = support::Clock::now() + std::chrono::seconds(seconds);
  while (support::Clock::now() < end && !HasFatalFailure()) {
    support::Context::Background().WaitFor(std::chrono::milliseconds(100 + pick(300)));
    int action = pick(10);
    if (pods.size() < 3 || action < 3) {
      newPod();
      continue;
    }
    if (pick(8) == 0) {
      // The server ends every open log stream, each wherever it stands.
      ASSERT_TRUE(c->Sim().Control("DELETE", "/__sim/logs"));
      told("every log stream ended");
      ++streams_ended;
      continue;
    }
    if (!cluster_faults.empty() && pick(12) == 0) {
      // What the API server does to every client now and then: it ends the watches (at its own
      // time-out, or with 410 when it no longer has the history), or it restarts and every
      // connection goes down, or it is overloaded and asks to be asked later.
      switch (cluster_faults[static_cast<size_t>(pick(static_cast<int>(cluster_faults.size())))]) {
        case 0:
          ASSERT_TRUE(c->Sim().Control("POST", "/__sim/watches/close", "{}"));
          told("watches closed");
          ++watches_ended;
          break;
        case 1:
          ASSERT_TRUE(c->Sim().Control("POST", "/__sim/watches/expire", "{}"));
          ASSERT_TRUE(c->Sim().Control("POST", "/__sim/watches/close", "{}"));
          told("watches expired and closed");
          ++watches_ended;
          break;
        case 2:
          // The control call's own connection goes down with the others: its answer may be lost.
          (void)c->Sim().Control("POST", "/__sim/connections/reset");
          told("connections reset");
          ++resets;
          break;
        default:
          // On the collector's log openings (the test's own reads ask for no timestamps) or on
          // its pod list and watch.
          const bool logs = pick(2) == 0;
          ASSERT_FALSE(c->Fault({{"method", "GET"},
                                 {"path", logs ? "/log$" : "/pods$"},
                                 {"query", logs ? "timestamps=true" : ""},
                                 {"action", "status"},
                                 {"status", pick(2) == 0 ? 429 : 503},
                                 {"retryAfterSeconds", 1},
                                 {"count", 3}})
                           .empty());
          told(std::string("retry-after on ") + (logs ? "log openings" : "pod list and watch"));
          ++overloads;
          break;
      }
      continue;
    }
    auto it = pods.begin();
    std::advance(it, pick(static_cast<int>(pods.size())));
    PodState& p = it->second;
    if (action < 6 && p.followed) {
      // Restart one container that is being followed; its next instance is followed from its
      // start, and written into by a generator of its own.
      const size_t which = static_cast<size_t>(pick(static_cast<int>(p.gens.size())));
      Gen& g = gens[p.gens[which]];
      if (g.restarted) continue;
      ASSERT_TRUE(out.WaitFor(firstLine(g)));
      ASSERT_TRUE(c->RestartContainer(g.pod, g.container));
      g.restarted = true;
      // The first instance's whole log, as the server keeps it.
      auto prev = c->Sim().Api("GET", std::string("/api/v1/namespaces/") + kNs + "/pods/" + g.pod +
                                          "/log?previous=true&container=" + g.container);
      ASSERT_TRUE(prev) << prev.error().Message();
      long last = 0;
      size_t pos = prev->rfind(g.prefix + " ");
      if (pos != std::string::npos)
        last = std::strtol(prev->c_str() + pos + g.prefix.size(), nullptr, 10);
      g.lines = last;
      ++restarts;
      // The restart ended the old generator; its lines are final.
      stopGen(g);
      p.restarted.push_back(g.prefix);
      p.gens.erase(p.gens.begin() + static_cast<long>(which));
      startGen(p, g.container);
    } else if (action < 8) {
      // Stop writing, see the last line arrive, then delete: nothing may be missing.
      for (const auto& prefix : p.gens) {
        Gen& g = gens[prefix];
        long written = stopGen(g);
        if (g.expect == Expect::kAll) {
          g.lines = written;
          if (written > 0) {
            ASSERT_TRUE(out.WaitFor(lastLine(g, written)));
          }
        }
      }
      // The earlier instances too: with nothing written since the restart, no line of the
      // current instance shows that the program has read them to the end.
      for (const auto& prefix : p.restarted) {
        const Gen& g = gens[prefix];
        if (g.lines > 0) {
          ASSERT_TRUE(out.WaitFor(lastLine(g, g.lines)));
        }
      }
      ASSERT_TRUE(c->DeletePod(p.name));
      pods.erase(it);
      ++graceful;
    } else {
      // Delete while writing: the lines in flight may be cut off, never reordered or doubled;
      // so may those of an earlier instance the program has not read to the end yet.
      for (const auto* list : {&p.gens, &p.restarted}) {
        for (const auto& prefix : *list) {
          Gen& g = gens[prefix];
          if (g.expect == Expect::kAll) g.expect = Expect::kPrefix;
        }
      }
      ASSERT_TRUE(c->DeletePod(p.name));
      pods.erase(it);
      ++abrupt;
    }
  }

  // Stop every generator and let the last lines arrive, then end the run normally.
  for (auto& [name, p] : pods) {
    for (const auto& prefix : p.gens) {
      Gen& g = gens[prefix];
      long written = stopGen(g);
      if (g.expect == Expect::kAll) {
        g.lines = written;
        if (written > 0) {
          ASSERT_TRUE(out.WaitFor(lastLine(g, written)));
        }
        ++left_running;
      }
    }
    for (const auto& prefix : p.restarted) {
      const Gen& g = gens[prefix];
      if (g.lines > 0) {
        ASSERT_TRUE(out.WaitFor(lastLine(g, g.lines)));
      }
    }
  }
  auto memory = MemoryOf(run->Pid());
  ASSERT_TRUE(c->SetState("ext", 4));
  ASSERT_TRUE(out.WaitEnd());
  auto [wctx, wcancel] = support::WithTimeout(support::Context::Background(), 60s);
  auto status = run->Wait(wctx);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << ReadFile(err_path);
  EXPECT_EQ(ReadFile(err_path), "");

  // Every container line, by generator.
  std::map<std::string, std::vector<long>> seen;
  // Records shorter than a whole line: the part of a line the program had when the pod's
  // streams were cut by its deletion, written out as its last record. By generator, the place.
  std::map<std::string, size_t> cut_line;
  size_t total = 0;
  for (const auto& r : Records(out.Text())) {
    if (!r.contains("container")) continue;
    std::string msg = r.value("msg", "");
    if (r.value("level", "") != "info") {
      // The one record of a container that is no line: lines it could not get back.
      ADD_FAILURE() << r.value("pod", "") << "/" << r.value("container", "") << ": " << msg;
      continue;
    }
    std::string prefix = msg.substr(0, msg.find(' '));
    auto g = gens.find(prefix);
    if (msg.find(' ') == std::string::npos) {
      // A line cut short inside its generator's prefix ("g3" of "g37 ..."), which may be another
      // generator's whole prefix: the container's own generator whose prefix it begins.
      for (auto it = gens.begin(); it != gens.end(); ++it) {
        if (it->second.pod == r.value("pod", "") &&
            it->second.container == r.value("container", "") && it->first.starts_with(msg)) {
          g = it;
          prefix = it->first;
          break;
        }
      }
    }
    ASSERT_NE(g, gens.end()) << "a line no generator wrote: " << msg.substr(0, 200);
    EXPECT_EQ(r.value("pod", ""), g->second.pod);
    EXPECT_EQ(r.value("container", ""), g->second.container);
    EXPECT_EQ(r.value("namespace", ""), kNs);
    if (static_cast<long>(msg.size()) + 1 < g->second.line_size) {
      cut_line.try_emplace(prefix, seen[prefix].size());
    }
    seen[prefix].push_back(
        std::strtol(msg.c_str() + std::min(prefix.size(), msg.size()), nullptr, 10));
    ++total;
  }
  for (const auto& [prefix, g] : gens) {
    SCOPED_TRACE(prefix + " " + g.pod + "/" + g.container);
    auto got = seen[prefix];
    if (auto cut = cut_line.find(prefix); cut != cut_line.end()) {
      // Only a deletion cuts a line, and nothing of the generator may follow it.
      EXPECT_EQ(g.expect, Expect::kPrefix) << "a line cut short: record " << cut->second + 1;
      EXPECT_EQ(cut->second + 1, got.size()) << "records after a line cut short";
      got.resize(cut->second);
    }
    if (g.expect == Expect::kNothing) {
      EXPECT_TRUE(got.empty()) << got.size() << " lines of a pod that is not followed";
      continue;
    }
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] == static_cast<long>(i) + 1) continue;
      // What the program said about the pod, and what the cluster did, to tell why.
      std::string told;
      for (const auto& r : Records(out.Text())) {
        std::string msg = r.value("msg", "");
        if (!r.contains("container") && msg.find(g.pod) != std::string::npos) {
          told += "  " + r.value("time", "") + " " + msg.substr(0, 300) + "\n";
        }
      }
      FAIL() << "lost, doubled or out of order: line " << got[i] << " where " << i + 1
             << " was due\nthe program's records on the pod:\n"
             << told << "the cluster's faults:\n"
             << faults;
    }
    switch (g.expect) {
      case Expect::kAll: EXPECT_EQ(static_cast<long>(got.size()), g.lines); break;
      default: break;
    }
  }
  std::printf(
      "churn soak: %zu generators, %zu lines delivered; %d restarts, %d pods deleted after their "
      "last line, %d deleted while writing, %d running at the end; %d pods with cut log streams, "
      "%d times every log stream ended by the server; the watches ended %d times, every "
      "connection reset %d times, 3 requests answered 429/503 with Retry-After %d times\n",
      gens.size(), total, restarts, graceful, abrupt, left_running, cut_pods, streams_ended,
      watches_ended, resets, overloads);
  if (memory) {
    std::printf("churn soak: resident memory at the end %ld KiB, at its peak %ld KiB\n",
                memory->rss_kib, memory->peak_kib);
  }
}

}  // namespace
}  // namespace e2e
