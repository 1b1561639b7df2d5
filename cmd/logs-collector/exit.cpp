#include "cmd/logs-collector/exit.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace logs_collector {

void exitWithError(const support::Error& err, std::string_view message) {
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
