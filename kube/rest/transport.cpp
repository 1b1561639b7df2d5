#include "kube/rest/transport.h"

#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "kube/rest/transport_error.h"
#include "support/thread.h"

namespace kube::rest_internal {
namespace {

// Dead peers are found by TCP keep-alive: probes after 30 s of silence, every 10 s, three misses.
// A server that stops answering while its kernel still acknowledges passes those probes; the
// health check of SocketTable finds it on HTTP/2 connections.
constexpr long kKeepIdleSeconds = 30;
constexpr long kKeepIntervalSeconds = 10;
constexpr int kKeepCount = 3;
constexpr long kConnectTimeoutMs = 30'000;
// The longest the transport thread waits for its sockets when libcurl has no timer of its own due.
constexpr int kPollMs = 1000;
// Rounds of libcurl's work that bring little start at most this often. A ready HTTP/2 connection
// costs libcurl a look at every transfer on it, however few of them have data, so with hundreds of
// quiet streams a round per arriving chunk cost far more than the chunks themselves; waiting out
// the rest of this interval lets the chunks of a couple of milliseconds share one round. Commands
// (new requests, cancels) end the wait.
constexpr auto kMinRoundInterval = std::chrono::microseconds(2000);
// A round that brought at least this much body is not followed by a wait: the transport is busy,
// and waiting would only let the servers' data back up (at full speed it cost a tenth of the
// throughput).
constexpr uint64_t kBusyRoundBytes = 64 * 1024;

void updateMax(std::atomic<uint64_t>& target, uint64_t value) {
  uint64_t seen = target.load(std::memory_order_relaxed);
  while (value > seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// The heap memory a string holds: none while its bytes fit inside it.
size_t heapCapacity(size_t capacity) {
  static const size_t kInline = std::string().capacity();
  return capacity > kInline ? capacity : 0;
}

// The capacity a limited stream's buffer grows to for `len` more bytes (see onBody); its
// capacity now when they fit.
size_t neededCapacity(const Transfer& t, size_t len) {
  const size_t cap = t.buf.capacity();
  if (t.buf.size() + len <= cap || t.Available() + len <= cap) return cap;
  return std::max(t.Available() + len, std::min(2 * cap, t.spec.buffer_limit));
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// The sockets of the multi handle's connections, for the HTTP/2 health check. libcurl 7.88 sends
// HTTP/2 PINGs only from curl_easy_upkeep, which does nothing for transfers a multi handle
// drives, and it would not say whether the PING was answered anyway. So the transport watches
// each connection's socket itself: the kernel says how long ago data last arrived on it (TCP_INFO),
// a connection that has been silent too long is sent a small request of its own, and one that
// stays silent after that is shut down, which fails its transfers as a cut would. TCP keep-alive
// does not find such a connection: the peer's kernel still answers its probes.
// Only the transport thread touches it, inside libcurl's callbacks or between rounds, and
// curl_multi_cleanup.
struct SocketTable {
  struct Entry {
    uint64_t id = 0;  // tells a socket from a later one with the same descriptor
    int local_port = -1;  // -1 until looked up
    bool h2 = false;  // answers came over HTTP/2 on it
    int users = 0;  // callers' transfers on it (probes not counted)
    support::Clock::time_point probe_requested{};  // last time a probe was started for it
    std::optional<support::Clock::time_point> probe_since;  // a probe rides on it since then
    uint64_t probe_baseline = 0;  // bytes received on it when the probe went out
    bool shut = false;  // shut down by the health check
  };
  Counters* counters = nullptr;
  std::unordered_map<curl_socket_t, Entry> entries;
  uint64_t next_id = 0;
  // The connections the health check shut down, until their transfers have failed.
  std::unordered_set<uint64_t> shut_ids;

  Entry* find(curl_socket_t fd, uint64_t id) {
    auto it = entries.find(fd);
    return it != entries.end() && it->second.id == id ? &it->second : nullptr;
  }
};

class TransportLoop;

namespace {

// The transport thread's view of one running transfer.
struct Active {
  TransportLoop* loop = nullptr;
  std::shared_ptr<Transfer> transfer;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  bool admitted = false;  // handed to the multi handle
  bool attached = false;  // has its connection (set up or reused)
  bool http1 = false;  // its answer came over HTTP/1.x
  // Why the write callback gave the transfer up, when it did (cancelled, or the client closed
  // while it waited for the reader).
  std::optional<support::Error> abort_why;
  int pending_status = 0;
  std::string pending_content_type;
  int pending_retry_after = -1;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool probe = false;  // the health check's own request
  int socket_errno = 0;  // why the last socket for its connection could not be opened
  curl_socket_t sock = CURL_SOCKET_BAD;  // the connection's socket, once attached
  uint64_t sock_id = 0;

  Active() = default;
  Active(const Active&) = delete;
  Active& operator=(const Active&) = delete;
  ~Active() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
  }
};

}  // namespace

// The transport thread's side: the multi handle, its transfers, and the epoll set that libcurl's
// sockets are watched in. libcurl's socket interface says which sockets it waits for and when its
// next timer is due, and is told which socket is ready, so that a round costs what the ready
// connections carry instead of a look at every transfer of every connection; opening the next of
// thousands of streams costs that stream alone. Post and Wake are for any thread; everything else
// runs on the transport thread (and the destructor, once that thread has ended).
class TransportLoop {
 public:
  static support::Result<std::unique_ptr<TransportLoop>> New(TransportOptions options,
                                                             std::shared_ptr<Counters> counters);
  ~TransportLoop();
  TransportLoop(const TransportLoop&) = delete;
  TransportLoop& operator=(const TransportLoop&) = delete;

  void Post(TransferOp op, std::shared_ptr<Transfer> transfer);
  // Ends the transport thread's wait for its sockets, or for commands between rounds.
  void Wake();
  // The transport thread's work, until `st` asks it to stop; then every transfer still running
  // fails with "the client was closed".
  void Run(const std::stop_token& st);

 private:
  struct Command {
    TransferOp op;
    std::shared_ptr<Transfer> transfer;
  };

  TransportLoop(TransportOptions options, std::shared_ptr<Counters> counters, CURLM* multi,
                int epoll_fd, int wake_fd);

  // libcurl's callbacks, with their handle's Active (or this loop) as `user`.
  static size_t onHeader(char* data, size_t size, size_t count, void* user);
  static size_t onBody(char* data, size_t size, size_t count, void* user);
  static int onConnected(void* user, char* /*remote_ip*/, char* /*local_ip*/, int /*remote_port*/,
                         int local_port);
  static int onWatch(CURL* easy, curl_socket_t fd, int what, void* user, void* watched);
  static int onTimer(CURLM* multi, long timeout_ms, void* user);

  // Waits, in onBody, until `len` more bytes of the transfer fit its budget (BufferBudget); false
  // when it was cancelled or the transport stops first, with the reason in `a.abort_why`.
  // `lock` holds the transfer's mutex, and is let go while waiting.
  bool waitForBudget(Active& a, std::unique_lock<std::mutex>& lock, size_t len);
  void configure(Active& a);
  void runCommands();
  void add(std::shared_ptr<Transfer> transfer, bool probe);
  bool gateOpen() const;
  void admit();
  void finish(Active& a, std::optional<support::Error> failure, bool early, bool lost = false);
  void collectDone();
  bool multiFailed(CURLMcode rc, std::string_view call);
  void act(curl_socket_t fd, int events);
  void runDueTimer();
  void waitForEvents();
  void pace(std::chrono::steady_clock::time_point round_start);
  void forgetShutConnections();
  void checkHealth();

  const TransportOptions options_;
  const std::shared_ptr<Counters> counters_;
  // The sockets of the multi handle's connections; libcurl's socket callbacks reach it until
  // curl_multi_cleanup has closed the last one.
  SocketTable sockets_;
  CURLM* const multi_;
  const int epoll_fd_;
  const int wake_fd_;  // an eventfd in the epoll set: Wake's

  std::mutex inbox_mu_;
  std::vector<Command> inbox_;
  std::vector<Command> commands_;  // the inbox's commands while the transport thread runs them

  std::stop_token stop_;  // Run's; ends a write callback's wait for a reader
  std::unordered_map<Transfer*, std::unique_ptr<Active>> active_;
  // Transfers wait here before they are handed to libcurl. libcurl 7.88 lets a new transfer wait
  // for a connection that is still being set up only while it does not know whether the server
  // multiplexes; once the first connection is full, every further transfer started at the same
  // time opens a connection of its own (150 streams at once made 51 connections). So only one
  // transfer at a time may be on its way to a connection: the next is handed over once that one
  // has its connection, and shares it if there is room. Servers without HTTP/2 need a connection
  // per transfer anyway, and once one is seen the transfers go without waiting.
  std::deque<Active*> waiting_;
  Active* connecting_ = nullptr;
  bool http1_seen_ = false;  // an answer came over HTTP/1.x
  // What libcurl handed over in this round: body bytes, and one for each header line and each
  // finished transfer.
  uint64_t delivered_ = 0;
  // When libcurl wants curl_multi_socket_action(CURL_SOCKET_TIMEOUT); none: no timer set.
  std::optional<support::Clock::time_point> timer_due_;

  // The health check (see SocketTable): a few system calls per connection, at most four times per
  // smaller timeout and at least once a second.
  const support::Clock::duration read_idle_;
  const support::Clock::duration ping_timeout_;
  const support::Clock::duration check_every_;
  support::Clock::time_point next_check_;
};

size_t TransportLoop::onHeader(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Active*>(user);
  TransportLoop& loop = *a->loop;
  const size_t len = size * count;
  ++loop.delivered_;
  std::string_view line = trimSpace(std::string_view(data, len));
  if (line.starts_with("HTTP/")) {
    a->http1 = line.starts_with("HTTP/1.");
    if (a->http1) loop.http1_seen_ = true;
    if (line.starts_with("HTTP/2")) {
      if (auto* e = loop.sockets_.find(a->sock, a->sock_id)) e->h2 = true;
    }
    a->pending_status = 0;
    a->pending_content_type.clear();
    a->pending_retry_after = -1;
    auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      int code = 0;
      for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return 0;  // not HTTP: abort the transfer
        code = code * 10 + (c - '0');
      }
      a->pending_status = code;
    }
  } else if (line.empty()) {
    // The end of one header block; informational answers (1xx) are followed by another.
    if (a->pending_status >= 200) {
      Transfer& t = *a->transfer;
      std::lock_guard lock(t.mu);
      t.status = a->pending_status;
      t.content_type = a->pending_content_type;
      t.retry_after_seconds = a->pending_retry_after;
      t.headers_done = true;
      t.cv.notify_all();
      if (t.waker != nullptr) t.waker->Wake();
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view name = trimSpace(line.substr(0, colon));
    std::string_view value = trimSpace(line.substr(colon + 1));
    if (iequals(name, "content-type")) {
      a->pending_content_type = std::string(value);
    } else if (iequals(name, "retry-after")) {
      // Only the delay-seconds form counts, as for the API server's own clients; an HTTP date
      // is ignored.
      int seconds = value.empty() ? -1 : 0;
      for (char c : value) {
        if (c < '0' || c > '9' || seconds > 1'000'000) {
          seconds = -1;
          break;
        }
        seconds = seconds * 10 + (c - '0');
      }
      a->pending_retry_after = seconds;
    }
  }
  return len;
}

bool TransportLoop::waitForBudget(Active& a, std::unique_lock<std::mutex>& lock, size_t len) {
  Transfer& t = *a.transfer;
  BufferBudget& b = *t.budget;
  for (;;) {
    const size_t growth = heapCapacity(neededCapacity(t, len)) - t.budget_counted;
    auto fits = [&] {
      const size_t held = b.held.load();
      return held + growth <= b.limit || held <= b.keep;
    };
    if (growth == 0 || fits()) return true;
    counters_->budget_waits.fetch_add(1, std::memory_order_relaxed);
    // Let go of the transfer meanwhile: its own reader may be the one to make room.
    lock.unlock();
    {
      std::unique_lock budget_lock(b.mu);
      b.waiting = true;
      b.cv.wait(budget_lock, stop_, [&] { return fits() || t.cancelled.load(); });
      b.waiting = false;
    }
    lock.lock();
    if (t.cancel_why) {
      a.abort_why = *t.cancel_why;
      return false;
    }
    if (stop_.stop_requested()) {
      a.abort_why = support::Error(
          FailureMessage(t.spec.method, t.spec.display_url, "the client was closed"));
      return false;
    }
  }
}

// A streaming transfer whose reader has fallen behind is paused, and libcurl hands the same
// bytes again once it is resumed; or, when the transfer asks for it, the callback waits for the
// reader to make room, which holds back the whole transport (and through TCP the server).
size_t TransportLoop::onBody(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Active*>(user);
  TransportLoop& loop = *a->loop;
  Counters& counters = *loop.counters_;
  const size_t total = size * count;
  size_t len = total;
  loop.delivered_ += total;
  Transfer& t = *a->transfer;
  std::unique_lock lock(t.mu);
  const size_t limit = t.spec.buffer_limit;
  // A stream that waits for its reader is never paused over HTTP/2 to share the output out: a
  // paused HTTP/2 stream goes on taking in what its window lets the server send while libcurl
  // reads the connection for the others, and holds it (7.88 and 8.14 alike; 200 streams at full
  // rate reached 90-137 MiB where the wait alone keeps 40 MiB). Over HTTP/1.1 the stream has its
  // connection to itself, and pausing it stops libcurl reading that connection, so it is paused
  // there: waiting held the transport's thread for one stream while the others' data was there,
  // and the streams libcurl runs again at once (the busy ones) got far more than their share.
  if (!t.headers_done) {
    // Only possible for answers without a status line; treat the bytes as the body anyway.
    t.headers_done = true;
  }
  if (t.budget && t.cancel_why) {
    // Cancelled, its buffer given back: what still comes before the transport thread ends the
    // transfer is not taken in again.
    a->abort_why = *t.cancel_why;
    return 0;
  }
  if (limit != 0) {
    size_t held = t.Available();
    if (held > 0 && held + len > limit && t.spec.wait_for_reader && !a->http1) {
      counters.reader_waits.fetch_add(1, std::memory_order_relaxed);
      t.writer_waiting = true;
      t.room.wait(lock, loop.stop_, [&] {
        return t.cancel_why.has_value() || t.Available() == 0 || t.Available() + len <= limit;
      });
      t.writer_waiting = false;
      if (t.cancel_why) {
        a->abort_why = *t.cancel_why;
        return 0;
      }
      if (loop.stop_.stop_requested()) {
        a->abort_why = support::Error(
            FailureMessage(t.spec.method, t.spec.display_url, "the client was closed"));
        return 0;
      }
      held = t.Available();
    }
    if (held > 0 && held + len > limit) {
      if (!t.paused) {
        t.paused = true;
        counters.paused_streams.fetch_add(1, std::memory_order_relaxed);
      }
      return CURL_WRITEFUNC_PAUSE;
    }
    // With a budget for the transport's waiting streams, the buffer grows only within it.
    if (t.budget && !a->http1 && !loop.waitForBudget(*a, lock, len)) return 0;
    counters.buffered_bytes.fetch_add(len, std::memory_order_relaxed);
    updateMax(counters.max_buffered_per_stream, t.Available() + len);
  }
  if (limit != 0 && t.buf.size() + len > t.buf.capacity()) {
    // A string doubles its capacity as it grows, so a stream that reached its limit once would
    // keep twice the limit for good (hundreds of streams made that a hundred megabytes). Drop
    // what the reader has taken and grow only to what the limit lets the buffer hold: the limit
    // itself, or one chunk past it that came while the buffer was empty. reserve() cannot do
    // that (libstdc++ makes it at least double the capacity), so the bytes move to a new string
    // of exactly that size.
    if (t.buf_pos > 0) {
      t.buf.erase(0, t.buf_pos);
      t.buf_pos = 0;
    }
    if (t.buf.size() + len > t.buf.capacity()) {
      std::string grown;
      grown.reserve(neededCapacity(t, len));
      grown.append(t.buf);
      t.buf.swap(grown);
    }
  }
  t.buf.append(data, len);
  t.RecountBuffer();
  // A reader on a loop is woken under the lock (its waker may go as soon as the lock is free);
  // one on a thread once the lock is free, so it does not wake only to wait for the lock.
  if (t.waker != nullptr) t.waker->Wake();
  lock.unlock();
  t.cv.notify_all();
  return total;
}

namespace {

int localPort(curl_socket_t fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

// What the kernel has received on the socket so far (0 when it cannot say).
uint64_t bytesReceived(curl_socket_t fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_bytes_received;
}

// Opens a connection's socket as libcurl would, keeping why it could not: libcurl itself only says
// that it could not connect.
curl_socket_t onOpenSocket(void* user, curlsocktype /*purpose*/, curl_sockaddr* addr) {
  auto* a = static_cast<Active*>(user);
  const int fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  a->socket_errno = fd < 0 ? errno : 0;
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int onSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  auto* table = static_cast<SocketTable*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    table->counters->connections_opened.fetch_add(1, std::memory_order_relaxed);
    int probes = kKeepCount;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    table->entries[fd] = SocketTable::Entry{.id = ++table->next_id};
  }
  return CURL_SOCKOPT_OK;
}

int onCloseSocket(void* user, curl_socket_t fd) {
  static_cast<SocketTable*>(user)->entries.erase(fd);
  return close(fd);
}

void setBlob(CURL* easy, CURLoption option, const std::string& data) {
  curl_blob blob{const_cast<char*>(data.data()), data.size(), CURL_BLOB_COPY};
  curl_easy_setopt(easy, option, &blob);
}

// Whether a failure means the connection went away under the request (refused, reset, closed,
// an HTTP/2 connection or stream ended by the server) rather than a fault of ours, a TLS mismatch
// or a name that does not resolve: the failures that an API server's restart or failover causes.
bool lostConnection(CURL* easy, CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return true;
    case CURLE_SSL_CONNECT_ERROR: {
      // A server going down in the middle of the handshake.
      long err = 0;
      return curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &err) == CURLE_OK &&
             (err == ECONNRESET || err == EPIPE);
    }
    default: return false;
  }
}

// "host:port" of a proxy URL, as messages name the proxy (never with its user or password).
std::string proxyAddress(const std::string& proxy_url) {
  std::string out;
  CURLU* u = curl_url();
  if (u == nullptr) return out;
  if (curl_url_set(u, CURLUPART_URL, proxy_url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      std::string p;
      if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK) {
        p = port;
      } else if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
        const std::string_view sv = scheme;
        p = sv == "https" ? "443" : sv.starts_with("socks") ? "1080" : "80";
      }
      out = std::string(host) + ":" + p;
    }
    curl_free(host);
    curl_free(port);
    curl_free(scheme);
  }
  curl_url_cleanup(u);
  return out;
}

