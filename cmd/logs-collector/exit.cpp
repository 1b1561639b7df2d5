#include "cmd/logs-collector/exit.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "support/context.h"
#include "support/log.h"

namespace logs_collector {

namespace {

// Set and read on the main thread only, as exitWithError is only ever called there.
support::LineWriter* drain_writer = nullptr;

}  // namespace

void drainBeforeExit(support::LineWriter* client_log) { drain_writer = client_log; }

void exitWithError(const support::Error& err, std::string_view message) {
  // The line that explains a start-up failure often comes from the client facility, through its
  // writer's line task: without this it was mostly lost to the exit.
  const auto deadline = support::Clock::now() + kOutputGrace;
  if (drain_writer != nullptr) {
    auto [ctx, cancel] = support::WithDeadline(support::Context::Background(), deadline);
    drain_writer->CloseAndWait(ctx);
  }
  support::FlushOutputs(deadline);

  // One write, so the line stays whole whatever else writes to standard error.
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
  std::_Exit(1);
}

}  // namespace logs_collector
