// TokenBucket: the client-side request rate limit (qps with bursts), as Kubernetes clients apply
// it to ordinary requests so that a busy client cannot flood the API server.
#pragma once

#include <mutex>

#include "support/context.h"
#include "support/error.h"

namespace kube {

class TokenBucket {
 public:
  // `burst` tokens to start with; one more every 1/qps seconds, never more than `burst`.
  TokenBucket(double qps, int burst, support::Clock::time_point now = support::Clock::now());

  // Takes a token and tells when its holder may go: `now` when one was there, else the time the
  // next token comes (the bucket goes into debt, so callers queue in order).
  support::Clock::time_point Reserve(support::Clock::time_point now);
  // Gives back a token whose holder did not go after all.
  void Unreserve();

  // Waits for a token under `ctx`. Fails at once, keeping no token, when the context's deadline
  // comes before the token would.
  support::Result<void> Wait(const support::Context& ctx);

 private:
  void refill(support::Clock::time_point now);

  std::mutex mu_;
  const double qps_;
  const double burst_;
  double tokens_;
  support::Clock::time_point last_;
};

}  // namespace kube