// What to say about a failed transfer, gathered from the handle before it goes away.
support::Error failureOf(Active& a, CURLcode code, const TransportOptions& o) {
  FailureInfo f;
  f.code = code;
  f.detail = a.errbuf;
  long value = 0;
  if (curl_easy_getinfo(a.easy, CURLINFO_OS_ERRNO, &value) == CURLE_OK) f.os_errno = value;
  if (code == CURLE_COULDNT_CONNECT && a.socket_errno != 0) {
    f.socket_failed = true;
    f.os_errno = a.socket_errno;
  }
  char* text = nullptr;
  if (curl_easy_getinfo(a.easy, CURLINFO_PRIMARY_IP, &text) == CURLE_OK && text) f.remote_ip = text;
  if (curl_easy_getinfo(a.easy, CURLINFO_PRIMARY_PORT, &value) == CURLE_OK) f.remote_port = value;
  text = nullptr;
  if (curl_easy_getinfo(a.easy, CURLINFO_LOCAL_IP, &text) == CURLE_OK && text) f.local_ip = text;
  if (curl_easy_getinfo(a.easy, CURLINFO_LOCAL_PORT, &value) == CURLE_OK) f.local_port = value;
  if (curl_easy_getinfo(a.easy, CURLINFO_SSL_VERIFYRESULT, &value) == CURLE_OK) {
    f.ssl_verify_result = value;
  }
  const TransferSpec& s = a.transfer->spec;
  // Host and port as the user configured them, for messages.
  if (CURLU* u = curl_url()) {
    if (curl_url_set(u, CURLUPART_URL, s.display_url.c_str(), 0) == CURLUE_OK) {
      char* part = nullptr;
      if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        f.host = part;
        if (f.host.size() > 2 && f.host.front() == '[')
          f.host = f.host.substr(1, f.host.size() - 2);
        curl_free(part);
      }
      part = nullptr;
      if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        f.port = std::strtol(part, nullptr, 10);
        curl_free(part);
      }
    }
    if (!o.connect_to.empty()) {
      // The name the certificate was checked against is the one in the URL libcurl used.
      if (curl_url_set(u, CURLUPART_URL, s.url.c_str(), 0) == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
          f.tls_name = part;
          curl_free(part);
        }
      }
    } else {
      f.tls_name = f.host;
    }
    curl_url_cleanup(u);
  }
  if (!o.proxy_url.empty()) f.proxy = proxyAddress(o.proxy_url);
  return support::Error(FailureMessage(s.method, s.display_url, DescribeFailure(f)));
}

}  // namespace

