// Watcher: the events of a watch request, read one by one from its response stream.
//
// The API server writes each event as one JSON object; objects are usually separated by line
// feeds, but the framing here does not rely on them: it cuts the stream at the end of each
// top-level object, wherever the network split the bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "kube/meta/types.h"
#include "kube/rest/rest_client.h"
#include "support/context.h"
#include "support/error.h"

namespace kube {

class Watcher {
 public:
  // One event may not be larger than this; a larger one ends the watch with an error rather
  // than let an endless object fill memory.
  static constexpr size_t kMaxEventBytes = 64 << 20;

  explicit Watcher(std::unique_ptr<ResponseStream> stream, size_t max_event_bytes = kMaxEventBytes);

  // The next event; nullopt when the stream ended cleanly between events (the server closed the
  // watch, for example at its timeoutSeconds) or after Stop(). Fails with the context's error when
  // it ends first, with the transport failure, or when the stream breaks off inside an event or
  // carries something that is not a watch event.
  support::Result<std::optional<WatchEvent>> Next(const support::Context& ctx);
  // The next event's JSON text, for callers that decode the object themselves.
  support::Result<std::optional<std::string>> NextText(const support::Context& ctx);

  // Closes the stream (the server sees the watch end). Later calls of Next give nullopt.
  void Stop();

 private:
  // Looks for a complete object in pending_; moves it to `out` when there is one.
  support::Result<bool> frame(std::string& out);

  std::unique_ptr<ResponseStream> stream_;
  const size_t max_event_bytes_;
  std::string pending_;
  // Scanner state over pending_[0, scan_).
  size_t scan_ = 0;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool stopped_ = false;
};

// Opens a watch: `req` with watch=true added when it does not ask for it already. Watches are
// never held back by the client's rate limit.
support::Result<std::unique_ptr<Watcher>> Watch(RestClient& client, const support::Context& ctx,
                                                Request req);

}  // namespace kube
