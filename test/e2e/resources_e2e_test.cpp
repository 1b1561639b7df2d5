// The program where threads are scarce: inside a cgroup with a small pids.max (threads count
// against it, as in a pod with a PID limit). Its threads do not grow with the containers it
// follows; running out where nothing can wait ends the run with exit status 1 and a line on
// standard error, never an abort (SIGABRT, no word of why). Skipped where no pids cgroup can be
// made.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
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
      std::string dir = root;
      dir.append("/").append(name);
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

std::string lineOf(int pod, const std::string& container, int n) {
  return "p" + std::to_string(pod) + " " + container + " line " + std::to_string(n);
}

// The threads of a process now, from /proc.
int threadsOf(pid_t pid) {
  int n = 0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) n = std::stoi(line.substr(8));
  }
  return n;
}

// Thousands of containers followed at once inside a cgroup whose pids.max is far below one thread
// per container: the program's threads do not grow with the containers, nothing waits for
// threads, and every line arrives once.
TEST(Resources, ThousandsOfContainersOnAFewThreads) {
  constexpr int kPods = 1000;
  constexpr int kLines = 2;
  const std::vector<std::string> containers = {"main", "side"};
  auto cgroup = PidsCgroup::Make(64);
  if (!cgroup) GTEST_SKIP() << "no pids cgroup can be made here (needs a writable cgroup fs)";
  auto c = Cluster::Start();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Extension("ext", {{"zelto.tessaly.com/lastApplied", "2020-01-01T00:00:00Z"}}, 3));
  for (int i = 0; i < kPods; ++i) {
    const std::string pod = "ext-" + std::to_string(i);
    ASSERT_TRUE(c->Pod(pod, "ext", containers));
    for (const auto& container : containers) {
      std::string text;
      for (int n = 1; n <= kLines; ++n) text += lineOf(i, container, n) + "\n";
      ASSERT_TRUE(c->Log(pod, container, text));
    }
  }
  auto run = Run::Start({"ext"}, RunEnv(*c), cgroup->Launcher());
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->WaitOut("starting to monitor extension status"));
  // Every stream open at once, and the lines out.
  ASSERT_TRUE(c->WaitLogStreams(kPods * static_cast<int>(containers.size())));
  const int threads = threadsOf(run->Pid());
  std::printf("%d containers followed on %d threads\n", kPods * static_cast<int>(containers.size()),
              threads);
  ASSERT_TRUE(run->WaitOut(lineOf(kPods - 1, "side", kLines), std::chrono::seconds(120)));
  ASSERT_TRUE(c->SetState("ext", 4));
  EXPECT_EQ(run->Wait(std::chrono::seconds(120)), 0) << run->Err();
  EXPECT_EQ(run->Err(), "");

  auto all = run->Records();
  for (int i = 0; i < kPods; ++i) {
    for (const auto& container : containers) {
      std::vector<std::string> want;
      for (int n = 1; n <= kLines; ++n) want.push_back(lineOf(i, container, n));
      EXPECT_EQ(ContainerLines(all, "ext-" + std::to_string(i), container), want)
          << "pod " << i << " " << container;
    }
  }
  EXPECT_TRUE(WithPrefix(all, "cannot follow pod").empty());
  EXPECT_LT(threads, 40) << "threads grow with the containers";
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
