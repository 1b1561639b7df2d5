// The client facility's own log output and its global error handlers.
//
// The facility reports what it cannot return to a caller (a token file that could not be
// re-read, a failed background reload) as lines of text. They go to standard error until the
// program installs a destination of its own, typically a line writer on its logger.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "support/error.h"

namespace kube {

using LogOutput = std::function<void(std::string_view line)>;

// Installs the destination of the facility's log lines; an empty function restores standard
// error. Once this returns, the previous destination is no longer called, so its owner may
// destroy it. Lines are delivered one at a time, never concurrently.
void SetLogOutput(LogOutput output);

// Writes one line (without its line feed) to the current destination. Line feeds inside the
// text become blanks, so one call is always one line.
void LogLine(std::string_view line);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

using ErrorHandler = std::function<void(const support::Error&)>;

// Adds a handler that HandleError calls after those already registered. The first handler,
// always present, writes the error's text through the log output.
void AddErrorHandler(ErrorHandler handler);

// Reports an error that has no caller to return to (a failed background reload, for one).
void HandleError(const support::Error& err);

}  // namespace kube
