#include "cmd/logs-collector/exit.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "support/context.h"
#include "support/log.h"

namespace logs_collector {

namespace {

// Set and read on the main thread only, as exitWithError is only ever called there.
support::LineWriter* drain_writer = nullptr;

}  // namespace

void drainBeforeExit(support::LineWriter* client_log) { drain_writer = client_log; }

namespace {

// One write, so the line stays whole whatever else writes to standard error.
void writeFatalLine(const support::Error& err, std::string_view message) {
  std::string line;
  line.reserve(message.size() + err.Message().size() + 2);
  line.append(message).append(" ").append(err.Message()).append("\n");
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// What ran out, when the exception that reached no caller says the process did; nullopt for any
// other exception.
std::optional<std::string> exhausted() {
  std::exception_ptr e = std::current_exception();
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    if (err.code() == std::errc::resource_unavailable_try_again ||
        err.code() == std::errc::not_enough_memory) {
      return fmt::format("cannot start a thread: {}", err.code().message());
    }
  } catch (const std::bad_alloc&) {
    return std::string("out of memory");
  } catch (...) {
  }
  return std::nullopt;
}

std::terminate_handler previous_handler = nullptr;

[[noreturn]] void onTerminate() {
  if (auto what = exhausted()) {
    // Threads that run out at the same moment: the first one ends the process, the others wait
    // for that.
    static std::atomic_flag ending;
    if (ending.test_and_set()) {
      for (;;) ::pause();
    }
    // From any thread, and with whatever locks it holds still held (a throw that reaches
    // std::terminate unwinds nothing): the records in flight are not waited for, as taking the
    // output's lock could wait forever.
    writeFatalLine(support::Error(*what), "out of resources, err:");
    std::_Exit(1);
  }
  if (previous_handler != nullptr) previous_handler();
  std::abort();
}

}  // namespace

void exitWithError(const support::Error& err, std::string_view message) {
  // The line that explains a start-up failure often comes from the client facility, through its
  // writer's line task: without this it was mostly lost to the exit.
  const auto deadline = support::Clock::now() + kOutputGrace;
  if (drain_writer != nullptr) {
    auto [ctx, cancel] = support::WithDeadline(support::Context::Background(), deadline);
    drain_writer->CloseAndWait(ctx);
  }
  support::FlushOutputs(deadline);
  writeFatalLine(err, message);
  std::_Exit(1);
}

void exitOnResourceExhaustion() { previous_handler = std::set_terminate(onTerminate); }

}  // namespace logs_collector
