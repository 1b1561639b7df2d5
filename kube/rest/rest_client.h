// RestClient: requests and long-lived response streams to one API server over libcurl.
//
// One transport thread owns every libcurl handle; callers on any thread hand requests over and
// wait for their answers under their own contexts. HTTP/2 is used where the server offers it, and
// then concurrent requests and streams share one connection per server until the server's limit
// of concurrent streams is reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kube/config/rest_config.h"
#include "support/context.h"
#include "support/error.h"
#include "support/event_loop.h"

namespace kube {

struct Request {
  std::string method = "GET";
  std::string path;  // "/api/v1/namespaces/ns/pods", appended to the host's own path prefix
  std::vector<std::pair<std::string, std::string>> query;  // URL-encoded by the client
  std::string body;
  std::string content_type;  // of the body
  std::string accept = "application/json";
  bool throttle = true;  // false for watches and log follows, which the rate limit must not hold
  // How a stream whose reader has fallen behind is held back once its buffer is full.
  //  kPause: its transfer alone is paused and the others go on. An HTTP/2 stream still receives
  //    what the server had already been allowed to send, and libcurl 7.88 keeps all of it: up to
  //    the 32 MiB window it grants each stream.
  //  kWaitForReader: over HTTP/2 the transport waits for this reader to make room before it
  //    reads anything more from any connection, so nothing piles up beyond the buffer and the
  //    server is held back by TCP flow control. Such streams run on a transport (and
  //    connections) of their own: every other kWaitForReader stream of the client waits
  //    meanwhile, its other requests do not. So only a stream whose reader always goes on reading
  //    may use it (a log follow copied to an output); two such streams read one after the other
  //    by one thread would wait for each other for good. Over HTTP/1.1, where the stream has its
  //    connection to itself, it is paused instead, which stops libcurl reading that connection
  //    and lets the other streams go on.
  enum class SlowReader { kPause, kWaitForReader };
  SlowReader slow_reader = SlowReader::kPause;
};

struct Response {
  int status = 0;
  std::string content_type;
  std::string body;
};

// A streaming answer (a watch, a log follow). Not thread-safe: one reader at a time; Close() and
// the destructor may be called from the reading thread only.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;  // closes (resets the HTTP/2 stream) if still open
  // Up to buf.size() bytes as they arrive; 0 at the end of the stream. Fails with the context's
  // error when it ends first, or with the transport failure (connection reset, ...). The stream
  // itself stays usable after a context ended: another Read under a live context goes on.
  virtual support::Result<size_t> Read(const support::Context& ctx, std::span<char> buf) = 0;
  // Ends the transfer; later reads return 0.
  virtual void Close() = 0;

  // For a reader on an event loop, which must not wait in Read. TryRead returns what Read would
  // return, or nothing while no byte has come and the stream has not ended; `waker` (null: none)
  // is woken whenever that may have changed, and not after SetWaker has returned. A stream
  // that cannot do this (the default) reads like one that has ended.
  virtual std::optional<support::Result<size_t>> TryRead(std::span<char> buf) {
    (void)buf;
    return support::Result<size_t>(size_t{0});
  }
  virtual void SetWaker(support::Waker* waker) { (void)waker; }
  // Whether TryRead would return something now: bytes, the end or a failure.
  virtual bool Readable() { return true; }
};

// Counters for operations and tests.
struct TransportStats {
  uint64_t connections_opened = 0;  // connections libcurl reported as new
  uint64_t transfers_started = 0;
  uint64_t transfers_active = 0;
  uint64_t paused_streams = 0;  // streams currently held back for a slow reader
  uint64_t buffered_bytes = 0;  // body bytes held in stream buffers right now
  uint64_t max_buffered_per_stream = 0;  // the highest any one stream's buffer ever reached
  uint64_t reader_waits = 0;  // times the transport waited for a kWaitForReader stream's reader
  // Times the transport waited for room in the budget of kWaitForReader streams' buffers, and
  // the most memory those buffers ever held together.
  uint64_t budget_waits = 0;
  uint64_t max_waiting_buffers = 0;
};

class RestClient {
 public:
  // Checks the configuration (host URL, credentials material) and starts the transport thread.
  // Clients made from the same transport settings (TLS material, proxy, user agent) share one
  // transport, its thread and its connections, while any of them lives.
  static support::Result<std::shared_ptr<RestClient>> New(const RestConfig& config);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // One request with its whole answer. A non-2xx answer becomes the API status error of
  // kube::FromResponse; a transport failure reads like `Get "<url>": <cause>`.
  support::Result<Response> Do(const support::Context& ctx, const Request& req);

  // A request whose answer body is read as it arrives. Returns once the response headers are in;
  // a non-2xx answer is read whole and returned as its API status error.
  support::Result<std::unique_ptr<ResponseStream>> Stream(const support::Context& ctx,
                                                          const Request& req);

  const RestConfig& Config() const;
  // The counters of this client's transport, shared with the clients that share it.
  TransportStats Stats() const;

  // The most body bytes one stream keeps for a reader that has fallen behind, before it is held
  // back (see Request::SlowReader). A paused HTTP/2 stream still receives what the server had
  // already been allowed to send: libcurl holds that too, up to the stream's flow-control window
  // (32 MiB in libcurl 7.88), which the server cannot exceed. Over HTTP/1.1 the socket buffer is
  // the bound.
  static constexpr size_t kStreamBufferLimit = 256 * 1024;
  // The same for kWaitForReader streams, where nothing else is held. libcurl's receive buffer
  // for such a stream is made the same size, and a smaller one takes an HTTP/2 frame of the
  // usual largest size (16 KiB) in two pieces: at 8 KiB, 200 streams read as fast as they came
  // gave 1.1 million lines/s, at 16 KiB 1.9 million, at 32 KiB no more (and 7 MiB more memory).
  static constexpr size_t kWaitingStreamBufferLimit = 16 * 1024;
  // The most memory the buffers of all kWaitForReader streams hold together: a few hundred
  // streams whose readers are behind keep their buffers full (224 of them below the point where
  // emptied buffers are given back), and a thousand hold 4 MiB instead of 16.
  static constexpr size_t kWaitingStreamsBufferBudget = 4 * 1024 * 1024;

  struct Impl;

 private:
  explicit RestClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "logs-collector/<version> (<os>/<arch>)", used when the configuration names no agent of its own.
std::string DefaultUserAgent();

}  // namespace kube
