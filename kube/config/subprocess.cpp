#include "kube/config/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "support/os.h"
#include "support/process.h"

namespace kube {
namespace {

using support::ErrnoText;
using support::UniqueFd;

// The parent's end of a pipe never blocks: poll says when to read or write.
support::Result<void> setNonBlocking(const UniqueFd& fd) {
  int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return support::Errorf("exec: fcntl: {}", ErrnoText(errno));
  }
  return support::Ok();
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

  // The cancellation's wake-up: written by the context's callback, never read, so neither end
  // may block.
  int wake_fds[2];
  if (::pipe2(wake_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return support::Errorf("exec: pipe: {}", ErrnoText(errno));
  }
  UniqueFd wake_read(wake_fds[0]), wake_write(wake_fds[1]);

  std::vector<std::string> argv;
  argv.push_back(spec.path);
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> set_env;
  for (const auto& [name, value] : spec.env) set_env.push_back(name + "=" + value);
  auto child = support::StartProcess({.argv = std::move(argv),
                                      .search_path = true,
                                      .set_env = std::move(set_env),
                                      .in = support::Stdio::Null(),
                                      .out = support::Stdio::Pipe(),
                                      .err = support::Stdio::Pipe(),
                                      .new_process_group = true,
                                      .reset_signals = true,
                                      // Sockets and files of this process that were not opened
                                      // close-on-exec stay out of the child.
                                      .close_other_fds = true});
  if (!child) {
    const auto* failed = child.error().As<support::ProcessStartError>();
    if (failed == nullptr || !failed->Spawn()) return support::Wrap(child.error(), "exec");
    if (failed->Errno() == ENOENT) {
      return support::Error(fmt::format("exec: executable {} not found", spec.path),
                            CommandNotFound().Detail());
    }
    return support::Errorf("exec: fork/exec {}: {}", spec.path, ErrnoText(failed->Errno()));
  }
  const pid_t pid = child->pid;
  UniqueFd out = std::move(child->out), err = std::move(child->err);
  for (const UniqueFd* fd : {&out, &err}) {
    if (auto r = setNonBlocking(*fd); !r) {
      killAndReap(pid);
      return r.error();
    }
  }
  if (started) started(pid);

  // A pidfd tells when the child ends even while something else still holds its pipes.
  // Without one (a kernel before 5.3) a periodic look below stands in for it.
  auto opened = support::OpenPidfd(pid);
  UniqueFd pidfd = opened ? std::move(*opened) : UniqueFd();
  support::Subscription on_done = ctx.OnDone([fd = wake_write.Get()] {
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

  auto drain = [&](UniqueFd& fd, bool& open, bool is_out) -> support::Result<void> {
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
      fds[nfds++] = {out.Get(), POLLIN, 0};
    }
    if (err_open) {
      err_i = static_cast<int>(nfds);
      fds[nfds++] = {err.Get(), POLLIN, 0};
    }
    fds[nfds++] = {wake_read.Get(), POLLIN, 0};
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
      if (auto r = drain(out, out_open, true); !r) {
        stop();
        return r.error();
      }
    }
    if (n > 0 && err_i >= 0 && fds[err_i].revents != 0) {
      (void)drain(err, err_open, false);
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
