// How the pod watch is re-established after the API server ended it (see pod_watch.h).
#pragma once

#include <chrono>

#include "support/context.h"

namespace operations {

// How a watch that ended is re-established. The pauses are client-go's reflector's; giving up
// after minutes rather than never keeps a run that can no longer see its pods from following
// the wrong set until the process time-out.
struct WatchRetry {
  // The first pause after a failed attempt; each further one doubles, up to `max_pause`. Each
  // pause gets up to as much again of random jitter (still at most `max_pause`), so that many
  // clients cut off together do not come back together.
  support::Clock::duration initial_pause = std::chrono::milliseconds(800);
  support::Clock::duration max_pause = std::chrono::seconds(30);
  // A watch that stayed open this long, or delivered an event, was healthy: the next attempt
  // after its end starts at once, and the pauses start over.
  support::Clock::duration healthy_after = std::chrono::seconds(1);
  // Attempts that keep failing for this long since the last healthy watch end the watch with
  // the last failure.
  support::Clock::duration give_up_after = std::chrono::minutes(5);
};

}  // namespace operations