// Called once the transfer has a connection, new or reused, right before its request goes out.
// libcurl names the connection only by its addresses; its local port tells its socket.
int TransportLoop::onConnected(void* user, char* /*remote_ip*/, char* /*local_ip*/,
                               int /*remote_port*/, int local_port) {
  auto* a = static_cast<Active*>(user);
  SocketTable& sockets = a->loop->sockets_;
  a->attached = true;
  // libcurl sends a request again on a new connection when the reused one died before answering.
  if (auto* old = sockets.find(a->sock, a->sock_id); old != nullptr && !a->probe) --old->users;
  a->sock = CURL_SOCKET_BAD;
  a->sock_id = 0;
  for (auto& [fd, e] : sockets.entries) {
    if (e.local_port < 0) e.local_port = localPort(fd);
    if (e.local_port != local_port) continue;
    a->sock = fd;
    a->sock_id = e.id;
    if (a->probe) {
      e.probe_since = support::Clock::now();
      e.probe_baseline = bytesReceived(fd);
    } else {
      ++e.users;
    }
    break;
  }
  return CURL_PREREQFUNC_OK;
}

// Fills in an easy handle for the transfer. Errors of curl_easy_setopt are not expected for these
// options with a libcurl that has HTTP/2 and OpenSSL; a failing one shows up as a failed transfer.
void TransportLoop::configure(Active& a) {
  const TransportOptions& o = options_;
  SocketTable* sockets = &sockets_;
  const TransferSpec& s = a.transfer->spec;
  CURL* e = a.easy;
  curl_easy_setopt(e, CURLOPT_PRIVATE, &a);
  curl_easy_setopt(e, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, a.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Wait for a connection that is still being set up rather than open a second one, so that
  // concurrent requests share one HTTP/2 connection.
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepIdleSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepIntervalSeconds);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &a);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, sockets);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, sockets);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &a);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &a);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &a);
  // A stream that waits for its reader holds at most its buffer limit; libcurl's own receive
  // buffer per transfer need not be bigger.
  if (s.wait_for_reader) {
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE,
                     static_cast<long>(std::max<size_t>(s.buffer_limit, 1024)));
  }
  // A proxy's answer to CONNECT is not the answer to our request.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  if (o.insecure) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  }
  if (!o.ca_data.empty()) setBlob(e, CURLOPT_CAINFO_BLOB, o.ca_data);
  const std::string& cert = s.cert_data.empty() ? o.cert_data : s.cert_data;
  const std::string& key = s.cert_data.empty() ? o.key_data : s.key_data;
  if (!cert.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    setBlob(e, CURLOPT_SSLCERT_BLOB, cert);
  }
  if (!key.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    setBlob(e, CURLOPT_SSLKEY_BLOB, key);
  }
  // The proxy was decided already (see proxy.h): libcurl's own reading of the environment, whose
  // rules differ, must not add or drop one. An empty proxy means none.
  curl_easy_setopt(e, CURLOPT_PROXY, o.proxy_url.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  if (!o.connect_to.empty()) {
    a.connect_to = curl_slist_append(nullptr, o.connect_to.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, a.connect_to);
  }
  if (!s.username.empty() || !s.password.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, s.username.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, s.password.c_str());
  }

  for (const std::string& h : s.headers) a.headers = curl_slist_append(a.headers, h.c_str());
  // No "Expect: 100-continue" round trip before bodies.
  a.headers = curl_slist_append(a.headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, a.headers);

  if (s.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (s.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (s.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, s.method.c_str());
    if (!s.body.empty() || s.method == "POST" || s.method == "PUT" || s.method == "PATCH") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, s.body.data());
    }
  }
}

