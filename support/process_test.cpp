/*
 * Starts small system programs through StartProcess and checks what the child really got: its
 * streams, environment, signal state, process group and descriptors. Several tests go through
 * run(), which puts the child's output on a pipe, drains it with readAll() and only then collects
 * the status with reap(). That order matters, since a child that has filled the pipe blocks until
 * someone reads, and waiting for it first could hang. On a passing run each started child is
 * reaped by its own test; the failure test depends on this, because it expects the process to have
 * no children at all.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace support {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Reads a descriptor to its end.
std::string readAll(int fd) {
  // A pipe ends only when the last copy of its writing end is closed, so a caller that holds one
  // must close it first or this never returns.
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before a byte arrives, which is neither the end nor a
    // failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Reaps the child: its exit status, or 128 + the signal that ended it.
int reap(pid_t pid) {
  int status = 0;
  // Without WUNTRACED, waitpid reports only children that have ended, so a status that is not an
  // exit below must be a signal.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid " << pid << ": " << ErrnoText(errno);
      return -1;
    }
  }
  // An exit with 3 gives 3 and a death by SIGKILL (9) gives 137; -1 is left for a failed wait.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The output of a child whose standard output is a pipe, read to its end, and its exit status.
struct Ran {
  std::string out;
  // Stays -1 when the start fails, a value that no exit status takes, so a check of the status
  // fails as well.
  int status = -1;
};
// Any `out` set by the caller is replaced. Only standard output is drained here, so the other
// streams should not be pipes: their parent ends just close on return.
Ran run(ProcessOptions options) {
  options.out = Stdio::Pipe();
  auto child = StartProcess(options);
  if (!child) {
    ADD_FAILURE() << child.error().Message();
    return {};
  }
  Ran r;
  r.out = readAll(child->out.Get());
  r.status = reap(child->pid);
  return r;
}

// The iterator's own descriptor on the directory is counted too. It adds the same to every call,
// so compare two results and do not read one as an exact number.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's in place, hence a string of our own that can be
    // modified.
    std::string tmpl = (std::filesystem::temp_directory_path() / "process-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    EXPECT_FALSE(path_.empty()) << ErrnoText(errno);
  }
  ~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST(StartProcess, PipesCarryEachStreamTheRightWay) {
  auto child = StartProcess(
      {.argv = {"/bin/sh", "-c", "read line; echo \"out:$line\"; echo err >&2"},
       .in = Stdio::Pipe(),
       .out = Stdio::Pipe(),
       .err = Stdio::Pipe()});
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_TRUE(child->in && child->out && child->err);
  // Without close-on-exec another child started meanwhile could inherit these ends and hold a pipe
  // open, so that its reader would never see the end.
  for (int fd : {child->in.Get(), child->out.Get(), child->err.Get()}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  ASSERT_EQ(::write(child->in.Get(), "hello\n", 6), 6);
  child->in.Reset();
  // Reading one stream to its end before the other works because the few bytes on standard error
  // fit in the pipe's buffer; a child that writes a lot to both could block.
  EXPECT_EQ(readAll(child->out.Get()), "out:hello\n");
  EXPECT_EQ(readAll(child->err.Get()), "err\n");
  EXPECT_EQ(reap(child->pid), 0);
}

TEST(StartProcess, StandardOutputGoesWhereAsked) {
  TempDir dir;
  int ours[2];
  ASSERT_EQ(::pipe2(ours, O_CLOEXEC), 0);
  UniqueFd ours_read(ours[0]), ours_write(ours[1]);
  struct Case {
    const char* name;
    Stdio out;
    std::function<std::string()> written;  // what reached the destination, read after the end
    std::string want;
  };
  const std::string file = dir.File("out");
  const Case cases[] = {
      {"file", Stdio::File(file, O_WRONLY | O_CREAT | O_TRUNC),
       [&] { return ReadFile(file).value_or("<unreadable>"); }, "hi\n"},
      {"descriptor of ours", Stdio::Fd(ours_write.Get()),
       [&] {
         // StartProcess leaves our writing end open, so it has to be closed here before the read
         // can reach its end.
         ours_write.Reset();
         return readAll(ours_read.Get());
       },
       "hi\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = StartProcess({.argv = {"/bin/echo", "hi"}, .out = c.out});
    ASSERT_TRUE(child) << child.error().Message();
    EXPECT_FALSE(child->out);  // no pipe, no parent end
    EXPECT_EQ(reap(child->pid), 0);
    EXPECT_EQ(c.written(), c.want);
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // No mode was passed, so this is the default of Stdio::File. A usual umask such as 022 takes
  // nothing away from 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // readlink prints one target per line. Descriptor 1 is left out because run() makes it a pipe.
  auto ran = run({.argv = {"/usr/bin/readlink", "/proc/self/fd/0", "/proc/self/fd/2"},
                  .in = Stdio::Null(),
                  .err = Stdio::Null()});
  EXPECT_EQ(ran.out, "/dev/null\n/dev/null\n");
  EXPECT_EQ(ran.status, 0);
}

TEST(StartProcess, EnvironmentIsOursOrTheGivenOneWithChanges) {
  ASSERT_EQ(::setenv("PROCESS_TEST_KEPT", "ours", 1), 0);
  ASSERT_EQ(::setenv("PROCESS_TEST_REPLACED", "ours", 1), 0);
  ASSERT_EQ(::setenv("PROCESS_TEST_REMOVED", "ours", 1), 0);
  auto ran = run({.argv = {"/usr/bin/env"},
                  .set_env = {"PROCESS_TEST_REPLACED=first", "PROCESS_TEST_NEW=new",
                              "PROCESS_TEST_REPLACED=second"},
                  .unset_env = {"PROCESS_TEST_REMOVED"}});
  EXPECT_EQ(ran.status, 0);
  // The added newline lets a search for "\nNAME=" match whole lines, including the first.
  const std::string lines = "\n" + ran.out;
  EXPECT_THAT(lines, HasSubstr("\nPROCESS_TEST_KEPT=ours\n"));
  EXPECT_THAT(lines, HasSubstr("\nPROCESS_TEST_NEW=new\n"));
  EXPECT_THAT(lines, HasSubstr("\nPROCESS_TEST_REPLACED=second\n"));
  // An environment can hold the same name twice, so finding the new value does not prove that the
  // old one is gone.
  EXPECT_THAT(lines, Not(HasSubstr("PROCESS_TEST_REPLACED=ours")));
  EXPECT_THAT(lines, Not(HasSubstr("PROCESS_TEST_REPLACED=first")));
  EXPECT_THAT(lines, Not(HasSubstr("PROCESS_TEST_REMOVED")));

  // A whole environment of the caller's replaces ours; the changes apply to it in the same way.
  ran = run({.argv = {"/usr/bin/env"},
             .env = std::vector<std::string>{"A=1", "B=2", "C=3"},
             .set_env = {"B=two"},
             .unset_env = {"C"}});
  // Comparing the whole output also shows any variable of ours that slipped in.
  EXPECT_EQ(ran.out, "A=1\nB=two\n");
  for (const char* name : {"PROCESS_TEST_KEPT", "PROCESS_TEST_REPLACED", "PROCESS_TEST_REMOVED"}) {
    ::unsetenv(name);
  }
}

// The child starts with nothing blocked or ignored, whatever this thread blocks and this process
// ignores, unless it is asked to keep them.
TEST(StartProcess, ResetsTheSignalMaskAndActionsUnlessToldToKeepThem) {
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  // One signal is blocked and a different one ignored, so each kind of state is checked by itself.
  // An ignored signal stays ignored across exec, whereas a handled one goes back to its default.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old_action), 0);

  // /proc/<pid>/status shows the masks in hexadecimal, bit n-1 for signal n.
  auto field = [](const std::string& status, const std::string& name) {
    // The newline and the tab tie the match to a whole field name; the 3 added below skips
    // newline, colon and tab, so for "SigBlk" the number starts 9 characters on.
    auto at = status.find("\n" + name + ":\t");
    // All bits set equals none of the expected values, so a missing field fails the test.
    if (at == std::string::npos) return ~0ull;
    return std::strtoull(status.c_str() + at + name.size() + 3, nullptr, 16);
  };
  // On x86 Linux, SIGUSR1 is 10 and gives 0x200, SIGUSR2 is 12 and gives 0x800.
  const unsigned long long usr1 = 1ull << (SIGUSR1 - 1), usr2 = 1ull << (SIGUSR2 - 1);
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "kept");
    auto ran = run({.argv = {"/bin/cat", "/proc/self/status"}, .reset_signals = reset});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(field(ran.out, "SigBlk"), reset ? 0 : usr1);
    // Only our two signals are compared, since the test process may itself have been started with
    // others ignored.
    EXPECT_EQ(field(ran.out, "SigIgn") & (usr1 | usr2), reset ? 0 : usr2);
  }

  // Mask and action outlive the test, so both are put back for the tests that follow.
  ASSERT_EQ(::sigaction(SIGUSR2, &old_action, nullptr), 0);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
}

TEST(StartProcess, ProcessGroupAndOtherDescriptors) {
  // A descriptor of ours without close-on-exec reaches the child unless others are closed.
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  UniqueFd leaky_read(leaky[0]), leaky_write(leaky[1]);
  // An inherited descriptor keeps its number in the child, so the shell can look for ours by that
  // number.
  const std::string probe = "test -e /proc/self/fd/" + std::to_string(leaky_read.Get()) +
                            " && echo open || echo closed";
  for (bool isolated : {false, true}) {
    SCOPED_TRACE(isolated ? "own group, others closed" : "our group, others kept");
    auto child = StartProcess({.argv = {"/bin/sh", "-c", "read x; " + probe},
                               .in = Stdio::Pipe(),
                               .out = Stdio::Pipe(),
                               .new_process_group = isolated,
                               .close_other_fds = isolated});
    ASSERT_TRUE(child) << child.error().Message();
    // Asked while the child still runs (it waits for its input).
    EXPECT_EQ(::getpgid(child->pid), isolated ? child->pid : ::getpgrp());
    // The shell's read fails at the end of input, but the semicolon lets the probe run all the
    // same.
    child->in.Reset();
    EXPECT_THAT(readAll(child->out.Get()), HasSubstr(isolated ? "closed\n" : "open\n"));
    EXPECT_EQ(reap(child->pid), 0);
  }
}

TEST(StartProcess, SearchesPathOnlyWhenAsked) {
  // Status 3 can only come from the script; a shell that was not found would not give it.
  auto ran = run({.argv = {"sh", "-c", "exit 3"}, .search_path = true});
  EXPECT_EQ(ran.status, 3);
  // Without the search, "sh" is a path relative to the working directory, where no such file is
  // expected.
  auto child = StartProcess({.argv = {"sh", "-c", "exit 3"}});
  ASSERT_FALSE(child);
  EXPECT_EQ(ErrnoOf(child.error()), ENOENT);
}

// Failures name the call and the errno, and leave nothing open and no child behind, also when
// pipes were already made for the start.
TEST(StartProcess, FailuresNameTheCallAndLeaveNothingBehind) {
  TempDir dir;
  const std::string not_executable = dir.File("not-executable");
  {
    // Mode 0644 has no execute bit for anyone, so the start is refused even when the tests run as
    // root.
    UniqueFd f(::open(not_executable.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(f) << ErrnoText(errno);
    ASSERT_EQ(::write(f.Get(), "#!/bin/sh\n", 10), 10);
  }
  struct Case {
    const char* name;
    ProcessOptions options;
    std::string message;
    std::string call;
    int err;
  };
  const Case cases[] = {
      {"missing program",
       {.argv = {"/nonexistent/prog"}, .in = Stdio::Pipe(), .out = Stdio::Pipe()},
       "start /nonexistent/prog: posix_spawn: no such file or directory",
       "posix_spawn",
       ENOENT},
      {"missing program on PATH",
       {.argv = {"no-such-program-here"}, .search_path = true, .out = Stdio::Pipe()},
       "start no-such-program-here: posix_spawnp: no such file or directory",
       "posix_spawnp",
       ENOENT},
      {"not executable",
       {.argv = {not_executable}, .out = Stdio::Pipe()},
       "start " + not_executable + ": posix_spawn: permission denied",
       "posix_spawn",
       EACCES},
      {"file that cannot be opened",
       {.argv = {"/bin/true"},
        .out = Stdio::Pipe(),
        .err = Stdio::File(dir.File("missing/err.log"), O_WRONLY | O_CREAT | O_TRUNC)},
       "start /bin/true: open " + dir.File("missing/err.log") + ": no such file or directory",
       "open",
       ENOENT},
      {"descriptor that is not open",
       {.argv = {"/bin/true"}, .out = Stdio::Pipe(), .err = Stdio::Fd(-1)},
       "start /bin/true: posix_spawn_file_actions_adddup2: bad file descriptor",
       "posix_spawn_file_actions_adddup2",
       EBADF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, right before the start, so that only what StartProcess leaves
    // open can change it.
    const size_t open_before = openDescriptors();
    auto child = StartProcess(c.options);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().Message(), c.message);
    const auto* detail = child.error().As<ProcessStartError>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->Call(), c.call);
    EXPECT_EQ(detail->Errno(), c.err);
    EXPECT_EQ(ErrnoOf(child.error()), c.err);
    EXPECT_EQ(openDescriptors(), open_before);
    int status;
    // With WNOHANG a child still running would give 0 and an ended one its pid. Only -1 with
    // ECHILD means there is neither.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  // An empty argv offers no name to report, so the message says "process" in its place.
  auto empty = StartProcess({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "start process: no program given");
}

TEST(OpenPidfd, ReadableOnceTheChildEnds) {
  auto child = StartProcess({.argv = {"/bin/cat"}, .in = Stdio::Pipe()});
  ASSERT_TRUE(child) << child.error().Message();
  auto pidfd = OpenPidfd(child->pid);
  ASSERT_TRUE(pidfd) << pidfd.error().Message();
  pollfd p{pidfd->Get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // still waiting for its input
  child->in.Reset();
  // The minute is only an upper bound for a slow machine; poll returns as soon as cat sees the end
  // of its input and exits.
  EXPECT_EQ(::poll(&p, 1, 60'000), 1);
  EXPECT_EQ(reap(child->pid), 0);

  // The reaping above is needed first: until then the ended child still holds its pid, and opening
  // it would succeed.
  auto gone = OpenPidfd(child->pid);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(),
            "pidfd_open " + std::to_string(child->pid) + ": no such process");
}

}  // namespace
}  // namespace support
