#include "kube/rest/rest_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kube/errors/errors.h"
#include "kube/rest/proxy.h"
#include "kube/rest/rate_limiter.h"
#include "kube/rest/transport.h"
#include "kube/rest/transport_error.h"
#include "support/quote.h"
#include "support/retry.h"

#ifndef LC_VERSION
#define LC_VERSION "v0.1.0"
#endif

namespace kube {
namespace {

using rest_internal::FailureMessage;
using rest_internal::Transfer;
using rest_internal::TransferHead;
using rest_internal::TransferSpec;
using rest_internal::Transport;

// An error answer is read whole to decode its Status; more than this is not a Status.
constexpr size_t kMaxErrorBody = 1 << 20;

constexpr const char* kOs =
#if defined(__linux__)
    "linux";
#else
    "unknown";
#endif

constexpr const char* kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#else
        "unknown";
#endif

// Go's url.QueryEscape: what the API server's own clients send.
void appendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// Clients made from the same configuration share one transport: its thread and its connections,
// so that their requests and streams go over as few HTTP/2 connections as the server's stream
// limit allows. An entry lives as long as some client holds its transport.
support::Result<std::shared_ptr<rest_internal::Transport>> sharedTransport(
    rest_internal::TransportOptions options) {
  static std::mutex mu;
  static std::vector<
      std::pair<rest_internal::TransportOptions, std::weak_ptr<rest_internal::Transport>>>
      transports;
  std::lock_guard lock(mu);
  std::erase_if(transports, [](const auto& e) { return e.second.expired(); });
  for (const auto& [o, t] : transports) {
    if (o == options) {
      if (auto live = t.lock()) return live;
    }
  }
  auto transport = rest_internal::Transport::New(options);
  if (!transport) return transport.error();
  transports.emplace_back(std::move(options), *transport);
  return *transport;
}

std::string userAgent(const std::string& configured) {
  if (configured.empty()) return DefaultUserAgent();
  if (configured.find('/') != std::string::npos) return configured;
  return fmt::format("{}/{} ({}/{})", configured, LC_VERSION, kOs, kArch);
}

support::Error contextFailure(const Request& req, const std::string& url,
                              const support::Error& err) {
  return support::WrapWithText(err, FailureMessage(req.method, url, err.Message()));
}

// How often a request is sent again, and after how long, when the server asks for it or the
// connection goes away before the answer. Only requests that may be repeated (GET: gets, lists,
// watches, log opens) are; a write might have been carried out already.
class RetryRule {
 public:
  // The API server's own clients give up after this many Retry-After answers in a row.
  static constexpr int kMaxRetryAfter = 10;
  // A lost connection is retried this many times, after 100 ms, then twice as long each time
  // (3.1 s in all): long enough to ride out a server's restart or a load balancer's switch to
  // another server, short enough that a server that is really gone is reported soon.
  static constexpr int kMaxConnectionRetries = 5;
  static constexpr support::Clock::duration kFirstConnectionBackoff = std::chrono::milliseconds(
      100);

  explicit RetryRule(const Request& req) : repeatable_(req.method == "GET") {}

  // An answer of 429 or 5xx that names a Retry-After: the wait it asks for.
  std::optional<support::Clock::duration> AfterAnswer(int status, int retry_after_seconds) {
    if (!repeatable_ || retry_after_seconds < 0) return std::nullopt;
    if (status != 429 && (status < 500 || status > 599)) return std::nullopt;
    if (retry_after_ >= kMaxRetryAfter) return std::nullopt;
    ++retry_after_;
    return std::chrono::seconds(retry_after_seconds);
  }

  // A transfer that failed; the backoff when its connection was lost before any answer.
  std::optional<support::Clock::duration> AfterFailure(bool connection_lost) {
    if (!repeatable_ || !connection_lost || lost_ >= kMaxConnectionRetries) return std::nullopt;
    return kFirstConnectionBackoff * (1 << lost_++);
  }