void BufferBudget::Recount(size_t& counted, size_t capacity) {
  capacity = heapCapacity(capacity);
  if (capacity > counted) {
    const size_t now = held.fetch_add(capacity - counted) + (capacity - counted);
    updateMax(max_held, now);
  } else if (capacity < counted) {
    held.fetch_sub(counted - capacity);
  }
  counted = capacity;
}

void BufferBudget::Notify() {
  // `held` and `cancelled` change before this load, and the waiter sets `waiting` before it
  // looks at them (all sequentially consistent): either it sees the change or it is woken.
  if (!waiting.load()) return;
  std::lock_guard lock(mu);
  cv.notify_all();
}

Transfer::~Transfer() {
  if (spec.buffer_limit != 0) {
    counters->buffered_bytes.fetch_sub(Available(), std::memory_order_relaxed);
  }
  if (budget) {
    budget->Recount(budget_counted, 0);
    budget->Notify();
  }
}

support::Result<std::shared_ptr<Transport>> Transport::New(TransportOptions options) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) {
    return support::Errorf("initialize libcurl: {}", curl_easy_strerror(global));
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if ((info->features & CURL_VERSION_SSL) == 0) {
    return support::Error("initialize libcurl: this libcurl has no TLS support");
  }
  auto counters = std::make_shared<Counters>();
  std::shared_ptr<BufferBudget> budget;
  if (options.waiting_buffer_budget != 0) {
    budget = std::make_shared<BufferBudget>(options.waiting_buffer_budget);
  }
  auto loop = TransportLoop::New(std::move(options), counters);
  if (!loop) return loop.error();
  std::shared_ptr<Transport> transport(
      new Transport(std::move(counters), std::move(budget), std::move(*loop)));
  auto thread = support::StartThread(
      [l = transport->loop_.get()](const std::stop_token& st) { l->Run(st); });
  if (!thread) return thread.error();
  transport->thread_ = std::move(*thread);
  return transport;
}

