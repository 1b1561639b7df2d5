// Transport: the one thread that owns a libcurl multi handle and every easy handle on it.
//
// libcurl handles are not thread-safe, so callers never touch them: they describe a transfer,
// hand it over through the transport's inbox, and wait on the transfer's own condition variable
// (or its waker, on an event loop) for headers, body bytes and the end. A streaming transfer whose
// reader falls behind is paused, or, when it asks for it and runs over HTTP/2, the write callback
// waits for that reader (which holds back every transfer, see Request::SlowReader).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kube/rest/rest_client.h"
#include "support/context.h"
#include "support/error.h"
#include "support/event_loop.h"

namespace kube::rest_internal {

// Connection-level settings shared by every transfer of a transport.
struct TransportOptions {
  std::string ca_data;  // PEM; empty: the system's trust store
  bool insecure = false;
  std::string cert_data;  // PEM client certificate and key from the configuration
  std::string key_data;
  std::string proxy_url;  // empty: libcurl's usual proxy environment variables
  std::string user_agent;
  // Set when the certificate must be checked against another name than the URL's host: requests
  // then name `tls_name` in their URL and libcurl connects to `connect_to` ("name:port:host:port").
  std::string connect_to;
  long max_concurrent_streams = 1000;  // our side; the server's own limit still applies
  // The HTTP/2 health check: a connection with requests under way that has received nothing for
  // `read_idle_timeout` is sent a small request, and shut down when nothing at all arrives within
  // `ping_timeout` after it went out; its transfers then fail as if it had been cut. Zero
  // `read_idle_timeout` turns the check off.
  std::chrono::milliseconds read_idle_timeout{30'000};
  std::chrono::milliseconds ping_timeout{15'000};
  // Set for the transport that carries only streams whose reader it waits for (see RestClient):
  // such a transport is never shared with other requests.
  bool waiting_streams = false;
  // The memory the buffers of such streams may hold together (see BufferBudget); 0: no bound
  // but each stream's own limit.
  size_t waiting_buffer_budget = 0;

  bool operator==(const TransportOptions&) const = default;
};

// What one transfer asks for. The URL is the one libcurl uses; `display_url` the one messages show.
struct TransferSpec {
  std::string method = "GET";
  std::string url;
  std::string display_url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  // A cheap GET on the same server that the health check may send on this transfer's connection
  // with this transfer's headers and credentials; empty: none.
  std::string probe_url;
  std::string username;  // basic authentication when not empty
  std::string password;
  std::string cert_data;  // a per-request client certificate (credential plugins)
  std::string key_data;
  // 0: keep the whole answer (ordinary requests). Otherwise the most body bytes kept for a reader
  // before the transfer is paused.
  size_t buffer_limit = 0;
  // With a buffer limit: wait in the write callback for the reader to make room instead of
  // pausing the transfer (see Request::SlowReader).
  bool wait_for_reader = false;
};

// Figures kept while transfers run; read by Transport::Stats.
struct Counters {
  std::atomic<uint64_t> connections_opened{0};
  std::atomic<uint64_t> transfers_started{0};
  std::atomic<uint64_t> transfers_active{0};
  std::atomic<uint64_t> paused_streams{0};
  std::atomic<uint64_t> buffered_bytes{0};
  std::atomic<uint64_t> max_buffered_per_stream{0};
  std::atomic<uint64_t> reader_waits{0};
  std::atomic<uint64_t> budget_waits{0};
};

// The memory the buffers of a transport's kWaitForReader streams hold together. Each stream
// keeps at most its own limit for a reader that is behind; with a thousand streams behind at once
// (a burst of history, an output slower than the logs) those limits add up to far more than the
// output needs to stay busy. So before such a buffer grows the transport thread waits until the
// buffers' capacity fits the budget, as it waits for one stream's reader (which holds back every
// transfer of the transport), and a buffer its reader has emptied is given back while they hold
// more than `keep`. Below `keep` an emptied buffer is kept for the next chunk: no allocation per
// chunk while the streams are few. The transport thread goes on while the buffers hold `keep`
// or less whatever the chunk, so an emptied buffer that was kept never leaves it waiting for
// nothing: while it waits, more than `keep` is held, so some buffer holds bytes its reader will
// take, or its transfer was cancelled (which gives its buffer back).
struct BufferBudget {
  explicit BufferBudget(size_t l) : limit(l), keep(l - l / 8) {}
  BufferBudget(const BufferBudget&) = delete;
  BufferBudget& operator=(const BufferBudget&) = delete;

  // Counts a buffer's capacity now, `counted` being what was counted for it before.
  void Recount(size_t& counted, size_t capacity);
  // Wakes the transport thread when it waits for room (after capacity was given back, or a
  // transfer cancelled).
  void Notify();

  const size_t limit;
  const size_t keep;
  std::atomic<size_t> held{0};  // the counted buffers' capacity
  std::atomic<uint64_t> max_held{0};
  std::atomic<bool> waiting{false};  // the transport thread waits on `cv`
  std::mutex mu;
  std::condition_variable_any cv;
};

// One transfer, shared by its caller and the transport thread. Everything under `mu`.
struct Transfer {
  Transfer(TransferSpec s, std::shared_ptr<Counters> c, std::shared_ptr<BufferBudget> b = nullptr)
      : spec(std::move(s)), counters(std::move(c)), budget(std::move(b)) {}
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const TransferSpec spec;
  const std::shared_ptr<Counters> counters;
  // The budget `buf` counts against (kWaitForReader streams of a transport that has one).
  const std::shared_ptr<BufferBudget> budget;

  std::mutex mu;
  std::condition_variable cv;
  int status = 0;
  std::string content_type;
  int retry_after_seconds = -1;  // -1: the answer had no (numeric) Retry-After header
  bool headers_done = false;
  std::string buf;  // body bytes; [buf_pos, size) not read yet
  size_t buf_pos = 0;
  size_t budget_counted = 0;  // the capacity of `buf` counted in `budget`
  bool paused = false;
  bool resume_requested = false;
  bool finished = false;
  std::optional<support::Error> failure;  // set with finished when the transfer failed
  // With `failure`: the connection was refused, reset or ended before any answer came, so the
  // server may not have seen the request at all and a GET can safely be sent again.
  bool connection_lost = false;
  // Why Cancel ended the transfer; set before the command reaches the transport thread, so that
  // a write callback waiting for this transfer's reader gives up at once.
  std::optional<support::Error> cancel_why;
  // Set with `cancel_why`; read by the transport thread without `mu` while it waits for room in
  // the budget.
  std::atomic<bool> cancelled{false};
  bool writer_waiting = false;  // the transport thread waits on `room` for the reader
  std::condition_variable_any room;
  // A reader on an event loop: woken, under `mu`, whenever the headers, bytes or the end come.
  support::Waker* waker = nullptr;

  // The reader's hook on its context, which wakes `cv` when the context ends. Registering costs
  // an allocation and the context's lock, so the hook is kept from one Read to the next while the
  // reader's context stays the same. Only the reader touches these (see Transport::Read). Declared
  // last: the hook is gone before the mutex and variable it wakes.
  std::optional<support::Context> reader_ctx;
  support::Subscription reader_hook;

  size_t Available() const { return buf.size() - buf_pos; }
  // After `buf`'s capacity may have changed: counts it in the budget, if any.
  void RecountBuffer() {
    if (budget) budget->Recount(budget_counted, buf.capacity());
  }
};

// What a transfer's answer said so far: its status line and headers, or how it failed.
struct TransferHead {
  bool headers_done = false;
  int status = 0;
  std::string content_type;
  int retry_after_seconds = -1;
  std::optional<support::Error> failure;
  bool connection_lost = false;  // see Transfer::connection_lost
};

// What callers ask of the transport thread.
enum class TransferOp { kAdd, kCancel, kResume };

class TransportLoop;  // transport.cpp: the transport thread's side

class Transport {
 public:
  static support::Result<std::shared_ptr<Transport>> New(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Queues the transfer; its progress shows in the Transfer itself.
  std::shared_ptr<Transfer> Start(TransferSpec spec);
  // Ends a transfer that has not finished yet (the HTTP/2 stream is reset, an HTTP/1.1
  // connection closed); it then finishes with `why`.
  void Cancel(const std::shared_ptr<Transfer>& t, support::Error why);
  // Lets a paused transfer deliver data again.
  void Resume(const std::shared_ptr<Transfer>& t);
  // Sets the waker of a reader on an event loop (null: none); once this returns, the transport
  // no longer wakes the one set before.
  static void SetWaker(Transfer& t, support::Waker* w);

  // Waits until the transfer's response headers are in or it finished; false when ctx ended.
  static bool WaitHeaders(const support::Context& ctx, Transfer& t);
  // Waits until the transfer finished; false when ctx ended.
  static bool WaitFinished(const support::Context& ctx, Transfer& t);
  // Whether body bytes are there to read, or the transfer has finished.
  static bool Readable(Transfer& t);
  // The transfer's answer as far as it has come.
  static TransferHead Head(Transfer& t);
  // The whole body of a finished transfer of an ordinary request (no buffer limit).
  static std::string TakeBody(Transfer& t);
  // Moves up to `n` body bytes into `out`, or waits for them. 0 with `finished` at the end.
  // Requests a resume when the reader has made room in a paused transfer's buffer. A transfer
  // has one reader at a time.
  support::Result<size_t> Read(const support::Context& ctx, const std::shared_ptr<Transfer>& t,
                               char* out, size_t n);
  // Read without waiting: nothing while no byte is there and the transfer has not finished.
  std::optional<support::Result<size_t>> TryRead(const std::shared_ptr<Transfer>& t, char* out,
                                                 size_t n);

  TransportStats Stats() const;

 private:
  Transport(std::shared_ptr<Counters> counters, std::shared_ptr<BufferBudget> budget,
            std::unique_ptr<TransportLoop> loop);
  void post(TransferOp op, std::shared_ptr<Transfer> t);
  // Read's and TryRead's part once bytes are there or the transfer has finished. Under t.mu;
  // true in `resume` when the transfer must be resumed.
  support::Result<size_t> take(Transfer& t, char* out, size_t n, bool& resume);

  const std::shared_ptr<Counters> counters_;
  const std::shared_ptr<BufferBudget> budget_;  // for kWaitForReader streams; may be null
  const std::unique_ptr<TransportLoop> loop_;
  std::jthread thread_;  // runs loop_; last: joined before the loop goes
};

}  // namespace kube::rest_internal
