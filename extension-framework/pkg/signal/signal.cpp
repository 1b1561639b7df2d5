#include "extension-framework/pkg/signal/signal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace extension_framework::signal {

namespace {

// The signal task with its descriptors. It lives until the process ends; a normal exit stops it
// through the eventfd, since a thread waiting for signals would otherwise never be joined.
class SignalTask {
 public:
  SignalTask(support::Context ctx, support::CancelFunc cancel, int signal_fd)
      : ctx_(std::move(ctx)), signal_fd_(signal_fd), stop_fd_(::eventfd(0, EFD_CLOEXEC)) {
    if (stop_fd_ < 0) fatal("signal handling: eventfd");
    thread_ = std::jthread(
        [this, cancel = std::move(cancel)](const std::stop_token& st) { run(st, cancel); });
  }
  ~SignalTask() {
    thread_.request_stop();
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(stop_fd_);
    ::close(signal_fd_);
  }

  const support::Context& Context() const { return ctx_; }

  [[noreturn]] static void fatal(const char* what) {
    std::perror(what);
    std::_Exit(1);
  }

 private:
  // Waits for the next signal; false when asked to stop.
  bool next(const std::stop_token& st) {
    while (!st.stop_requested()) {
      pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        fatal("signal handling: poll");
      }
      if (fds[1].revents != 0) return false;
      if (fds[0].revents == 0) continue;
      signalfd_siginfo info;
      ssize_t n = ::read(signal_fd_, &info, sizeof info);
      if (n == static_cast<ssize_t>(sizeof info)) return true;
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      fatal("signal handling: read");
    }
    return false;
  }

  void run(const std::stop_token& st, const support::CancelFunc& cancel) {
    // Either signal counts for either step.
    if (!next(st)) return;
    cancel();
    if (!next(st)) return;
    std::_Exit(1);
  }

  support::Context ctx_;
  int signal_fd_;
  int stop_fd_;
  std::jthread thread_;
};

std::optional<SignalTask> task;
std::once_flag once;

}  // namespace

support::Context GetContextWithOSSignalHandler() {
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked signals stay pending until the signal task reads them, so none is lost between
    // here and the task's first wait.
    if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
      errno = rc;
      SignalTask::fatal("signal handling: pthread_sigmask");
    }
    int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (fd < 0) SignalTask::fatal("signal handling: signalfd");
    auto [ctx, cancel] = support::WithCancel(support::Context::Background());
    task.emplace(std::move(ctx), std::move(cancel), fd);
  });
  return task->Context();
}

}  // namespace extension_framework::signal