Transport::Transport(std::shared_ptr<Counters> counters, std::shared_ptr<BufferBudget> budget,
                     std::unique_ptr<TransportLoop> loop)
    : counters_(std::move(counters)), budget_(std::move(budget)), loop_(std::move(loop)) {}

Transport::~Transport() {
  if (thread_.joinable()) {
    thread_.request_stop();
    loop_->Wake();
    thread_.join();
  }
}

void Transport::post(TransferOp op, std::shared_ptr<Transfer> t) { loop_->Post(op, std::move(t)); }

std::shared_ptr<Transfer> Transport::Start(TransferSpec spec) {
  std::shared_ptr<BufferBudget> budget = spec.wait_for_reader ? budget_ : nullptr;
  auto t = std::make_shared<Transfer>(std::move(spec), counters_, std::move(budget));
  counters_->transfers_started.fetch_add(1, std::memory_order_relaxed);
  post(TransferOp::kAdd, t);
  return t;
}

void Transport::Cancel(const std::shared_ptr<Transfer>& t, support::Error why) {
  {
    std::lock_guard lock(t->mu);
    if (t->finished) return;
    if (t->cancel_why) return;  // already on its way
    t->cancel_why = std::move(why);
    t->cancelled = true;
    // The transport thread may be waiting for this transfer's reader, who is gone now.
    if (t->writer_waiting) t->room.notify_all();
    if (t->budget) {
      // What it holds goes back to the budget at once: the transport thread may be waiting for
      // room there, and would only see this cancel once it has some.
      counters_->buffered_bytes.fetch_sub(t->Available(), std::memory_order_relaxed);
      std::string().swap(t->buf);
      t->buf_pos = 0;
      t->RecountBuffer();
      t->budget->Notify();
    }
  }
  post(TransferOp::kCancel, t);
}

void Transport::Resume(const std::shared_ptr<Transfer>& t) { post(TransferOp::kResume, t); }

void Transport::SetWaker(Transfer& t, support::Waker* w) {
  std::lock_guard lock(t.mu);
  t.waker = w;
}

bool Transport::WaitHeaders(const support::Context& ctx, Transfer& t) {
  support::ContextWaker waker(ctx, t.mu, t.cv);
  std::unique_lock lock(t.mu);
  t.cv.wait(lock, [&] { return t.headers_done || t.finished || ctx.IsDone(); });
  return t.headers_done || t.finished;
}

bool Transport::WaitFinished(const support::Context& ctx, Transfer& t) {
  support::ContextWaker waker(ctx, t.mu, t.cv);
  std::unique_lock lock(t.mu);
  t.cv.wait(lock, [&] { return t.finished || ctx.IsDone(); });
  return t.finished;
}

bool Transport::Readable(Transfer& t) {
  std::lock_guard lock(t.mu);
  return t.Available() > 0 || t.finished;
}

TransferHead Transport::Head(Transfer& t) {
  std::lock_guard lock(t.mu);
  return TransferHead{t.headers_done,        t.status,  t.content_type,
                      t.retry_after_seconds, t.failure, t.connection_lost};
}

std::string Transport::TakeBody(Transfer& t) {
  std::lock_guard lock(t.mu);
  std::string body = std::move(t.buf);
  body.erase(0, t.buf_pos);
  t.buf.clear();
  t.buf_pos = 0;
  return body;
}

