// Running a helper program (a credential plugin) to completion under a context, without a shell.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/context.h"
#include "support/error.h"

namespace kube {

struct CommandSpec {
  std::string path;               // looked up on PATH when it holds no slash
  std::vector<std::string> args;  // after argv[0]
  // Added to the process environment; a name given here replaces the inherited value, and of
  // two equal names the later wins.
  std::vector<std::pair<std::string, std::string>> env;
  support::Clock::duration timeout = std::chrono::minutes(1);
  size_t max_stdout = 1 << 20;  // more output than this fails the run
  size_t stderr_tail = 1024;    // the last bytes of standard error kept for messages
};

struct CommandResult {
  std::string out;
  std::string err_tail;
  bool exited = false;  // false: ended by a signal
  int exit_code = 0;
  int signal = 0;
};

// The error of a program that could not be found, for Is() comparisons.
const support::Error& CommandNotFound();

// Starts `spec.path` with standard input on /dev/null, standard output and standard error
// captured, in a process group of its own, and waits for it to end. A non-zero exit is not an
// error here: the caller reads it from the result. The run fails, and the whole process group is
// killed, when `ctx` ends, when `spec.timeout` passes or when the output is too large.
// `started`, when set, learns the child's pid once it runs.
support::Result<CommandResult> RunCommand(const support::Context& ctx, const CommandSpec& spec,
                                          const std::function<void(pid_t)>& started = {});

}  // namespace kube
