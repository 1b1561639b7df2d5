// The program where threads are scarce: inside a cgroup whose pids.max is below what it needs
// (threads count against it, as in a pod with a PID limit). Running out of threads ends the run
// with exit status 1 and a line on standard error saying so, never an abort (SIGABRT, no word of
// why). Skipped where no pids cgroup can be made.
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
      std::ifstream controllers(root + "/cgroup.subtree_control");
      const bool v1 = root.ends_with("/pids");
      if (!v1) {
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

// Too few threads, at start-up (the run's own tasks) or later (a pod's tasks, once a few pods are
// followed): one line on standard error and exit status 1, not SIGABRT.
TEST(Resources, RunningOutOfThreadsIsAnErrorNotAnAbort) {
  struct Case {
    const char* name;
    int pids_max;
    int pods;
  };
  const Case cases[] = {{"at start-up", 4, 1}, {"with pods followed", 40, 24}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cgroup = PidsCgroup::Make(tc.pids_max);
    if (!cgroup) GTEST_SKIP() << "no pids cgroup can be made here (needs a writable cgroup fs)";
    auto c = Cluster::Start();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Extension("ext", json::object(), 3));
    for (int i = 0; i < tc.pods; ++i) ASSERT_TRUE(c->Pod("ext-" + std::to_string(i), "ext", {"main"}));
    auto run = Run::Start({"ext"}, RunEnv(*c), cgroup->Launcher());
    ASSERT_TRUE(run);
    EXPECT_EQ(run->Wait(), 1) << run->Err();
    EXPECT_NE(run->Err().find(
                  "out of resources, err: cannot start a thread: Resource temporarily unavailable"),
              std::string::npos)
        << run->Err();
  }
}

}  // namespace
}  // namespace e2e
