// Starting a thread when the process may have used up what it is allowed: a container's
// pids.max (threads count against it), RLIMIT_NPROC, or memory for a stack. std::jthread then
// throws; StartThread answers that as an error its caller can wait on and retry.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

#include "support/error.h"

namespace support {

// The text of a thread that could not be started, for the messages of those who retry.
inline Error ThreadStartError(const std::system_error& e) {
  return Errorf("cannot start a thread: {}", e.code().message());
}

template <class F>
Result<std::jthread> StartThread(F&& body) {
  try {
    return std::jthread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    return ThreadStartError(e);
  }
}

}  // namespace support
