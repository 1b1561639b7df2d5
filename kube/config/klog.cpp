/*
 * Sends log lines to a replaceable output, or to standard error when none is set, and passes
 * errors to a list of handlers. The first handler, installed on first use, logs the message
 * through LogLine. Output and handlers have separate mutexes.
 */
#include "kube/config/klog.h"

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace kube {
namespace {

struct LogState {
  std::mutex mu;  // held while a line is delivered, so a replaced output is idle on return
  LogOutput output;
};

LogState& logState() {
  static LogState* state = new LogState();  // never destroyed: logging may run at exit
  return *state;
}

// A destination that logs (through a failing writer, say) must not deadlock on itself.
thread_local bool in_output = false;

void writeStderr(std::string_view line) {
  std::string buf(line);
  buf.push_back('\n');
  std::string_view rest = buf;
  // A write may take only part of the buffer, so the rest is retried.
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

struct HandlerState {
  std::mutex mu;
  std::vector<ErrorHandler> handlers;
};

HandlerState& handlerState() {
  static HandlerState* state = [] {
    auto* s = new HandlerState();
    s->handlers.emplace_back([](const support::Error& err) { LogLine(err.Message()); });
    return s;
  }();
  return *state;
}

}  // namespace

void SetLogOutput(LogOutput output) {
  auto& st = logState();
  // Not to be called from inside an output, which runs with this mutex held.
  std::lock_guard lock(st.mu);
  st.output = std::move(output);
}

void LogLine(std::string_view line) {
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Keeps one call to one line: "a\nb\n" becomes "a b".
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // Checked before locking, since this thread already holds the mutex.
  if (in_output) {
    writeStderr(text);
    return;
  }
  auto& st = logState();
  std::lock_guard lock(st.mu);
  if (!st.output) {
    writeStderr(text);
    return;
  }
  // The destructor clears the flag even if the output throws.
  struct Reentry {
    Reentry() { in_output = true; }
    ~Reentry() { in_output = false; }
  } reentry;
  st.output(text);
}

void AddErrorHandler(ErrorHandler handler) {
  auto& st = handlerState();
  std::lock_guard lock(st.mu);
  st.handlers.push_back(std::move(handler));
}

void HandleError(const support::Error& err) {
  std::vector<ErrorHandler> handlers;
  {
    auto& st = handlerState();
    std::lock_guard lock(st.mu);
    // Copied so that handlers run unlocked and may add handlers or report errors themselves.
    handlers = st.handlers;
  }
  for (const auto& h : handlers) h(err);
}

}  // namespace kube
