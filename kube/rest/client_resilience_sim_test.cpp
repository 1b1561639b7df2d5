// The REST client against kube-sim when the server asks to be asked later (Retry-After), drops a
// connection under a request, or stops answering while keeping its connections open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kube/errors/errors.h"
#include "kube/rest/rest_client.h"
#include "test/kube-sim/kube_sim.h"

namespace kube {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::Clock;
using support::Context;

std::unique_ptr<kubesim::KubeSim> startSim() {
  auto sim = kubesim::KubeSim::Start();
  if (!sim) {
    ADD_FAILURE() << "kube-sim: " << sim.error().Message();
    return nullptr;
  }
  return std::move(*sim);
}

RestConfig tokenConfig(const kubesim::KubeSim& sim) {
  RestConfig c;
  c.host = sim.Server();
  c.ca_data = sim.CaPem();
  c.bearer_token = sim.Token();
  return c;
}

std::shared_ptr<RestClient> newClient(const RestConfig& config) {
  auto client = RestClient::New(config);
  if (!client) {
    ADD_FAILURE() << client.error().Message();
    return nullptr;
  }
  return *client;
}

void addFault(kubesim::KubeSim& sim, const json& fault) {
  auto r = sim.Control("POST", "/__sim/faults", fault.dump());
  ASSERT_TRUE(r) << r.error().Message();
}

std::vector<json> requestsTo(kubesim::KubeSim& sim, std::string_view path) {
  std::vector<json> out;
  for (const json& e : sim.Journal()) {
    if (e.value("path", "") == path) out.push_back(e);
  }
  return out;
}

template <class F>
bool eventually(F done, Clock::duration guard = 30s) {
  const auto until = Clock::now() + guard;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

constexpr const char* kPodPath = "/api/v1/namespaces/ns/pods/p";
constexpr const char* kLogPath = "/api/v1/namespaces/ns/pods/p/log";

void addPod(kubesim::KubeSim& sim) {
  auto r = sim.Control(
      "POST", "/__sim/pods",
      json{{"namespace", "ns"}, {"name", "p"}, {"containers", {{{"name", "c"}}}}}.dump());
  ASSERT_TRUE(r) << r.error().Message();
}

// Opens a log follow of ns/p/c, reads its first line and returns it.
support::Result<std::string> followFirstLine(RestClient& client, kubesim::KubeSim& sim,
                                             const Context& ctx) {
  Request follow;
  follow.path = kLogPath;
  follow.query = {{"follow", "true"}};
  follow.throttle = false;
  auto stream = client.Stream(ctx, follow);
  if (!stream) return stream.error();
  if (auto w = sim.Control("POST", "/__sim/logs/ns/p/c", "line\n"); !w) return w.error();
  char buf[64];
  auto n = (*stream)->Read(ctx, buf);
  if (!n) return n.error();
  return std::string(buf, *n);
}

// A GET answered 429 or 503 with Retry-After is sent again once the delay has passed, both as a
// whole request and as a stream's open; the caller sees only the final answer.
TEST(ClientResilienceSim, RetryAfterAnswersAreRetriedAfterTheirDelay) {
  struct Case {
    const char* name;
    bool stream;
    int status;
    int times;
  };
  const Case cases[] = {
      {"get, 429 twice", false, 429, 2},
      {"get, 503 once", false, 503, 1},
      {"log open, 429 once", true, 429, 1},
      {"log open, 500 twice", true, 500, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = startSim();
    ASSERT_TRUE(sim);
    addPod(*sim);
    auto client = newClient(tokenConfig(*sim));
    ASSERT_TRUE(client);
    const std::string path = c.stream ? kLogPath : kPodPath;
    addFault(*sim, {{"method", "GET"},
                    {"path", "^" + path + "$"},
                    {"count", c.times},
                    {"action", "status"},
                    {"status", c.status},
                    {"retryAfterSeconds", 1}});
    auto [ctx, cancel] = support::WithTimeout(Context::Background(), 60s);
    if (c.stream) {
      auto line = followFirstLine(*client, *sim, ctx);
      ASSERT_TRUE(line) << line.error().Message();
      EXPECT_EQ(*line, "line\n");
    } else {
      Request get;
      get.path = path;
      auto r = client->Do(ctx, get);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(json::parse(r->body)["metadata"]["name"], "p");
    }
    const auto seen = requestsTo(*sim, path);
    ASSERT_EQ(seen.size(), static_cast<size_t>(c.times + 1));
    for (size_t i = 1; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i - 1]["status"], c.status);
      // The server's clock, so a loaded test machine cannot make the wait look shorter.
      EXPECT_GE(kubesim::JournalTime(seen[i]) - kubesim::JournalTime(seen[i - 1]), 950ms)
          << "attempt " << i;
    }
  }
}

// Which answers are retried, and how often: only GETs, only 429 and 5xx, only with Retry-After,
// and at most ten times, after which the last answer is the caller's error.
TEST(ClientResilienceSim, RetryAfterRetriesAreBoundedToRepeatableRequests) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  auto client = newClient(tokenConfig(*sim));
  ASSERT_TRUE(client);
  struct Case {
    const char* name;
    const char* method;
    int status;
    int retry_after;  // -1: no header
    size_t want_requests;
  };
  const Case cases[] = {
      {"GET, retried ten times then given up", "GET", 429, 0, 11},
      {"GET, 504 retried too", "GET", 504, 0, 11},
      {"POST is not repeated", "POST", 429, 0, 1},
      {"no Retry-After", "GET", 503, -1, 1},
      {"not 429 or 5xx", "GET", 409, 0, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fmt::format("/api/v1/namespaces/ns/configmaps/c{}", n++);
    json fault = {{"method", c.method},
                  {"path", "^" + path + "$"},
                  {"action", "status"},
                  {"status", c.status}};
    if (c.retry_after >= 0) fault["retryAfterSeconds"] = c.retry_after;
    addFault(*sim, fault);
    Request req;
    req.method = c.method;
    req.path = path;
    if (req.method == "POST") {
      req.body = "{}";
      req.content_type = "application/json";
    }
    auto r = client->Do(Context::Background(), req);
    ASSERT_FALSE(r);
    const Status* status = FindStatus(r.error());
    ASSERT_NE(status, nullptr) << r.error().Message();
    EXPECT_EQ(status->Code, c.status) << r.error().Message();
    EXPECT_EQ(requestsTo(*sim, path).size(), c.want_requests);
  }
}

// The wait a Retry-After asks for ends with the caller's context.
TEST(ClientResilienceSim, ContextEndsTheRetryAfterWait) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  addPod(*sim);
  auto client = newClient(tokenConfig(*sim));
  ASSERT_TRUE(client);
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "request");
    const std::string path = stream ? kLogPath : kPodPath;
    ASSERT_TRUE(sim->Control("DELETE", "/__sim/faults"));
    addFault(*sim, {{"path", "^" + path + "$"},
                    {"action", "status"},
                    {"status", 503},
                    {"retryAfterSeconds", 3600}});
    auto [ctx, cancel] = support::WithTimeout(Context::Background(), 300ms);
    Request req;
    req.path = path;
    if (stream) req.query = {{"follow", "true"}};
    const auto start = Clock::now();
    support::Error err = stream ? client->Stream(ctx, req).error() : client->Do(ctx, req).error();
    EXPECT_LT(Clock::now() - start, 20s);
    EXPECT_TRUE(err.Is(support::DeadlineExceeded())) << err.Message();
    EXPECT_EQ(err.Message(), fmt::format(R"(Get "{}{}{}": context deadline exceeded)",
                                         sim->Server(), path, stream ? "?follow=true" : ""));
  }
}

