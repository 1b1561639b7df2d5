/*
 * Runs a child process and collects its two output streams in memory while a test waits on it.
 * WaitForStdout and Wait both loop over pump, which does one poll over the pipes, or over the
 * pidfd once both pipes are closed, together with an eventfd that wakes it when the context ends.
 * Output is read only during these calls, and what one call has gathered stays for the next.
 */
#include "test/process/subprocess.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/os.h"
#include "support/quote.h"

namespace testing_support {

using support::Error;
using support::Errorf;
using support::Result;

// The callback captures the descriptor by value and needs nothing else from this object.
ContextWakeFd::ContextWakeFd(const support::Context& ctx)
    : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  int fd = fd_;
  sub_ = ctx.OnDone([fd] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
}

ContextWakeFd::~ContextWakeFd() {
  // The subscription ends before the descriptor closes, or a late callback could write to a number
  // that is already in use again.
  sub_.Reset();
  ::close(fd_);
}

Result<std::unique_ptr<Subprocess>> Subprocess::Start(const Options& options) {
  auto child = support::StartProcess({.argv = options.argv,
                                      .set_env = options.set_env,
                                      .unset_env = options.unset_env,
                                      .in = support::Stdio::Null(),
                                      .out = support::Stdio::Pipe(),
                                      .err = support::Stdio::Pipe()});
  if (!child) return child.error();
  std::unique_ptr<Subprocess> p(new Subprocess());
  p->pid_ = child->pid;
  p->out_fd_ = std::move(child->out);
  p->err_fd_ = std::move(child->err);
  // From here on the destructor kills and reaps the child should the rest fail.
  auto pidfd = support::OpenPidfd(p->pid_);
  if (!pidfd) return pidfd.error();
  p->pidfd_ = std::move(*pidfd);
  return p;
}

Subprocess::~Subprocess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

Result<void> Subprocess::Signal(int sig) {
  // After reaping, the kernel may give the pid to another process, which a kill would then hit.
  if (reaped_) return Error("signal process: it has ended");
  if (::kill(pid_, sig) != 0) return support::PathError("kill", std::to_string(pid_), errno);
  return support::Ok();
}

bool Subprocess::pump(const support::Context& ctx, int wake_fd) {
  if (ctx.IsDone()) return false;
  pollfd fds[3];
  int n = 0;
  fds[n++] = {wake_fd, POLLIN, 0};
  if (out_fd_) fds[n++] = {out_fd_.Get(), POLLIN, 0};
  if (err_fd_) fds[n++] = {err_fd_.Get(), POLLIN, 0};
  // The exit is looked at only after both pipes have closed, so a reaped child means that all its
  // output was read.
  if (!out_fd_ && !err_fd_ && !reaped_) fds[n++] = {pidfd_.Get(), POLLIN, 0};
  // A failed poll, such as one interrupted by a signal, counts as an empty round and the caller
  // tries again.
  if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) return !ctx.IsDone();
  for (int i = 1; i < n; ++i) {
    // A hang-up sets revents too, so a closed pipe is still read down to its end.
    if (fds[i].revents == 0) continue;
    if (fds[i].fd == pidfd_.Get()) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = status;
      }
      continue;
    }
    char buf[8192];
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    bool is_out = fds[i].fd == out_fd_.Get();
    if (got <= 0) {
      (is_out ? out_fd_ : err_fd_).Reset();
      continue;
    }
    (is_out ? out_ : err_).append(buf, static_cast<size_t>(got));
  }
  return !ctx.IsDone();
}

Result<void> Subprocess::WaitForStdout(const support::Context& ctx, std::string_view text) {
  ContextWakeFd waker(ctx);
  // The search covers everything captured so far, so text that arrived during an earlier call
  // matches at once.
  while (out_.find(text) == std::string::npos) {
    if (!out_fd_) {
      return Errorf("standard output ended without {}; it holds {}, standard error {}",
                    support::Quote(text), support::Quote(out_), support::Quote(err_));
    }
    if (!pump(ctx, waker.fd())) return *ctx.Err();
  }
  return support::Ok();
}

Result<int> Subprocess::Wait(const support::Context& ctx) {
  ContextWakeFd waker(ctx);
  while (!reaped_) {
    if (!pump(ctx, waker.fd())) return *ctx.Err();
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // A child ended by SIGKILL, signal 9, gives 137, as a shell would report it.
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return Errorf("process {} ended in an unknown way: {}", pid_, status_);
}

}  // namespace testing_support
