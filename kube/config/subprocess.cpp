#include "kube/config/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "support/os.h"

extern char** environ;

namespace kube {
namespace {

using support::ErrnoText;

// Closes the descriptor it holds when it goes away.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

support::Result<void> makePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return support::Errorf("exec: pipe: {}", ErrnoText(errno));
  p.read.Reset(fds[0]);
  p.write.Reset(fds[1]);
  // The parent's ends never block: poll says when to read.
  ::fcntl(p.read.Get(), F_SETFL, ::fcntl(p.read.Get(), F_GETFL) | O_NONBLOCK);
  return support::Ok();
}

// The inherited environment with `extra` laid over it, in the form execve takes.
std::vector<std::string> buildEnv(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::unordered_map<std::string_view, size_t> last;  // name -> index of the value that wins
  for (size_t i = 0; i < extra.size(); ++i) last[extra[i].first] = i;
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string_view name = kv.substr(0, eq);
    if (last.count(name) == 0) env.emplace_back(kv);
  }
  for (size_t i = 0; i < extra.size(); ++i) {
    if (last[extra[i].first] == i) env.push_back(extra[i].first + "=" + extra[i].second);
  }
  return env;
}

// Kills the child's whole group (a shell script's own children too) and reaps the child.
void killAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

const support::Error& CommandNotFound() {
  static const support::Error err = support::Error::Sentinel("executable not found");
  return err;
}

support::Result<CommandResult> RunCommand(const support::Context& ctx, const CommandSpec& spec,
                                          const std::function<void(pid_t)>& started) {
  if (auto err = ctx.Err())
    return support::Wrap(*err, fmt::format("exec: executable {}", spec.path));

  Pipe out, err, wake;
  if (auto r = makePipe(out); !r) return r.error();
  if (auto r = makePipe(err); !r) return r.error();
  if (auto r = makePipe(wake); !r) return r.error();
  ::fcntl(wake.write.Get(), F_SETFL, ::fcntl(wake.write.Get(), F_GETFL) | O_NONBLOCK);

  std::vector<std::string> argv_text;
  argv_text.push_back(spec.path);
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = buildEnv(spec.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write.Get(), STDERR_FILENO);
  // Sockets and files of this process that were not opened close-on-exec stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, spec.path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (rc == ENOENT) {
      return support::Error(fmt::format("exec: executable {} not found", spec.path),
                            CommandNotFound().Detail());
    }
    return support::Errorf("exec: fork/exec {}: {}", spec.path, ErrnoText(rc));
  }
  out.write.Reset();
  err.write.Reset();
  if (started) started(pid);

  // A pidfd tells when the child ends even while something else still holds its pipes.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  support::Subscription on_done = ctx.OnDone([fd = wake.write.Get()] {
    char c = 1;
    [[maybe_unused]] auto n = ::write(fd, &c, 1);
  });

  const auto deadline = support::Clock::now() + spec.timeout;
  CommandResult result;
  std::string err_buf;
  bool out_open = true, err_open = true, exited = false;
  int status = 0;
  char buf[16384];
  // Ends what still runs: the child, or once it has been reaped, what is left of its group (a
  // child of a shell script still holding the pipes).
  auto stop = [&] {
    if (!exited) {
      killAndReap(pid);
    } else {
      ::kill(-pid, SIGKILL);
    }
  };

  auto drain = [&](Fd& fd, bool& open, bool is_out) -> support::Result<void> {
    for (;;) {
      ssize_t n = ::read(fd.Get(), buf, sizeof buf);
      if (n > 0) {
        if (is_out) {
          if (result.out.size() + static_cast<size_t>(n) > spec.max_stdout) {
            return support::Errorf(
                "exec: executable {} wrote more than {} bytes to standard output", spec.path,
                spec.max_stdout);
          }
          result.out.append(buf, static_cast<size_t>(n));
        } else {
          err_buf.append(buf, static_cast<size_t>(n));
          if (err_buf.size() > 2 * spec.stderr_tail + sizeof buf) {
            err_buf.erase(0, err_buf.size() - spec.stderr_tail);
          }
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return support::Ok();
      open = false;  // end of file, or a read error that ends the stream just the same
      fd.Reset();
      return support::Ok();
    }
  };

  while (out_open || err_open || !exited) {
    pollfd fds[4];
    nfds_t nfds = 0;
    int out_i = -1, err_i = -1, pid_i = -1;
    if (out_open) {
      out_i = static_cast<int>(nfds);
      fds[nfds++] = {out.read.Get(), POLLIN, 0};
    }
    if (err_open) {
      err_i = static_cast<int>(nfds);
      fds[nfds++] = {err.read.Get(), POLLIN, 0};
    }
    fds[nfds++] = {wake.read.Get(), POLLIN, 0};
    if (!exited && pidfd.Get() >= 0) {
      pid_i = static_cast<int>(nfds);
      fds[nfds++] = {pidfd.Get(), POLLIN, 0};
    }

    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - support::Clock::now());
    int wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
    // Without a pidfd only a periodic look tells that a child with closed pipes has ended.
    if (!exited && pidfd.Get() < 0 && !out_open && !err_open) wait_ms = std::min(wait_ms, 20);
    int n = ::poll(fds, nfds, wait_ms);
    if (n < 0 && errno != EINTR) {
      int e = errno;
      stop();
      return support::Errorf("exec: poll: {}", ErrnoText(e));
    }
    if (auto cerr = ctx.Err()) {
      stop();
      return support::Wrap(*cerr, fmt::format("exec: executable {}", spec.path));
    }
    if (n > 0 && out_i >= 0 && fds[out_i].revents != 0) {
      if (auto r = drain(out.read, out_open, true); !r) {
        stop();
        return r.error();
      }
    }
    if (n > 0 && err_i >= 0 && fds[err_i].revents != 0) {
      (void)drain(err.read, err_open, false);
    }
    if (!exited && (pidfd.Get() < 0 || (n > 0 && pid_i >= 0 && fds[pid_i].revents != 0))) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        exited = true;
      } else if (w < 0 && errno != EINTR) {
        int e = errno;
        killAndReap(pid);
        return support::Errorf("exec: wait for {}: {}", spec.path, ErrnoText(e));
      }
    }
    if ((out_open || err_open || !exited) && support::Clock::now() >= deadline) {
      stop();
      auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(spec.timeout).count();
      return support::Errorf("exec: executable {} did not finish within {}s", spec.path, secs);
    }
  }

  if (err_buf.size() > spec.stderr_tail) err_buf.erase(0, err_buf.size() - spec.stderr_tail);
  result.err_tail = std::move(err_buf);
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace kube