// A GET whose connection is reset before its answer is sent again, a bounded number of times; a
// POST is not, since the server may have carried it out.
TEST(ClientResilienceSim, GetsRideOutResetConnections) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  addPod(*sim);
  auto client = newClient(tokenConfig(*sim));
  ASSERT_TRUE(client);
  const auto ctx = Context::Background();

  // Two resets, then the answer.
  addFault(*sim, {{"method", "GET"},
                  {"path", std::string("^") + kPodPath + "$"},
                  {"count", 2},
                  {"action", "reset"}});
  Request get;
  get.path = kPodPath;
  auto r = client->Do(ctx, get);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(requestsTo(*sim, kPodPath).size(), 3u);

  // A log open too.
  addFault(*sim, {{"method", "GET"},
                  {"path", std::string("^") + kLogPath + "$"},
                  {"count", 1},
                  {"action", "reset"}});
  auto line = followFirstLine(*client, *sim, ctx);
  ASSERT_TRUE(line) << line.error().Message();
  EXPECT_EQ(*line, "line\n");

  // A server that resets every time is given up after a few tries, with the failure itself.
  const std::string always = "/api/v1/namespaces/ns/configmaps/always";
  addFault(*sim, {{"path", "^" + always + "$"}, {"action", "reset"}});
  get.path = always;
  auto failed = client->Do(ctx, get);
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().Message().rfind(fmt::format(R"(Get "{}{}": )", sim->Server(), always), 0), 0u)
      << failed.error().Message();
  EXPECT_EQ(requestsTo(*sim, always).size(), 6u);

  Request post;
  post.method = "POST";
  post.path = always;
  post.body = "{}";
  post.content_type = "application/json";
  ASSERT_TRUE(sim->Control("DELETE", "/__sim/journal"));
  EXPECT_FALSE(client->Do(ctx, post));
  EXPECT_EQ(requestsTo(*sim, always).size(), 1u);
}