support::Result<size_t> Transport::Read(const support::Context& ctx,
                                        const std::shared_ptr<Transfer>& t, char* out, size_t n) {
  bool resume = false;
  support::Result<size_t> got = size_t{0};
  if (!t->reader_ctx || !(*t->reader_ctx == ctx)) {
    t->reader_hook.Reset();
    t->reader_ctx = ctx;
    t->reader_hook = ctx.OnDone([tp = t.get()] {
      std::lock_guard lock(tp->mu);
      tp->cv.notify_all();
    });
  }
  {
    std::unique_lock lock(t->mu);
    t->cv.wait(lock, [&] { return t->Available() > 0 || t->finished || ctx.IsDone(); });
    if (auto err = ctx.Err()) return *err;
    got = take(*t, out, n, resume);
  }
  if (resume) Resume(t);
  return got;
}

std::optional<support::Result<size_t>> Transport::TryRead(const std::shared_ptr<Transfer>& t,
                                                          char* out, size_t n) {
  bool resume = false;
  std::optional<support::Result<size_t>> got;
  {
    std::lock_guard lock(t->mu);
    if (t->Available() == 0 && !t->finished) return std::nullopt;
    got = take(*t, out, n, resume);
  }
  if (resume) Resume(t);
  return got;
}

support::Result<size_t> Transport::take(Transfer& t, char* out, size_t n, bool& resume) {
  if (t.Available() == 0) {
    if (t.failure) return *t.failure;
    return size_t{0};
  }
  const size_t got = std::min(n, t.Available());
  std::memcpy(out, t.buf.data() + t.buf_pos, got);
  t.buf_pos += got;
  const size_t limit = t.spec.buffer_limit;
  if (limit != 0) counters_->buffered_bytes.fetch_sub(got, std::memory_order_relaxed);
  if (t.buf_pos == t.buf.size()) {
    // Give a burst's memory back rather than keep it for the life of a quiet stream, and an
    // emptied buffer to a budget that runs short.
    if (t.buf.capacity() > 64 * 1024 || (t.budget && t.budget->held.load() > t.budget->keep)) {
      std::string().swap(t.buf);
      if (t.budget) {
        t.RecountBuffer();
        t.budget->Notify();
      }
    } else {
      t.buf.clear();
    }
    t.buf_pos = 0;
  } else if (t.buf_pos >= 64 * 1024 && t.buf_pos * 2 >= t.buf.size()) {
    t.buf.erase(0, t.buf_pos);
    t.buf_pos = 0;
  }
  if (t.writer_waiting) t.room.notify_all();
  // Resume only once half the buffer is free, so a reader just behind the writer does not
  // pause and resume the transfer for every chunk.
  if (t.paused && !t.resume_requested && !t.finished && t.Available() <= limit / 2) {
    t.resume_requested = true;
    resume = true;
  }
  return got;
}

TransportStats Transport::Stats() const {
  TransportStats s;
  s.connections_opened = counters_->connections_opened.load();
  s.transfers_started = counters_->transfers_started.load();
  s.transfers_active = counters_->transfers_active.load();
  s.paused_streams = counters_->paused_streams.load();
  s.buffered_bytes = counters_->buffered_bytes.load();
  s.max_buffered_per_stream = counters_->max_buffered_per_stream.load();
  s.reader_waits = counters_->reader_waits.load();
  s.budget_waits = counters_->budget_waits.load();
  if (budget_) s.max_waiting_buffers = budget_->max_held.load();
  return s;
}

support::Result<std::unique_ptr<TransportLoop>> TransportLoop::New(
    TransportOptions options, std::shared_ptr<Counters> counters) {
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) {
    return support::Errorf("initialize the transport: epoll: {}", std::strerror(errno));
  }
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int err = errno;
    close(epoll_fd);
    return support::Errorf("initialize the transport: eventfd: {}", std::strerror(err));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
    const int err = errno;
    close(wake_fd);
    close(epoll_fd);
    return support::Errorf("initialize the transport: epoll: {}", std::strerror(err));
  }
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    close(wake_fd);
    close(epoll_fd);
    return support::Error("initialize libcurl: no multi handle");
  }
  return std::unique_ptr<TransportLoop>(
      new TransportLoop(std::move(options), std::move(counters), multi, epoll_fd, wake_fd));
}

TransportLoop::TransportLoop(TransportOptions options, std::shared_ptr<Counters> counters,
                             CURLM* multi, int epoll_fd, int wake_fd)
    : options_(std::move(options)),
      counters_(std::move(counters)),
      multi_(multi),
      epoll_fd_(epoll_fd),
      wake_fd_(wake_fd),
      read_idle_(std::chrono::duration_cast<support::Clock::duration>(options_.read_idle_timeout)),
      ping_timeout_(std::chrono::duration_cast<support::Clock::duration>(options_.ping_timeout)),
      check_every_(std::clamp<support::Clock::duration>(std::min(read_idle_, ping_timeout_) / 4,
                                                        std::chrono::milliseconds(50),
                                                        std::chrono::seconds(1))),
      next_check_(support::Clock::now() + check_every_) {
  sockets_.counters = counters_.get();
  curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, options_.max_concurrent_streams);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onWatch);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

TransportLoop::~TransportLoop() {
  // Closes the connections libcurl keeps, through the socket callbacks above: before the socket
  // table and the epoll set go.
  curl_multi_cleanup(multi_);
  close(wake_fd_);
  close(epoll_fd_);
}

void TransportLoop::Post(TransferOp op, std::shared_ptr<Transfer> transfer) {
  bool wake = false;
  {
    std::lock_guard lock(inbox_mu_);
    // Once the inbox has a command, the transport thread has been woken for it and takes every
    // command that joins it.
    wake = inbox_.empty();
    inbox_.push_back(Command{op, std::move(transfer)});
  }
  if (wake) Wake();
}

void TransportLoop::Wake() {
  const uint64_t one = 1;
  // Fails only when the counter is about to overflow, which leaves it readable anyway.
  (void)!write(wake_fd_, &one, sizeof one);
}

