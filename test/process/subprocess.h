// A child process with its standard output and standard error captured: how the tests run the
// built program, kubectl and the probes, and watch what they print while they run.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/context.h"
#include "support/error.h"
#include "support/process.h"

namespace testing_support {

// An eventfd that becomes readable when a context ends, so that a poll over a child's pipes also
// ends with the context.
class ContextWakeFd {
 public:
  explicit ContextWakeFd(const support::Context& ctx);
  ~ContextWakeFd();
  ContextWakeFd(const ContextWakeFd&) = delete;
  ContextWakeFd& operator=(const ContextWakeFd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  support::Subscription sub_;
};

class Subprocess {
 public:
  struct Options {
    std::vector<std::string> argv;        // argv[0] is the program's path
    std::vector<std::string> set_env;     // "NAME=value", added to or replacing ours
    std::vector<std::string> unset_env;   // names removed from ours
  };

  // Starts the program with standard input from /dev/null, an empty signal mask and default
  // signal actions, whatever this process has blocked.
  static support::Result<std::unique_ptr<Subprocess>> Start(const Options& options);
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  // Kills the child if it still runs, and reaps it.
  ~Subprocess();

  pid_t Pid() const { return pid_; }
  support::Result<void> Signal(int sig);

  // Reads the child's output until its standard output holds `text`. Fails when the output ends
  // without it or the context ends first.
  support::Result<void> WaitForStdout(const support::Context& ctx, std::string_view text);

  // Reads both outputs to their end and reaps the child: its exit status, or 128 + the signal
  // that ended it.
  support::Result<int> Wait(const support::Context& ctx);

  const std::string& Stdout() const { return out_; }
  const std::string& Stderr() const { return err_; }

 private:
  Subprocess() = default;
  // One round of waiting: reads what is available, or notices the child's end when both outputs
  // are closed. False when the context ended.
  bool pump(const support::Context& ctx, int wake_fd);

  pid_t pid_ = -1;
  support::UniqueFd pidfd_;
  support::UniqueFd out_fd_;
  support::UniqueFd err_fd_;
  bool reaped_ = false;
  int status_ = 0;
  std::string out_;
  std::string err_;
};

}  // namespace testing_support