 private:
  bool repeatable_;
  int retry_after_ = 0;
  int lost_ = 0;
};

// A streaming answer over one transfer. The context the stream was opened with bounds its life:
// when it ends, the transfer is removed at once, which resets the HTTP/2 stream.
class CurlResponseStream final : public ResponseStream {
 public:
  CurlResponseStream(std::shared_ptr<Transport> transport, std::shared_ptr<Transfer> transfer,
                     support::Context ctx)
      : transport_(std::move(transport)), transfer_(std::move(transfer)), ctx_(std::move(ctx)) {
    sub_ = ctx_.OnDone(
        [this] { transport_->Cancel(transfer_, ctx_.Err().value_or(support::Canceled())); });
  }
  ~CurlResponseStream() override { Close(); }

  support::Result<size_t> Read(const support::Context& ctx, std::span<char> buf) override {
    if (closed_) return size_t{0};
    if (auto err = ctx_.Err()) return *err;
    if (buf.empty()) return size_t{0};
    return transport_->Read(ctx, transfer_, buf.data(), buf.size());
  }

  std::optional<support::Result<size_t>> TryRead(std::span<char> buf) override {
    if (closed_) return support::Result<size_t>(size_t{0});
    if (auto err = ctx_.Err()) return support::Result<size_t>(*err);
    if (buf.empty()) return support::Result<size_t>(size_t{0});
    return transport_->TryRead(transfer_, buf.data(), buf.size());
  }

  void SetWaker(support::Waker* waker) override { Transport::SetWaker(*transfer_, waker); }

  bool Readable() override { return closed_ || ctx_.IsDone() || Transport::Readable(*transfer_); }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    Transport::SetWaker(*transfer_, nullptr);
    sub_.Reset();
    transport_->Cancel(transfer_, support::Error("stream closed"));
  }

 private:
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Transfer> transfer_;
  support::Context ctx_;
  support::Subscription sub_;
  bool closed_ = false;
};

}  // namespace

std::string DefaultUserAgent() {
  return fmt::format("logs-collector/{} ({}/{})", LC_VERSION, kOs, kArch);
}

struct RestClient::Impl {
  RestConfig config;
  std::shared_ptr<Transport> transport;
  // A stream whose reader the transport waits for (SlowReader::kWaitForReader) holds up every
  // transfer of its transport while that reader is behind: all of them, when standard output is
  // blocked and the reader is a log copied to it. Such streams get a transport of their own (its
  // thread and connections), so that the client's other requests (a watch, the poll of a
  // resource, a time-out's last calls) go on meanwhile. It is made with the client, while
  // threads are surely to be had: made at the first such stream, it would compete with the
  // followers' own threads for a pod's last PIDs. Its connections open at its first stream.
  std::shared_ptr<Transport> waiting_transport;
  std::shared_ptr<Authenticator> auth;
  std::unique_ptr<TokenBucket> limiter;  // null: no client-side limit
  std::string display_base;  // "https://host:port/prefix" as configured, for messages
  std::string request_base;  // the same with the TLS server name as host, when one is set
  std::string host_header;   // "Host: ..." keeping the configured host when the two differ
  // Why no request can be sent: the proxy the environment names cannot be used.
  std::optional<support::Error> proxy_error;

