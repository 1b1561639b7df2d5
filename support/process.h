// Starting a program as a child process. This is the one place that sets posix_spawn up: every
// step of it is checked, and whatever it opens for the start is closed again on every path. What
// happens once the child runs (reading its output, waiting for it, killing it) is the caller's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/os.h"

namespace support {

// A file descriptor that is closed when its owner goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Where one of the child's standard streams comes from (standard input) or goes to.
struct Stdio {
  enum class Kind { kInherit, kNull, kFile, kFd, kPipe };

  // The same stream as ours.
  static Stdio Inherit() { return {}; }
  // /dev/null.
  static Stdio Null() { return {.kind = Kind::kNull}; }
  // A file opened with `flags` (O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, ...) and, when it is
  // created, `mode`. It is opened here, before the start, so that a failure names the file.
  static Stdio File(std::string path, int flags, mode_t mode = 0600) {
    return {.kind = Kind::kFile, .path = std::move(path), .flags = flags, .mode = mode};
  }
  // A descriptor of ours; it stays ours.
  static Stdio Fd(int fd) { return {.kind = Kind::kFd, .fd = fd}; }
  // A new pipe; ChildProcess holds the parent's end.
  static Stdio Pipe() { return {.kind = Kind::kPipe}; }

  Kind kind = Kind::kInherit;
  std::string path;
  int flags = 0;
  mode_t mode = 0;
  int fd = -1;
};

struct ProcessOptions {
  // argv[0] is the program: a path, or with `search_path` a name without a slash that is looked
  // up on our PATH.
  std::vector<std::string> argv;
  bool search_path = false;
  // The child's environment: `env` when given ("NAME=value" entries), else ours; the names in
  // `unset_env` removed from it, then the entries of `set_env` added, each replacing a value of
  // the same name (of two equal names in `set_env`, the later wins).
  std::optional<std::vector<std::string>> env;
  std::vector<std::string> set_env;
  std::vector<std::string> unset_env;
  Stdio in, out, err;
  // The child leads a process group of its own, so that one kill(-pid) also reaches what it
  // starts in turn.
  bool new_process_group = false;
  // The child starts with an empty signal mask and every signal at its default action. A signal
  // this process blocks (ours handles SIGINT and SIGTERM on a task of its own and blocks them in
  // every thread) or ignores would otherwise stay blocked or ignored in the child.
  bool reset_signals = true;
  // Descriptors above standard error are closed in the child, including any of ours that were not
  // opened close-on-exec.
  bool close_other_fds = false;
};

// A started child. Reaping it is the caller's task.
struct ChildProcess {
  pid_t pid = -1;
  // The parent's ends of the pipes asked for (the writing end for standard input), close-on-exec
  // and blocking; empty for a stream that is no pipe.
  UniqueFd in, out, err;
};

// The detail of StartProcess's errors: the call that failed and its errno (ErrnoOf reads it).
class ProcessStartError : public ErrnoDetail {
 public:
  ProcessStartError(std::string call, int err) : ErrnoDetail(err), call_(std::move(call)) {}
  // "posix_spawn", "pipe2", "open", ...
  const std::string& Call() const { return call_; }
  // True when the start itself failed (the program is missing or cannot be run), false when a
  // step before it did.
  bool Spawn() const { return call_ == "posix_spawn" || call_ == "posix_spawnp"; }

 private:
  std::string call_;
};

// Starts the program. A failure is "start <program>: <call>: <errno text>" (for a file,
// "start <program>: open <path>: <errno text>"), with a ProcessStartError as its detail; nothing
// is left open and no child runs after one.
Result<ChildProcess> StartProcess(const ProcessOptions& options);

// A pidfd for our child `pid`: it becomes readable when the child ends, so that its end can be
// waited for in poll beside other descriptors. Fails with "pidfd_open <pid>: <errno text>".
Result<UniqueFd> OpenPidfd(pid_t pid);

}  // namespace support