// A server that stops answering while its connection stays open: the health check gives the
// connection up, so a stream on it fails instead of waiting for good, and a new request gets a
// new connection.
TEST(ClientResilienceSim, SilentConnectionIsGivenUp) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  addPod(*sim);
  RestConfig config = tokenConfig(*sim);
  config.read_idle_timeout = 1s;
  config.ping_timeout = 1s;
  auto client = newClient(config);
  ASSERT_TRUE(client);
  const auto ctx = Context::Background();

  Request follow;
  follow.path = kLogPath;
  follow.query = {{"follow", "true"}};
  follow.throttle = false;
  auto stream = client->Stream(ctx, follow);
  ASSERT_TRUE(stream) << stream.error().Message();
  ASSERT_TRUE(sim->Control("POST", "/__sim/logs/ns/p/c", "first\n"));
  char buf[256];
  auto n = (*stream)->Read(ctx, buf);
  ASSERT_TRUE(n && *n == 6);

  // A quiet stream on a live connection stays up: the check's own request is answered.
  ASSERT_TRUE(eventually([&] { return !requestsTo(*sim, "/version").empty(); }));
  ASSERT_TRUE(eventually([&] { return requestsTo(*sim, "/version").size() >= 2; }));
  ASSERT_TRUE(sim->Control("POST", "/__sim/logs/ns/p/c", "second\n"));
  n = (*stream)->Read(ctx, buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(buf, *n), "second\n");

  auto frozen = sim->Control("POST", "/__sim/connections/freeze");
  ASSERT_TRUE(frozen) << frozen.error().Message();
  ASSERT_GE(json::parse(*frozen).value("frozen", 0), 1);
  auto [guard, cancel] = support::WithTimeout(ctx, 60s);
  const auto start = Clock::now();
  n = (*stream)->Read(guard, buf);
  const auto noticed = Clock::now() - start;
  ASSERT_FALSE(guard.IsDone()) << "the silent connection went unnoticed";
  ASSERT_FALSE(n) << "the stream ended as if the log were complete";
  EXPECT_EQ(n.error().Message(),
            fmt::format(R"(Get "{}{}?follow=true": http2: client connection lost)", sim->Server(),
                        kLogPath));
  // At most the idle time, the wait for an answer and a round of checks or two.
  EXPECT_LT(noticed, 10s);
  std::printf("silent connection given up after %.1f s\n",
              std::chrono::duration<double>(noticed).count());

  Request get;
  get.path = kPodPath;
  auto [rctx, rcancel] = support::WithTimeout(ctx, 30s);
  auto r = client->Do(rctx, get);
  EXPECT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(sim->Control("POST", "/__sim/connections/thaw"));
}

int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A proxy that tunnels every CONNECT to kube-sim, whatever name it asks for, and counts them.
class TunnelProxy {
 public:
  explicit TunnelProxy(int target_port) : target_port_(target_port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listen_fd_, 8);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~TunnelProxy() {
    thread_.request_stop();
    thread_.join();
    close(listen_fd_);
  }
  int Port() const { return port_; }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // One tunnel at a time is enough for the test: the client keeps one connection.
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int client = accept(listen_fd_, nullptr, nullptr);
      if (client < 0) continue;
      std::string head;
      char c;
      while (!head.ends_with("\r\n\r\n") && read(client, &c, 1) == 1) head.push_back(c);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(head.substr(0, head.find("\r\n")));
      }
      int server = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(target_port_));
      if (connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        (void)!write(client, ok.data(), ok.size());
        relay(st, client, server);
      }
      close(server);
      close(client);
    }
  }
  static void relay(const std::stop_token& st, int a, int b) {
    char buf[16 * 1024];
    while (!st.stop_requested()) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        if (write(i == 0 ? b : a, buf, static_cast<size_t>(n)) != n) return;
      }
    }
  }

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