  // The URL libcurl uses and the one messages show.
  std::pair<std::string, std::string> Urls(const Request& req) const {
    std::string tail = req.path;
    if (tail.empty() || tail.front() != '/') tail.insert(tail.begin(), '/');
    if (!req.query.empty()) {
      // Sorted by key, as Go's url.Values encodes them; values of one key keep their order.
      std::vector<std::pair<std::string, std::string>> query = req.query;
      std::stable_sort(query.begin(), query.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      tail.push_back('?');
      for (size_t i = 0; i < query.size(); ++i) {
        if (i > 0) tail.push_back('&');
        appendQueryEscaped(tail, query[i].first);
        tail.push_back('=');
        appendQueryEscaped(tail, query[i].second);
      }
    }
    return {request_base + tail, display_base + tail};
  }

  TransferSpec Spec(const Request& req, const std::pair<std::string, std::string>& urls,
                    const Credentials& creds, size_t buffer_limit) const {
    TransferSpec s;
    s.method = req.method;
    s.url = urls.first;
    s.display_url = urls.second;
    s.body = req.body;
    s.probe_url = request_base + "/version";
    s.buffer_limit = buffer_limit;
    if (!req.accept.empty()) s.headers.push_back("Accept: " + req.accept);
    if (!req.content_type.empty()) s.headers.push_back("Content-Type: " + req.content_type);
    if (!host_header.empty()) s.headers.push_back(host_header);
    if (!creds.bearer_token.empty()) {
      s.headers.push_back("Authorization: Bearer " + creds.bearer_token);
    } else if (!creds.username.empty() || !creds.password.empty()) {
      s.username = creds.username;
      s.password = creds.password;
    }
    if (!creds.cert_data.empty()) {
      s.cert_data = creds.cert_data;
      s.key_data = creds.key_data;
    }
    return s;
  }

  // The rate limit and the credentials, before every attempt.
  support::Result<Credentials> Prepare(const support::Context& ctx, const Request& req,
                                       const std::string& display_url) {
    if (req.throttle && limiter) {
      if (auto r = limiter->Wait(ctx); !r) {
        return support::WrapWithText(
            r.error(),
            FailureMessage(req.method, display_url,
                           "client rate limiter Wait returned an error: " + r.error().Message()));
      }
    }
    if (proxy_error) {
      return support::WrapWithText(*proxy_error,
                                   FailureMessage(req.method, display_url, proxy_error->Message()));
    }
    auto creds = auth->Current(ctx);
    if (!creds) {
      // The exec authenticator already says what it was doing; others get the phrase here.
      constexpr std::string_view kPhrase = "getting credentials: ";
      std::string text = creds.error().Message();
      if (!text.starts_with(kPhrase)) text.insert(0, kPhrase);
      return support::WrapWithText(creds.error(), FailureMessage(req.method, display_url, text));
    }
    return creds;
  }
};

RestClient::RestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RestClient::~RestClient() = default;

support::Result<std::shared_ptr<RestClient>> RestClient::New(const RestConfig& config) {
  auto impl = std::make_unique<Impl>();
  impl->config = config;

  std::string host = config.host;
  if (host.empty()) return support::Error("host must be a URL or a host:port pair");
  if (host.find("://") == std::string::npos) host = "https://" + host;
  CURLU* u = curl_url();
  if (u == nullptr) return support::Error("initialize libcurl: no URL parser");
  std::string scheme, hostname, port, prefix;
  bool ok = curl_url_set(u, CURLUPART_URL, host.c_str(), 0) == CURLUE_OK;
  auto part = [&](CURLUPart which, unsigned flags, std::string& out) {
    char* text = nullptr;
    if (curl_url_get(u, which, &text, flags) == CURLUE_OK) {
      out = text;
      curl_free(text);
      return true;
    }
    return false;
  };
  if (ok) {
    ok = part(CURLUPART_SCHEME, 0, scheme) && part(CURLUPART_HOST, 0, hostname) &&
         part(CURLUPART_PORT, CURLU_DEFAULT_PORT, port);
    part(CURLUPART_PATH, 0, prefix);
  }
  curl_url_cleanup(u);
  if (!ok || (scheme != "https" && scheme != "http") || hostname.empty()) {
    return support::Errorf("host must be a URL or a host:port pair: {}",
                           support::Quote(rest_internal::RedactUrl(config.host)));
  }
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  std::string display_host = host.substr(host.find("://") + 3);
  display_host = display_host.substr(0, display_host.find('/'));
  // A user and password in the URL are libcurl's to send; messages never show the password.
  impl->display_base = rest_internal::RedactUrl(scheme + "://" + display_host + prefix);
  if (auto at = display_host.rfind('@'); at != std::string::npos) display_host.erase(0, at + 1);
  impl->request_base = impl->display_base;

  if (!config.ca_data.empty() && config.ca_data.find("-----BEGIN") == std::string::npos) {
    return support::Error("unable to load root certificates: unable to parse bytes as PEM block");
  }

  rest_internal::TransportOptions options;
  options.ca_data = config.ca_data;
  options.insecure = config.insecure;
  options.cert_data = config.cert_data;
  options.key_data = config.key_data;
  // The configuration's own proxy applies to every request; otherwise the environment decides,
  // by the address the connection goes to.
  options.proxy_url = config.proxy_url;
  if (options.proxy_url.empty()) {
    std::string bare_host = hostname;
    if (bare_host.size() > 2 && bare_host.front() == '[')
      bare_host = bare_host.substr(1, bare_host.size() - 2);
    auto proxy = rest_internal::ProxyForUrl(rest_internal::ProxyEnvironment::FromProcess(), scheme,
                                            bare_host, std::atoi(port.c_str()));
    if (proxy) {
      options.proxy_url = std::move(*proxy);
    } else {
      impl->proxy_error = proxy.error();
    }
  }
  options.user_agent = userAgent(config.user_agent);
  options.read_idle_timeout = config.read_idle_timeout;
  options.ping_timeout = config.ping_timeout;
  if (!config.tls_server_name.empty() && config.tls_server_name != hostname && scheme == "https") {
    // The certificate is checked against the TLS name: it goes in the URL, and libcurl is told
    // where that name really lives. The Host header keeps the configured host.
    impl->request_base = fmt::format("{}://{}:{}{}", scheme, config.tls_server_name, port, prefix);
    options.connect_to = fmt::format("{}:{}:{}:{}", config.tls_server_name, port, hostname, port);
    impl->host_header = "Host: " + display_host;
  }

  rest_internal::TransportOptions waiting_options = options;
  waiting_options.waiting_streams = true;
  waiting_options.waiting_buffer_budget = RestClient::kWaitingStreamsBufferBudget;
  auto transport = sharedTransport(std::move(options));
  if (!transport) return transport.error();
  impl->transport = std::move(*transport);
  auto waiting = sharedTransport(std::move(waiting_options));
  if (!waiting) return waiting.error();
  impl->waiting_transport = std::move(*waiting);
  impl->auth = NewAuthenticator(config);
  if (!impl->auth) return support::Error("no authenticator for this configuration");
  if (config.qps > 0) impl->limiter = std::make_unique<TokenBucket>(config.qps, config.burst);
  return std::shared_ptr<RestClient>(new RestClient(std::move(impl)));
}

const RestConfig& RestClient::Config() const { return impl_->config; }

TransportStats RestClient::Stats() const {
  TransportStats s = impl_->transport->Stats();
  const TransportStats w = impl_->waiting_transport->Stats();
  s.connections_opened += w.connections_opened;
  s.transfers_started += w.transfers_started;
  s.transfers_active += w.transfers_active;
  s.paused_streams += w.paused_streams;
  s.buffered_bytes += w.buffered_bytes;
  s.max_buffered_per_stream = std::max(s.max_buffered_per_stream, w.max_buffered_per_stream);
  s.reader_waits += w.reader_waits;
  s.budget_waits += w.budget_waits;
  s.max_waiting_buffers = std::max(s.max_waiting_buffers, w.max_waiting_buffers);
  return s;
}

support::Result<Response> RestClient::Do(const support::Context& ctx, const Request& req) {
  const auto urls = impl_->Urls(req);
  const std::string& display = urls.second;
  RetryRule retry(req);
  bool refreshed = false;
  for (;;) {
    auto creds = impl_->Prepare(ctx, req, display);
    if (!creds) return creds.error();
    auto t = impl_->transport->Start(impl_->Spec(req, urls, *creds, 0));
    if (!Transport::WaitFinished(ctx, *t)) {
      support::Error err = *ctx.Err();
      impl_->transport->Cancel(t, err);
      return contextFailure(req, display, err);
    }
    Response resp;
    int retry_after = -1;
    std::optional<support::Clock::duration> wait;
    if (TransferHead head = Transport::Head(*t); head.failure) {
      wait = retry.AfterFailure(head.connection_lost);
      if (!wait) return *head.failure;
    } else {
      resp.status = head.status;
      resp.content_type = std::move(head.content_type);
      resp.body = Transport::TakeBody(*t);
      retry_after = head.retry_after_seconds;
    }
    if (!wait && resp.status == 401 && !refreshed) {
      // The credentials may have rotated (a re-read token file, a new plugin answer): once more.
      refreshed = true;
      impl_->auth->Unauthorized(*creds);
      continue;
    }
    if (!wait && (resp.status < 200 || resp.status > 299)) {
      wait = retry.AfterAnswer(resp.status, retry_after);
      if (!wait) {
        return FromResponse(resp.status, resp.content_type, resp.body, req.method, display,
                            std::max(retry_after, 0));
      }
    }
    if (!wait) return resp;
    if (auto slept = support::Sleep(ctx, *wait); !slept) {
      return contextFailure(req, display, slept.error());
    }
  }
}

support::Result<std::unique_ptr<ResponseStream>> RestClient::Stream(const support::Context& ctx,
                                                                    const Request& req) {
  const auto urls = impl_->Urls(req);
  const std::string& display = urls.second;
  RetryRule retry(req);
  bool refreshed = false;
  auto pause = [&](support::Clock::duration d) -> std::optional<support::Error> {
    if (auto slept = support::Sleep(ctx, d); !slept) {
      return contextFailure(req, display, slept.error());
    }
    return std::nullopt;
  };
  for (;;) {
    auto creds = impl_->Prepare(ctx, req, display);
    if (!creds) return creds.error();
    const bool wait = req.slow_reader == Request::SlowReader::kWaitForReader;
    TransferSpec spec = impl_->Spec(req, urls, *creds,
                                    wait ? kWaitingStreamBufferLimit : kStreamBufferLimit);
    spec.wait_for_reader = wait;
    const std::shared_ptr<Transport>& transport = wait ? impl_->waiting_transport
                                                       : impl_->transport;
    auto t = transport->Start(std::move(spec));
    if (!Transport::WaitHeaders(ctx, *t)) {
      support::Error err = *ctx.Err();
      transport->Cancel(t, err);
      return contextFailure(req, display, err);
    }
    TransferHead head = Transport::Head(*t);
    std::optional<support::Clock::duration> backoff;
    if (!head.headers_done) {
      backoff = retry.AfterFailure(head.failure && head.connection_lost);
      if (!backoff) {
        if (head.failure) return *head.failure;
        return support::Error(FailureMessage(req.method, display, "EOF"));
      }
    }
    const int status = head.status;
    const int retry_after = head.retry_after_seconds;
    if (backoff) {
      if (auto err = pause(*backoff)) return *err;
      continue;
    }
    if (status >= 200 && status <= 299) {
      return std::unique_ptr<ResponseStream>(
          std::make_unique<CurlResponseStream>(transport, t, ctx));
    }
    if (status == 401 && !refreshed) {
      refreshed = true;
      transport->Cancel(t, support::Error("unauthorized"));
      impl_->auth->Unauthorized(*creds);
      continue;
    }
    if (auto later = retry.AfterAnswer(status, retry_after)) {
      // The answer's body is not needed: the server asked to be asked again.
      transport->Cancel(t, support::Error("retried after the server's Retry-After"));
      if (auto err = pause(*later)) return *err;
      continue;
    }
    // An error answer: read its Status, then let the transfer go.
    // Read straight into the body: a buffer on the stack here would be paid for by every
    // stream's thread, since this frame is the one that opens streams too.
    std::string body;
    constexpr size_t kChunk = 16 * 1024;
    while (body.size() < kMaxErrorBody) {
      const size_t at = body.size();
      body.resize(at + kChunk);
      auto n = transport->Read(ctx, t, body.data() + at, kChunk);
      body.resize(at + (n ? *n : 0));
      if (!n) {
        if (ctx.IsDone()) {
          transport->Cancel(t, n.error());
          return contextFailure(req, display, n.error());
        }
        break;  // a broken error answer still tells its status code
      }
      if (*n == 0) break;
    }
    transport->Cancel(t, support::Error("error answer read"));
    return FromResponse(status, head.content_type, body, req.method, display,
                        std::max(retry_after, 0));
  }
}

}  // namespace kube
