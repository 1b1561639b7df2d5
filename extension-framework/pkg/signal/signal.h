// The run context: a context that the first interrupt or terminate request cancels, so every
// blocking call of the run can stop in an orderly way; a second request ends the process at once
// with exit status 1.
#pragma once

#include "support/context.h"

namespace extension_framework::signal {

// Returns the process's run context; the first call sets up the signal handling and later calls
// return the same context.
//
// Call it first in main, before any other thread starts: it blocks SIGINT and SIGTERM in the
// calling thread, so that every thread started afterwards inherits the block and the signals
// reach only the signal task. A thread started earlier could still take a signal and die of it.
// Child processes inherit the block too: whoever starts one must reset its signal mask.
support::Context GetContextWithOSSignalHandler();

}  // namespace extension_framework::signal
