// A child process with its standard output and standard error captured: how the tests run the
// built program and watch what it prints while it runs.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/context.h"
#include "support/error.h"

namespace support {

class Subprocess {
 public:
  struct Options {
    std::vector<std::string> argv;        // argv[0] is the program's path
    std::vector<std::string> set_env;     // "NAME=value", added to or replacing ours
    std::vector<std::string> unset_env;   // names removed from ours
  };

  // Starts the program with standard input from /dev/null, an empty signal mask and default
  // signal actions, whatever this process has blocked.
  static Result<std::unique_ptr<Subprocess>> Start(const Options& options);
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  // Kills the child if it still runs, and reaps it.
  ~Subprocess();

  pid_t Pid() const { return pid_; }
  Result<void> Signal(int sig);

  // Reads the child's output until its standard output holds `text`. Fails when the output ends
  // without it or the context ends first.
  Result<void> WaitForStdout(const Context& ctx, std::string_view text);

  // Reads both outputs to their end and reaps the child: its exit status, or 128 + the signal
  // that ended it.
  Result<int> Wait(const Context& ctx);

  const std::string& Stdout() const { return out_; }
  const std::string& Stderr() const { return err_; }

 private:
  Subprocess() = default;
  // One round of waiting: reads what is available, or notices the child's end when both outputs
  // are closed. False when the context ended.
  bool pump(const Context& ctx, int wake_fd);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string out_;
  std::string err_;
};

}  // namespace support
