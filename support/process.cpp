/*
 * Starts child processes through posix_spawn, with each standard stream inherited, redirected or
 * piped. StartProcess prepares the three streams, turns them into dup2 actions, adds signal and
 * group attributes, builds the argument and environment arrays, and spawns. Descriptors opened on
 * the way are close-on-exec and held by UniqueFd, so an early return releases them and the child
 * gets them only as the copies dup2 makes. The parent's pipe ends move into the returned
 * ChildProcess.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

extern char** environ;

namespace support {

// Takes ownership of `fd`, which must not be the descriptor already held, since that one is closed
// first. A negative value means none is held.
void UniqueFd::Reset(int fd) {
  // A failing close leaves nothing to do: Linux has released the descriptor either way.
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = fd;
}

namespace {

// `call` goes into both the text and the ProcessStartError, so a caller can tell which step failed
// without parsing the message.
Error startError(std::string_view program, std::string_view call, int err) {
  return Error(fmt::format("start {}: {}: {}", program, call, ErrnoText(err)),
               std::make_shared<const ProcessStartError>(std::string(call), err));
}

// posix_spawn's two setup objects, destroyed when they go away once initialised. Their destroy
// calls cannot fail on an initialised object.
class FileActions {
 public:
  FileActions() = default;
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (ready_) (void)posix_spawn_file_actions_destroy(&actions_);
  }
  // To be called once, before Get is used. The result is an error number, not -1 with errno;
  // `ready_` keeps the destructor away from an object whose init failed.
  int Init() {
    int rc = posix_spawn_file_actions_init(&actions_);
    ready_ = rc == 0;
    return rc;
  }
  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ready_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() = default;
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  ~SpawnAttr() {
    if (ready_) (void)posix_spawnattr_destroy(&attr_);
  }
  int Init() {
    int rc = posix_spawnattr_init(&attr_);
    ready_ = rc == 0;
    return rc;
  }
  posix_spawnattr_t* Get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ready_ = false;
};

// One standard stream of the child as set up here.
struct Stream {
  UniqueFd child_end;  // opened for the child; closed here once it has started
  bool redirect = false;  // false keeps ours
  // For kFd this is the caller's descriptor, borrowed and not closed here; otherwise it is the
  // number held by `child_end`.
  int source = -1;        // what the child's stream is duplicated from
  // Set only for kPipe.
  UniqueFd parent_end;
};

// With one of our standard streams closed, a descriptor opened here can land on 0, 1 or 2, and
// the child's dup2 onto that number would replace it before it is used. Moves it above them.
Result<void> aboveStdio(UniqueFd& fd, std::string_view program) {
  if (fd.Get() > STDERR_FILENO) return Ok();
  // Picks the lowest free number from 3 up and keeps close-on-exec, which plain F_DUPFD would
  // drop.
  int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return startError(program, "fcntl", errno);
  fd.Reset(moved);
  return Ok();
}

// Fills `stream` for the child's descriptor `target`. Inherited and caller-given streams return
// early; the other kinds open something, which ends in `child_end` and passes through aboveStdio
// before its number is recorded as the source.
Result<void> prepare(const Stdio& stdio, int target, std::string_view program, Stream& stream) {
  switch (stdio.kind) {
    case Stdio::Kind::kInherit: return Ok();
    case Stdio::Kind::kFd:
      stream.redirect = true;
      stream.source = stdio.fd;
      return Ok();
    case Stdio::Kind::kNull:
    case Stdio::Kind::kFile: {
      const bool null = stdio.kind == Stdio::Kind::kNull;
      const std::string path = null ? "/dev/null" : stdio.path;
      const int flags = null ? (target == STDIN_FILENO ? O_RDONLY : O_WRONLY) : stdio.flags;
      int fd;
      do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, stdio.mode);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) {
        // Saved at once, because building the message allocates and could change errno.
        int err = errno;
        return Error(fmt::format("start {}: open {}: {}", program, path, ErrnoText(err)),
                     std::make_shared<const ProcessStartError>("open", err));
      }
      stream.child_end.Reset(fd);
      break;
    }
    case Stdio::Kind::kPipe: {
      int fds[2];
      // pipe2 sets close-on-exec in the same step, so a process started by another thread
      // meanwhile cannot inherit an end. A stray copy of the write end would keep the reader from
      // seeing end of file.
      if (::pipe2(fds, O_CLOEXEC) != 0) return startError(program, "pipe2", errno);
      UniqueFd read_end(fds[0]), write_end(fds[1]);
      // The child reads its standard input and writes the others.
      if (target == STDIN_FILENO) {
        stream.child_end = std::move(read_end);
        stream.parent_end = std::move(write_end);
      } else {
        stream.child_end = std::move(write_end);
        stream.parent_end = std::move(read_end);
      }
      break;
    }
  }
  // Only the child's end is a dup2 source, so the parent's end may keep a low number. The move has
  // to come before `source` is taken, as it changes the number.
  if (auto moved = aboveStdio(stream.child_end, program); !moved) return moved.error();
  stream.redirect = true;
  stream.source = stream.child_end.Get();
  return Ok();
}

// Takes the base list, `env` or else our own environment, drops names that are set or unset, and
// appends `set_env`. Setting a name beats unsetting it, and the last of several settings wins in
// its own place: A=1, B=2, A=3 gives B=2, A=3.
std::vector<std::string> childEnvironment(const ProcessOptions& options) {
  // Without a '=', find gives npos and the whole string is the name.
  auto nameOf = [](std::string_view kv) { return kv.substr(0, kv.find('=')); };
  std::unordered_map<std::string_view, size_t> winner;  // name -> index in set_env that wins
  for (size_t i = 0; i < options.set_env.size(); ++i) winner[nameOf(options.set_env[i])] = i;
  std::unordered_set<std::string_view> unset(options.unset_env.begin(), options.unset_env.end());

  std::vector<std::string> env;
  auto keep = [&](std::string_view kv) {
    std::string_view name = nameOf(kv);
    if (winner.count(name) == 0 && unset.count(name) == 0) env.emplace_back(kv);
  };
  if (options.env) {
    for (const auto& kv : *options.env) keep(kv);
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) keep(*e);
  }
  for (size_t i = 0; i < options.set_env.size(); ++i) {
    if (winner[nameOf(options.set_env[i])] == i) env.push_back(options.set_env[i]);
  }
  return env;
}

}  // namespace

Result<ChildProcess> StartProcess(const ProcessOptions& options) {
  if (options.argv.empty()) return Error("start process: no program given");
  const std::string& program = options.argv[0];

  Stream streams[3];
  const Stdio* stdio[3] = {&options.in, &options.out, &options.err};
  // The index doubles as the child's descriptor number: 0 is input, 1 output, 2 errors.
  for (int i = 0; i < 3; ++i) {
    if (auto r = prepare(*stdio[i], i, program, streams[i]); !r) return r.error();
  }

  FileActions actions;
  if (int rc = actions.Init(); rc != 0) {
    return startError(program, "posix_spawn_file_actions_init", rc);
  }
  // The child runs these in order, so a later source sees earlier redirections: with output going
  // to a file and errors to kFd 1, both reach the file.
  for (int i = 0; i < 3; ++i) {
    if (!streams[i].redirect) continue;
    if (int rc = posix_spawn_file_actions_adddup2(actions.Get(), streams[i].source, i); rc != 0) {
      return startError(program, "posix_spawn_file_actions_adddup2", rc);
    }
  }
  if (options.close_other_fds) {
    // Added after the dup2 actions, since it closes their sources, which mostly lie in the range
    // from 3 up.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(actions.Get(), STDERR_FILENO + 1);
        rc != 0) {
      return startError(program, "posix_spawn_file_actions_addclosefrom_np", rc);
    }
  }

  SpawnAttr attr;
  if (int rc = attr.Init(); rc != 0) return startError(program, "posix_spawnattr_init", rc);
  int flags = 0;
  // Blocked and ignored signals survive exec; this starts the child with nothing blocked and
  // default handling.
  if (options.reset_signals) {
    sigset_t none, all;
    if (::sigemptyset(&none) != 0) return startError(program, "sigemptyset", errno);
    if (::sigfillset(&all) != 0) return startError(program, "sigfillset", errno);
    if (int rc = posix_spawnattr_setsigmask(attr.Get(), &none); rc != 0) {
      return startError(program, "posix_spawnattr_setsigmask", rc);
    }
    if (int rc = posix_spawnattr_setsigdefault(attr.Get(), &all); rc != 0) {
      return startError(program, "posix_spawnattr_setsigdefault", rc);
    }
    // The values stored above take effect only with these flags.
    flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  }
  if (options.new_process_group) {
    // Group 0 makes the child the leader of a new group whose id is its own pid.
    if (int rc = posix_spawnattr_setpgroup(attr.Get(), 0); rc != 0) {
      return startError(program, "posix_spawnattr_setpgroup", rc);
    }
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (int rc = posix_spawnattr_setflags(attr.Get(), static_cast<short>(flags)); rc != 0) {
    return startError(program, "posix_spawnattr_setflags", rc);
  }

  // posix_spawn takes char* const[]; it does not write through them.
  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // `envp` points into these strings, so `env` must stay alive and unchanged until the spawn call
  // returns.
  std::vector<std::string> env = childEnvironment(options);
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp looks up a name without a slash in PATH; posix_spawn takes it as a path. Both
  // return the error number, so errno is not consulted.
  int rc = options.search_path ? ::posix_spawnp(&pid, program.c_str(), actions.Get(), attr.Get(),
                                                argv.data(), envp.data())
                               : ::posix_spawn(&pid, program.c_str(), actions.Get(), attr.Get(),
                                               argv.data(), envp.data());
  if (rc != 0) return startError(program, options.search_path ? "posix_spawnp" : "posix_spawn", rc);

  // The child ends opened here close as `streams` goes away: the child holds its own copies.
  ChildProcess child;
  // Nothing here waits for the child, so reaping this pid is left to the caller.
  child.pid = pid;
  child.in = std::move(streams[0].parent_end);
  child.out = std::move(streams[1].parent_end);
  child.err = std::move(streams[2].parent_end);
  return child;
}

// The descriptor becomes readable when the process exits, so it can be polled. On failure the pid
// stands in the path's place, as in "pidfd_open 1234: no such process".
Result<UniqueFd> OpenPidfd(pid_t pid) {
  long fd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec always
  if (fd < 0) return PathError("pidfd_open", std::to_string(pid), errno);
  return UniqueFd(static_cast<int>(fd));
}

}  // namespace support
