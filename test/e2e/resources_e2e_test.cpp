// The program where threads are scarce: inside a cgroup whose pids.max is below what it needs
// (threads count against it, as in a pod with a PID limit). Pods it has no threads for wait for
// them and lose no line; running out where nothing can wait ends the run with exit status 1 and a
// line on standard error, never an abort (SIGABRT, no word of why). Skipped where no pids cgroup
// can be made.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "test/e2e/e2e.h"

namespace e2e {
namespace {

// A pids cgroup of its own (cgroup v1's pids hierarchy, or v2 where the pids controller is
// enabled for children of the root), removed again at the end.
class PidsCgroup {
 public:
  static std::unique_ptr<PidsCgroup> Make(int max) {
    const std::string name = "lc-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(max);
    for (const std::string root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
      if (!root.ends_with("/pids")) {  // v2: the controller must be on for the root's children
        std::ifstream controllers(root + "/cgroup.subtree_control");
        std::string line;
        std::getline(controllers, line);
        if (line.find("pids") == std::string::npos) continue;
      }
      const std::string dir = root + "/" + name;
      if (::mkdir(dir.c_str(), 0755) != 0) continue;
      std::unique_ptr<PidsCgroup> g(new PidsCgroup(dir));
      std::ofstream limit(dir + "/pids.max");
      limit << max << std::flush;
      if (!limit) continue;
      // Whether a process may be moved into it here (delegation, permissions).
      const std::string probe = "/bin/sh -c 'echo $$ > \"" + dir + "/cgroup.procs\"' 2>/dev/null";
      if (std::system(probe.c_str()) != 0) continue;
      return g;
    }
    return nullptr;
  }
  ~PidsCgroup() { ::rmdir(dir_.c_str()); }

  // A shell that moves itself into the cgroup, then becomes the program.
  std::vector<std::string> Launcher() const {
    return {"/bin/sh", "-c", "echo $$ > '" + dir_ + "/cgroup.procs' && exec \"$@\"", "sh"};
  }

 private:
  explicit PidsCgroup(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

std::string lineOf(int pod, int n) {
  return "p" + std::to_string(pod) + " line " + std::to_string(n);
}

// More pods than the limit leaves threads for: those beyond it wait, and are followed as followed
// pods are deleted and their threads come free. Every line arrives once, the run ends normally;
// a waiting pod deleted and created again under its name is followed once, as the new pod.
TEST(Resources, PodsBeyondAThreadLimitWaitForThreads) {
  constexpr int kPods = 24;
  constexpr int kLines = 3;
  auto cgroup = PidsCgroup::Make(40);
  if (!cgroup) GTEST_SKIP() << "no pids cgroup can be made here (needs a writable cgroup fs)";
  auto c = Cluster::Start();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Extension("ext", {{"zelto.tessaly.com/lastApplied", "2020-01-01T00:00:00Z"}}, 3));
  for (int i = 0; i < kPods; ++i) {
    const std::string pod = "ext-" + std::to_string(i);
    ASSERT_TRUE(c->Pod(pod, "ext", {"main"}));
    std::string text;
    for (int n = 1; n <= kLines; ++n) text += lineOf(i, n) + "\n";
    ASSERT_TRUE(c->Log(pod, "main", text));
  }
  auto run = Run::Start({"ext"}, RunEnv(*c), cgroup->Launcher());
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->WaitOut("starting to monitor extension status"));
  ASSERT_TRUE(run->WaitOut("trying again"));

  // A pod that has none of its lines out by now waits for threads (the followed ones are out in
  // milliseconds, and no thread comes free until a pod is deleted).
  run->ReadFor(std::chrono::milliseconds(500));
  int again = -1;
  for (int i = kPods - 1; i >= 0 && again < 0; --i) {
    if (run->Out().find("\"msg\":\"" + lineOf(i, 1) + "\"") == std::string::npos) again = i;
  }
  ASSERT_GE(again, 0);
  const std::string again_pod = "ext-" + std::to_string(again);
  ASSERT_TRUE(c->DeletePod(again_pod));
  ASSERT_TRUE(c->Pod(again_pod, "ext", {"main"}));
  ASSERT_TRUE(c->Log(again_pod, "main", "again 1\nagain 2\nagain 3\n"));
  auto lastLine = [&](int i) { return i == again ? std::string("again 3") : lineOf(i, kLines); };

  // Each pod is deleted once its last line is out, until every pod has been followed.
  std::set<int> deleted;
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(),
                                            std::chrono::seconds(120));
  while (static_cast<int>(deleted.size()) < kPods && !ctx.IsDone()) {
    const std::string out = run->Out();
    for (int i = 0; i < kPods; ++i) {
      if (deleted.contains(i)) continue;
      if (out.find("\"msg\":\"" + lastLine(i) + "\"") == std::string::npos) continue;
      // The pod created again stays to the end, so that a second start of it would show.
      if (i == again && static_cast<int>(deleted.size()) < kPods - 1) continue;
      ASSERT_TRUE(c->DeletePod("ext-" + std::to_string(i)));
      deleted.insert(i);
    }
    run->ReadFor(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(static_cast<int>(deleted.size()), kPods) << run->Out();
  ASSERT_TRUE(c->SetState("ext", 4));
  EXPECT_EQ(run->Wait(), 0) << run->Err();
  EXPECT_EQ(run->Err(), "");

  auto all = run->Records();
  for (int i = 0; i < kPods; ++i) {
    std::vector<std::string> want;
    for (int n = 1; n <= kLines; ++n) {
      want.push_back(i == again ? "again " + std::to_string(n) : lineOf(i, n));
    }
    EXPECT_EQ(ContainerLines(all, "ext-" + std::to_string(i), "main"), want) << "pod " << i;
  }
  EXPECT_FALSE(WithPrefix(all, "cannot follow pod ext-").empty());
  // However often a pod was tried, its wait is told once (the name created again is two pods).
  for (int i = 0; i < kPods; ++i) {
    EXPECT_LE(WithPrefix(all, "cannot follow pod ext-" + std::to_string(i) + " yet").size(),
              i == again ? 2u : 1u)
        << "pod " << i;
  }
}

// Too few threads for the run's own tasks: one line on standard error and exit status 1, not
// SIGABRT.
TEST(Resources, NoThreadsForTheRunItselfIsAnErrorNotAnAbort) {
  auto cgroup = PidsCgroup::Make(4);
  if (!cgroup) GTEST_SKIP() << "no pids cgroup can be made here (needs a writable cgroup fs)";
  auto c = Cluster::Start();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Extension("ext", json::object(), 3));
  ASSERT_TRUE(c->Pod("ext-1", "ext", {"main"}));
  auto run = Run::Start({"ext"}, RunEnv(*c), cgroup->Launcher());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Wait(), 1) << run->Err();
  EXPECT_NE(run->Err().find(
                "out of resources, err: cannot start a thread: Resource temporarily unavailable"),
            std::string::npos)
      << run->Err();
}

}  // namespace
}  // namespace e2e
