// Watcher: the events of a watch request, read one by one from its response stream.
//
// The API server writes each event as one JSON object; objects are usually separated by line
// feeds, but the framing here does not rely on them: it cuts the stream at the end of each
// top-level object, wherever the network split the bytes. The framing checks the JSON syntax as
// it goes, as a JSON decoder would: an event that breaks off and is followed by the next one ends
// the watch with an error at the first byte that cannot continue it, rather than taking every
// later event as part of the broken one.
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
  // Where the syntax scanner stands after pending_[0, scan_).
  enum class Scan : unsigned char {
    kValue,  // a value must come (after ':' or an array's ',')
    kValueOrEnd,  // a value or ']' (just after '[')
    kKeyOrEnd,  // a key or '}' (just after '{')
    kKey,  // a key (after an object's ',')
    kColon,  // ':' after a key
    kAfterValue,  // ',' or the closing bracket of the innermost container
    kString,  // inside a string
    kEscape,  // after a backslash in a string
    kHex,  // inside the four digits of a \u escape
    kNumber,  // inside a number
    kLiteral,  // inside true, false or null
  };

  // Looks for a complete object in pending_; moves it to `out` when there is one.
  support::Result<bool> frame(std::string& out);
  // Feeds one byte to the scanner: true when it completed the top-level object.
  support::Result<bool> scanByte(char c);
  void resetScan();

  std::unique_ptr<ResponseStream> stream_;
  const size_t max_event_bytes_;
  std::string pending_;
  // Scanner state over pending_[0, scan_); nesting_ holds the open brackets ('{' or '[').
  size_t scan_ = 0;
  Scan state_ = Scan::kValue;
  bool key_string_ = false;  // the current string is an object key
  int hex_left_ = 0;  // digits still due in a \u escape
  const char* literal_ = nullptr;  // the rest of the literal being read
  std::string nesting_;
  bool stopped_ = false;
};

// Opens a watch: `req` with watch=true added when it does not ask for it already. Watches are
// never held back by the client's rate limit.
support::Result<std::unique_ptr<Watcher>> Watch(RestClient& client, const support::Context& ctx,
                                                Request req);

}  // namespace kube
