/*
 * Runs a child process and collects its two output streams through pipes. Start spawns it and
 * keeps the read ends and a pidfd; after that, output is read only while a caller is inside
 * WaitForStdout or Wait, both of which loop over pump. One pump round polls the open pipes
 * together with an eventfd that the context's end makes readable, so a single poll covers both.
 * Once both pipes have ended, pump turns to the pidfd and reaps the child, and the status stays
 * stored for Wait.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "support/os.h"
#include "support/quote.h"

extern char** environ;

namespace support {

namespace {

// Closes the descriptor it holds when it goes away.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor to the caller; the destructor then has nothing to close.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Starts from this process's environment, then removes, then sets, so a name in both lists ends up
// set. The map holds one entry per name: with "A=1" inherited and "A=2" in `set_env`, the child
// sees just "A=2".
std::vector<std::string> childEnvironment(const Subprocess::Options& o) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv);
  }
  for (const auto& name : o.unset_env) env.erase(name);
  for (const auto& kv : o.set_env) env[kv.substr(0, kv.find('='))] = kv;
  std::vector<std::string> out;
  for (auto& [name, kv] : env) out.push_back(std::move(kv));
  return out;
}

// Ends a context-bound wait: the eventfd becomes readable when the context ends.
class Waker {
 public:
  explicit Waker(const Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    int fd = fd_;
    // The callback captures the descriptor's number, not this object.
    sub_ = ctx.OnDone([fd] {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
  ~Waker() {
    // The subscription goes before the descriptor: a callback after the close would write to a
    // number that may already name another file.
    sub_.Reset();
    ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  Subscription sub_;
};

}  // namespace

Result<std::unique_ptr<Subprocess>> Subprocess::Start(const Options& options) {
  if (options.argv.empty()) return Error("start process: no program given");
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return PathError("pipe", "stdout", errno);
  // These guards close the pipe ends on every return. The write ends must be closed here even on
  // success, or reading would never meet the end of the output after the child has gone.
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return PathError("pipe", "stderr", errno);
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 lose the close-on-exec flag, so the child keeps 1 and 2 while the
  // original pipe ends close at its exec.
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // `envp` points into these strings, so they must stay alive and unchanged until the spawn.
  auto env_strings = childEnvironment(options);
  std::vector<char*> envp;
  for (auto& kv : env_strings) envp.push_back(kv.data());
  envp.push_back(nullptr);

  pid_t pid;
  // posix_spawn returns the error number itself and does not search PATH, so `argv[0]` has to be a
  // path.
  int rc = posix_spawn(&pid, options.argv[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return PathError("start", options.argv[0], rc);

  std::unique_ptr<Subprocess> p(new Subprocess());
  // The pid is stored before anything else can fail: if no pidfd is to be had, the return below
  // destroys `p`, which kills and reaps the child.
  p->pid_ = pid;
  p->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  p->out_fd_ = out_r.release();
  p->err_fd_ = err_r.release();
  if (p->pidfd_ < 0) return PathError("pidfd_open", options.argv[0], errno);
  return p;
}

Subprocess::~Subprocess() {
  // A child not yet reaped keeps its pid, so the number cannot have passed to another process.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (int fd : {pidfd_, out_fd_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

Result<void> Subprocess::Signal(int sig) {
  // After reaping, the system may give the pid to a new process, which the signal would then hit.
  if (reaped_) return Error("signal process: it has ended");
  if (::kill(pid_, sig) != 0) return PathError("kill", std::to_string(pid_), errno);
  return Ok();
}

bool Subprocess::pump(const Context& ctx, int wake_fd) {
  if (ctx.IsDone()) return false;
  pollfd fds[3];
  int n = 0;
  fds[n++] = {wake_fd, POLLIN, 0};
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  // The child's end is watched for only after both outputs are closed, so nothing it printed is
  // left unread when `reaped_` is set.
  if (out_fd_ < 0 && err_fd_ < 0 && !reaped_) fds[n++] = {pidfd_, POLLIN, 0};
  // A poll broken off by a signal counts as a round without news; the caller simply comes round
  // again.
  if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) return !ctx.IsDone();
  // Slot 0 is the wake-up descriptor. It is never read: its job is to end the poll, and the
  // context itself is asked at the end.
  for (int i = 1; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    if (fds[i].fd == pidfd_) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = status;
      }
      continue;
    }
    char buf[8192];
    // One read per descriptor and round; if more than 8192 bytes are waiting, the next poll
    // returns at once.
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    bool is_out = fds[i].fd == out_fd_;
    // End of output and a read error are treated alike: the descriptor is closed and set to -1,
    // which keeps it out of later polls.
    if (got <= 0) {
      ::close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
      continue;
    }
    (is_out ? out_ : err_).append(buf, static_cast<size_t>(got));
  }
  return !ctx.IsDone();
}

Result<void> Subprocess::WaitForStdout(const Context& ctx, std::string_view text) {
  Waker waker(ctx);
  // Searches all the output collected so far, so text split over two reads is found, and text that
  // came in before this call counts too.
  while (out_.find(text) == std::string::npos) {
    if (out_fd_ < 0) {
      return Errorf("standard output ended without {}; it holds {}, standard error {}",
                    Quote(text), Quote(out_), Quote(err_));
    }
    if (!pump(ctx, waker.fd())) return *ctx.Err();
  }
  return Ok();
}

Result<int> Subprocess::Wait(const Context& ctx) {
  Waker waker(ctx);
  // Once the child is reaped, a further call returns the same result without waiting.
  while (!reaped_) {
    if (!pump(ctx, waker.fd())) return *ctx.Err();
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // A child ended by SIGKILL, signal 9, gives 137, as a shell would report it.
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return Errorf("process {} ended in an unknown way: {}", pid_, status_);
}

}  // namespace support