int TransportLoop::onWatch(CURL* /*easy*/, curl_socket_t fd, int what, void* user, void* watched) {
  auto* loop = static_cast<TransportLoop*>(user);
  if (what == CURL_POLL_REMOVE) {
    // Fails for a socket that is closed already, which left the set with it.
    (void)epoll_ctl(loop->epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.events = ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0U) |
              ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0U);
  ev.data.fd = fd;
  int op = watched != nullptr ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(loop->epoll_fd_, op, fd, &ev) != 0) {
    // A descriptor closed and opened again under the same number may still be in the set, or
    // one libcurl watched may have left it with its close.
    if (errno != EEXIST && errno != ENOENT) return -1;
    op = op == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    // No room for another watch (ENOMEM, ENOSPC): libcurl then fails every transfer with
    // CURLM_ABORTED_BY_CALLBACK, which multiFailed reports.
    if (epoll_ctl(loop->epoll_fd_, op, fd, &ev) != 0) return -1;
  }
  if (watched == nullptr) curl_multi_assign(loop->multi_, fd, loop);
  return 0;
}

int TransportLoop::onTimer(CURLM* /*multi*/, long timeout_ms, void* user) {
  auto* loop = static_cast<TransportLoop*>(user);
  if (timeout_ms < 0) {
    loop->timer_due_.reset();
  } else {
    loop->timer_due_ = support::Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

// Removing a handle that has not finished resets its HTTP/2 stream (or closes its HTTP/1.1
// connection), which is how a cancelled request ends on the server too.
void TransportLoop::finish(Active& a, std::optional<support::Error> failure, bool early,
                           bool lost) {
  if (a.admitted) {
    if (early) {
      // libcurl 7.88 does not reset the HTTP/2 stream of a transfer removed early: it answers
      // the server's next DATA frame on that stream with RST_STREAM instead, so a quiet stream
      // stays open on the server until it next sends. When no other transfer uses the
      // connection, forbidding its reuse closes it, which ends the stream at once; while others
      // use it this has no effect.
      curl_easy_setopt(a.easy, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_multi_remove_handle(multi_, a.easy);
  } else {
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), &a), waiting_.end());
  }
  if (connecting_ == &a) connecting_ = nullptr;
  if (auto* e = sockets_.find(a.sock, a.sock_id); e != nullptr && !a.probe) --e->users;
  Transfer& t = *a.transfer;
  {
    std::lock_guard lock(t.mu);
    if (t.paused) {
      t.paused = false;
      counters_->paused_streams.fetch_sub(1, std::memory_order_relaxed);
    }
    t.finished = true;
    t.failure = std::move(failure);
    t.connection_lost = t.failure && lost && !t.headers_done;
    t.cv.notify_all();
    if (t.waker != nullptr) t.waker->Wake();
  }
  counters_->transfers_active.fetch_sub(1, std::memory_order_relaxed);
  active_.erase(&t);
}

void TransportLoop::collectDone() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Active* a = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&a));
    if (a == nullptr) continue;
    CURLcode code = msg->data.result;
    std::optional<support::Error> failure;
    bool lost = false;
    if (code != CURLE_OK) {
      if (a->abort_why) {
        failure = *a->abort_why;
      } else if (a->sock_id != 0 && sockets_.shut_ids.contains(a->sock_id)) {
        // As Go's client says it when its health check gives a connection up.
        const TransferSpec& spec = a->transfer->spec;
        failure = support::Error(
            FailureMessage(spec.method, spec.display_url, "http2: client connection lost"));
        lost = true;
      } else {
        failure = failureOf(*a, code, options_);
        lost = lostConnection(a->easy, code);
      }
    }
    finish(*a, std::move(failure), false, lost);
    ++delivered_;
  }
}

// libcurl's multi handle failed as a whole (out of memory, an internal error, a socket it could
// not watch): nothing on it can be relied on to progress, so every transfer ends with libcurl's
// words instead of waiting for good. True when it failed.
bool TransportLoop::multiFailed(CURLMcode rc, std::string_view call) {
  if (rc == CURLM_OK) return false;
  const std::string why = std::string(call) + ": " + curl_multi_strerror(rc);
  while (!active_.empty()) {
    Active& a = *active_.begin()->second;
    finish(
        a,
        support::Error(FailureMessage(a.transfer->spec.method, a.transfer->spec.display_url, why)),
        true);
  }
  return true;
}

// Lets libcurl do the work of one ready socket, or with CURL_SOCKET_TIMEOUT that of its timers.
void TransportLoop::act(curl_socket_t fd, int events) {
  int running = 0;
  multiFailed(curl_multi_socket_action(multi_, fd, events, &running), "curl_multi_socket_action");
}

void TransportLoop::runDueTimer() {
  if (!timer_due_ || *timer_due_ > support::Clock::now()) return;
  // libcurl sets its next timer, if any, while it runs this one.
  timer_due_.reset();
  act(CURL_SOCKET_TIMEOUT, 0);
}

bool TransportLoop::gateOpen() const {
  return http1_seen_ || connecting_ == nullptr || connecting_->attached;
}

// Hands waiting transfers to libcurl while the gate lets them; each is run once (libcurl's timer
// for a new transfer is due at once) so that it finds its connection before the next is
// considered.
void TransportLoop::admit() {
  while (!waiting_.empty() && gateOpen()) {
    Active* a = waiting_.front();
    waiting_.pop_front();
    CURLMcode rc = curl_multi_add_handle(multi_, a->easy);
    if (rc != CURLM_OK) {
      const TransferSpec& spec = a->transfer->spec;
      finish(*a,
             support::Error(FailureMessage(spec.method, spec.display_url, curl_multi_strerror(rc))),
             false);
      continue;
    }
    a->admitted = true;
    connecting_ = a;
    runDueTimer();
    collectDone();
  }
}

