// The one way a failed start-up or run ends the process.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "support/error.h"
#include "support/line_writer.h"

namespace logs_collector {

// How long the output gets, once the run is ending (a termination signal, the time-out, a
// terminal state, a failure), to take the records still in flight; then they are given up. A few
// seconds are plenty for a reader that reads (what is in flight is a few MiB at most), while a
// reader that stopped reading cannot keep the process past the kubelet's grace period (30 s by
// default): the process ends within about this long after the signal.
inline constexpr auto kOutputGrace = std::chrono::seconds(3);

// Names the line writer that carries the client facility's log lines, so that a failure exit
// lets the lines written into it so far reach the output first; nullptr when it is gone.
void drainBeforeExit(support::LineWriter* client_log);

// Lets the records already logged reach standard output (those still in the client-log writer
// and every logger's queued ones), for at most kOutputGrace; then writes "<message> <error>" as
// one line on standard error and ends the process at once with exit status 1: no destructors
// run, since tasks of the run may still be using what they would destroy. Never writes a record
// of its own: the fatal line goes to standard error, apart from the records.
[[noreturn]] void exitWithError(const support::Error& err, std::string_view message);

// Installed first thing: an exception that reaches no caller because the process ran out of
// threads or memory (std::system_error with EAGAIN or ENOMEM, as a thread that cannot be started
// throws under a pod's PID limit, or std::bad_alloc) writes "out of resources, err: ..." on
// standard error and ends the process at once with exit status 1, where it would otherwise abort
// (SIGABRT, with no word of why); the records still in flight are not waited for. Any other such
// exception still aborts.
void exitOnResourceExhaustion();

// Does nothing when `err` is absent.
inline void exitIfError(const std::optional<support::Error>& err, std::string_view message) {
  if (err) exitWithError(*err, message);
}

template <class T>
void exitIfError(const support::Result<T>& result, std::string_view message) {
  if (!result) exitWithError(result.error(), message);
}

}  // namespace logs_collector