// The proxy variables as they are for the API server's Go clients: a server on a loopback
// address is reached directly whatever they say, others through the proxy unless NO_PROXY names
// them, and the configuration's own proxy applies to every server. A proxy that cannot be
// reached is named in the error, and no password of a URL is ever shown.
TEST(ClientResilienceSim, ProxiesAsTheEnvironmentSays) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  addPod(*sim);
  const int dead = closedPort();
  const std::string dead_proxy = fmt::format("127.0.0.1:{}", dead);
  // A name in kube-sim's certificate that no resolver here knows: reached only through a proxy.
  const std::string other_host = fmt::format("https://kube-sim:{}", sim->Port());
  TunnelProxy tunnel(sim->Port());
  const std::string live_proxy = fmt::format("http://127.0.0.1:{}", tunnel.Port());
  const std::string refused_by_proxy = fmt::format(
      "proxyconnect tcp: dial tcp {}: connect: connection refused", dead_proxy);

  struct Case {
    const char* name;
    const char* https_proxy;
    const char* no_proxy;
    std::string host;       // empty: kube-sim's own URL
    std::string proxy_url;  // the configuration's own
    std::string want;       // the error's text after the URL; empty when the request must work
  };
  const std::vector<Case> cases = {
      {"loopback server goes direct", "http://127.0.0.1:1", "", "", "", ""},
      {"other server goes through the proxy", live_proxy.c_str(), "", other_host, "", ""},
      {"other server, dead proxy", "", "", other_host, "", refused_by_proxy},
      {"other server named in NO_PROXY", live_proxy.c_str(), "other.example,kube-sim", other_host,
       "", "dial tcp: lookup kube-sim: no such host"},
      {"proxy password never shown", "", "", other_host, "", refused_by_proxy},
      {"the configuration's proxy wins", "", "*", "", "http://127.0.0.1:" + std::to_string(dead),
       refused_by_proxy},
  };
  const std::string secret_proxy = fmt::format("http://proxyuser:proxy-s3cret@{}", dead_proxy);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string https_proxy = std::string_view(c.name) == "proxy password never shown"
                                        ? secret_proxy
                                    : *c.https_proxy != '\0' ? std::string(c.https_proxy)
                                                             : "http://" + dead_proxy;
    setenv("HTTPS_PROXY", https_proxy.c_str(), 1);
    setenv("NO_PROXY", c.no_proxy, 1);
    RestConfig config = tokenConfig(*sim);
    if (!c.host.empty()) config.host = c.host;
    config.proxy_url = c.proxy_url;
    auto client = newClient(config);
    unsetenv("HTTPS_PROXY");
    unsetenv("NO_PROXY");
    ASSERT_TRUE(client);
    Request get;
    get.path = kPodPath;
    auto r = client->Do(Context::Background(), get);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    const std::string url = (c.host.empty() ? sim->Server() : c.host) + kPodPath;
    EXPECT_EQ(r.error().Message(), fmt::format(R"(Get "{}": {})", url, c.want));
    EXPECT_EQ(r.error().Message().find("s3cret"), std::string::npos);
  }
  // Only the server that is not on a loopback address and not in NO_PROXY went through it.
  EXPECT_EQ(tunnel.Requests(),
            std::vector<std::string>{fmt::format("CONNECT kube-sim:{} HTTP/1.1", sim->Port())});

  // A server URL's password: in the URLs of failures and of a configuration refused outright.
  const std::string with_password = fmt::format("https://admin:s3cret@127.0.0.1:{}", dead);
  RestConfig config = tokenConfig(*sim);
  config.host = with_password;
  auto client = newClient(config);
  ASSERT_TRUE(client);
  Request get;
  get.path = kPodPath;
  auto r = client->Do(Context::Background(), get);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Message(),
      fmt::format(
          R"(Get "https://admin:xxxxx@127.0.0.1:{0}{1}": dial tcp 127.0.0.1:{0}: connect: connection refused)",
          dead, kPodPath));
  config.host = "ftp://admin:s3cret@127.0.0.1";
  auto refused = RestClient::New(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            R"(host must be a URL or a host:port pair: "ftp://admin:xxxxx@127.0.0.1")");
}

}  // namespace
}  // namespace kube