void TransportLoop::add(std::shared_ptr<Transfer> transfer, bool probe) {
  Transfer* key = transfer.get();
  auto a = std::make_unique<Active>();
  a->loop = this;
  a->transfer = std::move(transfer);
  a->probe = probe;
  a->easy = curl_easy_init();
  counters_->transfers_active.fetch_add(1, std::memory_order_relaxed);
  if (a->easy == nullptr) {
    std::lock_guard lock(key->mu);
    key->finished = true;
    key->failure = support::Error(
        FailureMessage(key->spec.method, key->spec.display_url, "cannot create a libcurl handle"));
    key->cv.notify_all();
    if (key->waker != nullptr) key->waker->Wake();
    counters_->transfers_active.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  configure(*a);
  waiting_.push_back(a.get());
  active_.emplace(key, std::move(a));
}

void TransportLoop::runCommands() {
  {
    std::lock_guard lock(inbox_mu_);
    commands_.swap(inbox_);
  }
  for (Command& c : commands_) {
    Transfer* key = c.transfer.get();
    switch (c.op) {
      case TransferOp::kAdd: add(std::move(c.transfer), false); break;
      case TransferOp::kCancel:
        if (auto it = active_.find(key); it != active_.end()) {
          std::optional<support::Error> why;
          {
            std::lock_guard lock(key->mu);
            why = key->cancel_why;
          }
          finish(*it->second, std::move(why), true);
        }
        break;
      case TransferOp::kResume:
        if (auto it = active_.find(key); it != active_.end() && it->second->admitted) {
          {
            std::lock_guard lock(key->mu);
            key->resume_requested = false;
            if (key->paused) {
              key->paused = false;
              counters_->paused_streams.fetch_sub(1, std::memory_order_relaxed);
            }
          }
          // May call the write callback at once with the bytes held back, which may pause the
          // transfer again; what libcurl holds beyond that it runs by its timer.
          curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
        }
        break;
    }
  }
  commands_.clear();
}

// Waits for a ready socket, libcurl's next timer, the health check's next turn or a command (at
// most kPollMs), and lets libcurl do the work of what is ready.
void TransportLoop::waitForEvents() {
  const auto now = support::Clock::now();
  auto until = now + std::chrono::milliseconds(kPollMs);
  if (timer_due_) until = std::min(until, *timer_due_);
  if (read_idle_.count() > 0) until = std::min(until, next_check_);
  int timeout_ms = 0;
  if (until > now) {
    // Rounded up: waking before libcurl's timer is due would only come back here.
    timeout_ms = static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
  }
  std::array<epoll_event, 64> events{};
  const int n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout_ms);
  for (int i = 0; i < n; ++i) {
    const epoll_event& ev = events[static_cast<size_t>(i)];
    if (ev.data.fd == wake_fd_) {
      uint64_t count = 0;
      (void)!read(wake_fd_, &count, sizeof count);
      continue;
    }
    int what = 0;
    if ((ev.events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) != 0) what |= CURL_CSELECT_IN;
    if ((ev.events & EPOLLOUT) != 0) what |= CURL_CSELECT_OUT;
    if ((ev.events & EPOLLERR) != 0) what |= CURL_CSELECT_ERR;
    act(ev.data.fd, what);
  }
  if (n == 0) {
    // Nothing was ready: whatever timer libcurl has is due, and a look costs only the transfers
    // whose timers have expired.
    timer_due_.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
  } else {
    runDueTimer();
  }
}

// After a round that brought little, waits out the rest of kMinRoundInterval unless a command
// comes (see there).
void TransportLoop::pace(std::chrono::steady_clock::time_point round_start) {
  // While transfers wait for their connection, rounds are not spaced out: opening hundreds of
  // streams takes a round each, and one that has just found its connection opens the gate for
  // the next at once.
  if (!waiting_.empty() || delivered_ >= kBusyRoundBytes) return;
  const auto left = round_start + kMinRoundInterval - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  timespec ts{.tv_sec = static_cast<time_t>(ns / 1'000'000'000),
              .tv_nsec = static_cast<long>(ns % 1'000'000'000)};
  pollfd wake{.fd = wake_fd_, .events = POLLIN, .revents = 0};
  // A command leaves the descriptor readable: the next wait for events drains it.
  (void)ppoll(&wake, 1, &ts, nullptr);
}

// Forgets the connections the health check shut down once their transfers have failed.
void TransportLoop::forgetShutConnections() {
  if (sockets_.shut_ids.empty()) return;
  std::erase_if(sockets_.shut_ids, [&](uint64_t id) {
    return std::none_of(active_.begin(), active_.end(),
                        [&](const auto& kv) { return kv.second->sock_id == id; });
  });
}

void TransportLoop::checkHealth() {
  const auto now = support::Clock::now();
  if (read_idle_.count() <= 0 || now < next_check_) return;
  next_check_ = now + check_every_;
  for (auto& [fd, e] : sockets_.entries) {
    if (e.shut) continue;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) continue;
    const auto silent = std::chrono::milliseconds(info.tcpi_last_data_recv);
    if (e.probe_since) {
      if (info.tcpi_bytes_received > e.probe_baseline) {
        e.probe_since.reset();  // something came after the probe went out: alive
      } else if (now - *e.probe_since >= ping_timeout_) {
        e.shut = true;
        sockets_.shut_ids.insert(e.id);
        ::shutdown(fd, SHUT_RDWR);
      }
      continue;
    }
    if (!e.h2 || e.users == 0 || silent < read_idle_ || now - e.probe_requested < read_idle_) {
      continue;
    }
    // A request of our own on the connection: its answer, or anything else, shows the server is
    // there. It goes on whichever connection libcurl picks for it, which is this one unless the
    // server has more connections open; it then checks that one instead.
    for (const auto& [key, a] : active_) {
      if (a->probe || a->sock != fd || a->sock_id != e.id || a->transfer->spec.probe_url.empty()) {
        continue;
      }
      TransferSpec probe = a->transfer->spec;
      probe.method = "GET";
      probe.url = probe.probe_url;
      probe.display_url = probe.probe_url;
      probe.body.clear();
      probe.buffer_limit = 0;
      probe.wait_for_reader = false;
      e.probe_requested = now;
      add(std::make_shared<Transfer>(std::move(probe), counters_), true);
      break;
    }
  }
}

void TransportLoop::Run(const std::stop_token& st) {
  stop_ = st;
  auto round_start = std::chrono::steady_clock::now();
  while (!st.stop_requested()) {
    runCommands();
    admit();
    waitForEvents();
    collectDone();
    forgetShutConnections();
    checkHealth();
    pace(round_start);
    delivered_ = 0;
    round_start = std::chrono::steady_clock::now();
  }
  while (!active_.empty()) {
    Active& a = *active_.begin()->second;
    finish(a,
           support::Error(FailureMessage(a.transfer->spec.method, a.transfer->spec.display_url,
                                         "the client was closed")),
           true);
  }
}

}  // namespace kube::rest_internal
