// The pieces of the resuming pod watch that need no server: what a new list changes, and the
// pauses between attempts.
#include "internal/logs-collector/operations/pod_watch.h"

#include <gtest/gtest.h>

namespace operations {
namespace {

using namespace std::chrono_literals;

// Name and resourceVersion are enough here: ReconcileWithList matches pods by name, and the
// resourceVersion shows which state of a pod came out.
kube::Pod pod(const std::string& name, const std::string& rv) {
  kube::Pod p;
  p.ObjectMeta.Name = name;
  p.ObjectMeta.ResourceVersion = rv;
  return p;
}

TEST(ReconcileWithList, GoneAreDeletedInTheirLastStateAndEveryListedPodIsAdded) {
  struct Case {
    const char* name;
    std::vector<kube::Pod> known;
    std::vector<kube::Pod> listed;
    std::vector<std::string> want;  // "TYPE name rv"
  };
  const Case cases[] = {
      {"nothing known, nothing listed", {}, {}, {}},
      {"all gone", {pod("a", "3"), pod("b", "4")}, {}, {"DELETED a 3", "DELETED b 4"}},
      {"all new, in list order", {}, {pod("z", "9"), pod("c", "8")}, {"ADDED z 9", "ADDED c 8"}},
      {"one stays (listed state), one goes, one comes",
       {pod("stay", "1"), pod("gone", "2")},
       {pod("new", "7"), pod("stay", "6")},
       {"DELETED gone 2", "ADDED new 7", "ADDED stay 6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, kube::Pod> known;
    // The map sorts by name, so the DELETED events come out in name order whatever order a case
    // lists its known pods in.
    for (const auto& p : c.known) known.emplace(p.ObjectMeta.Name, p);
    std::vector<std::string> got;
    for (const auto& e : ReconcileWithList(known, c.listed)) {
      // One string per event lets a single comparison check type, state and order together.
      got.push_back(e.Type + " " + e.Pod.ObjectMeta.Name + " " + e.Pod.ObjectMeta.ResourceVersion);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(WatchBackoff, OnceAtOnceThenDoublingWithJitterUpToTheCap) {
  const WatchRetry retry;  // the production figures
  for (unsigned seed : {1u, 7u, 12345u}) {
    SCOPED_TRACE(seed);
    WatchBackoff backoff(retry, seed);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(backoff.Next(), 0ms) << "the first attempt after a healthy watch waits for nothing";
      // Has to match the default initial_pause, the step that follows the zero pause.
      auto base = std::chrono::duration_cast<support::Clock::duration>(800ms);
      for (int i = 0; i < 10; ++i) {
        const auto pause = backoff.Next();
        // Next adds a jitter of up to one step and then caps the sum, so both bounds are capped
        // too: for i = 2 the step is 3200 ms and the pause lies between 3200 and 6400 ms, or at
        // the cap.
        EXPECT_GE(pause, std::min(base, retry.max_pause)) << i;
        EXPECT_LE(pause, std::min(2 * base, retry.max_pause)) << i;
        base *= 2;
      }
      // Once the step itself has reached the cap, the jitter is cut off entirely and the pause is
      // exact.
      EXPECT_EQ(backoff.Next(), retry.max_pause);
      // Only the step is reset; the generator runs on, so the second round draws other jitter.
      backoff.Reset();
    }
  }
}

}  // namespace
}  // namespace operations
