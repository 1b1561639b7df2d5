// The one way a failed start-up or run ends the process.
#pragma once

#include <optional>
#include <string_view>

#include "support/error.h"

namespace logs_collector {

// Writes "<message> <error>" as one line on standard error and ends the process at once with
// exit status 1: no destructors run, since tasks of the run may still be using what they would
// destroy. Never touches the logger, whose records go to standard output.
[[noreturn]] void exitWithError(const support::Error& err, std::string_view message);

// Does nothing when `err` is absent.
inline void exitIfError(const std::optional<support::Error>& err, std::string_view message) {
  if (err) exitWithError(*err, message);
}

template <class T>
void exitIfError(const support::Result<T>& result, std::string_view message) {
  if (!result) exitWithError(result.error(), message);
}

}  // namespace logs_collector
