// The REST client against kube-sim over real TLS: requests, authentication, TLS failures, the
// rate limit, cancellation, HTTP/2 connection sharing, HTTP/1.1 and a reader that falls behind.
#include "kube/rest/rest_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "kube/errors/errors.h"
#include "kube/rest/transport.h"
#include "test/kube-sim/kube_sim.h"

namespace kube {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::Clock;
using support::Context;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::unique_ptr<kubesim::KubeSim> startSim(kubesim::Options options = {}) {
  auto sim = kubesim::KubeSim::Start(std::move(options));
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

RestConfig certConfig(const kubesim::KubeSim& sim) {
  RestConfig c;
  c.host = sim.Server();
  c.ca_data = sim.CaPem();
  c.cert_data = readFile(sim.ClientCertPath());
  c.key_data = readFile(sim.ClientKeyPath());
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

// Journal entries whose path is `path` (and whose query contains `query_part`).
std::vector<json> requestsTo(kubesim::KubeSim& sim, std::string_view path,
                             std::string_view query_part = "") {
  std::vector<json> out;
  for (const json& e : sim.Journal()) {
    if (e.value("path", "") != path) continue;
    if (e.value("query", "").find(query_part) == std::string::npos) continue;
    out.push_back(e);
  }
  return out;
}

// Reads until `want` bytes have come or the stream ends; fails the test on an error.
std::string readAtLeast(ResponseStream& stream, size_t want, const Context& ctx) {
  std::string out;
  char buf[16 * 1024];
  while (out.size() < want) {
    auto n = stream.Read(ctx, buf);
    if (!n) {
      ADD_FAILURE() << "read: " << n.error().Message();
      break;
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Waits for a condition on kube-sim's side; the deadline only guards against a hang.
template <class F>
bool eventually(F done, Clock::duration guard = 20s) {
  const auto until = Clock::now() + guard;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// kube-sim's count of open streams of one kind ("watches", "logs"); -1 when it cannot say.
int openStreams(kubesim::KubeSim& sim, const char* kind) {
  auto answer = sim.Control("GET", "/__sim/streams");
  if (!answer) return -1;
  return json::parse(*answer, nullptr, false).value(kind, -1);
}

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  (void)getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

void addPod(kubesim::KubeSim& sim, const json& pod) {
  auto r = sim.Control("POST", "/__sim/pods", pod.dump());
  ASSERT_TRUE(r) << r.error().Message();
}

// A log follow of container `container` of pod ns/p, outside the rate limit as the pods client
// asks for it.
Request followOf(const std::string& container,
                 Request::SlowReader slow_reader = Request::SlowReader::kPause) {
  Request follow;
  follow.path = "/api/v1/namespaces/ns/pods/p/log";
  follow.query = {{"container", container}, {"follow", "true"}};
  follow.throttle = false;
  follow.slow_reader = slow_reader;
  return follow;
}

// The whole lines of a generator's stream in `got`, each checked to carry the next number from 1
// on ("g <n> ..."): a line out of order or repeated fails the test, and the count stops there.
uint64_t generatedLinesInOrder(const std::string& got) {
  uint64_t lines = 0;
  size_t start = 0;
  for (size_t end; (end = got.find('\n', start)) != std::string::npos; start = end + 1) {
    uint64_t seq = 0;
    if (std::sscanf(got.c_str() + start, "g %lu ", &seq) != 1 || seq != lines + 1) {
      ADD_FAILURE() << "line " << lines + 1 << " is " << got.substr(start, 40);
      break;
    }
    ++lines;
  }
  return lines;
}

// Starts a generator of 1 KiB lines, as fast as its follower takes them, for container
// `container` of pod ns/p; returns its id ("" when kube-sim refused it).
std::string startGenerator(kubesim::KubeSim& sim, const std::string& container) {
  auto r = sim.Control("POST", "/__sim/generators",
                       json{{"namespace", "ns"},
                            {"pod", "p"},
                            {"container", container},
                            {"rate", 0},
                            {"lineSize", 1024}}
                           .dump());
  EXPECT_TRUE(r) << r.error().Message();
  return r ? json::parse(*r).value("id", "") : "";
}

TEST(RestClientSim, RequestsCarryMethodQueryBodyAndHeaders) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  addPod(*sim, {{"namespace", "ns"},
                {"name", "web-1"},
                {"labels", {{"app", "web"}}},
                {"containers", {{{"name", "c"}}}}});
  auto client = newClient(tokenConfig(*sim));
  ASSERT_TRUE(client);
  const auto ctx = Context::Background();

  Request list;
  list.path = "/api/v1/namespaces/ns/pods";
  list.query = {{"labelSelector", "app in (web,db)"}, {"fieldSelector", "status.phase=Running"}};
  auto listed = client->Do(ctx, list);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(listed->content_type, "application/json");
  EXPECT_EQ(json::parse(listed->body)["items"][0]["metadata"]["name"], "web-1");

  Request create;
  create.method = "POST";
  create.path = "/api/v1/namespaces/ns/configmaps";
  create.body =
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cm"},"data":{"k":"v"}})";
  create.content_type = "application/json";
  auto created = client->Do(ctx, create);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->status, 201);

  Request missing;
  missing.path = "/api/v1/namespaces/ns/configmaps/nope";
  auto gone = client->Do(ctx, missing);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error())) << gone.error().Message();
  EXPECT_EQ(gone.error().Message(), R"(configmaps "nope" not found)");

  Request del;
  del.method = "DELETE";
  del.path = "/api/v1/namespaces/ns/configmaps/cm";
  auto deleted = client->Do(ctx, del);
  ASSERT_TRUE(deleted) << deleted.error().Message();

  auto lists = requestsTo(*sim, "/api/v1/namespaces/ns/pods");
  ASSERT_EQ(lists.size(), 1u);
  // Go's encoding: keys sorted, blanks as '+', everything else outside the unreserved set %XX.
  EXPECT_EQ(lists[0]["query"],
            "fieldSelector=status.phase%3DRunning&labelSelector=app+in+%28web%2Cdb%29");
  EXPECT_EQ(lists[0]["accept"], "application/json");
  EXPECT_EQ(lists[0]["proto"], "HTTP/2.0");
  EXPECT_EQ(lists[0]["userAgent"], DefaultUserAgent());
  EXPECT_EQ(DefaultUserAgent().rfind("logs-collector/", 0), 0u);
  auto posts = requestsTo(*sim, "/api/v1/namespaces/ns/configmaps");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["method"], "POST");
  EXPECT_EQ(posts[0]["contentType"], "application/json");
  EXPECT_EQ(posts[0]["body"], create.body);
  auto deletes = requestsTo(*sim, "/api/v1/namespaces/ns/configmaps/cm");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]["method"], "DELETE");
}

TEST(RestClientSim, AuthenticatesWithTokenOrClientCertificate) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  RestConfig token = tokenConfig(*sim);
  RestConfig cert = certConfig(*sim);
  RestConfig nobody;
  nobody.host = sim->Server();
  nobody.ca_data = sim->CaPem();
  // A credential plugin that hands out the client certificate.
  const std::string plugin_output = sim->Dir() + "/exec-credential.json";
  {
    json cred = {{"apiVersion", "client.authentication.k8s.io/v1"},
                 {"kind", "ExecCredential"},
                 {"status",
                  {{"clientCertificateData", readFile(sim->ClientCertPath())},
                   {"clientKeyData", readFile(sim->ClientKeyPath())}}}};
    std::ofstream(plugin_output) << cred.dump();
  }
  RestConfig plugin = nobody;
  plugin.exec = ExecConfig{};
  plugin.exec->api_version = "client.authentication.k8s.io/v1";
  plugin.exec->command = "/bin/cat";
  plugin.exec->args = {plugin_output};
  plugin.exec->interactive_mode = "Never";

  struct Case {
    const char* name;
    RestConfig config;
    std::string user;  // empty: refused
  };
  for (const Case& c :
       {Case{"token", token, "admin"}, Case{"certificate", cert, "kube-sim-admin"},
        Case{"plugin certificate", plugin, "kube-sim-admin"}, Case{"nothing", nobody, ""}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim->Control("DELETE", "/__sim/journal"));
    auto client = newClient(c.config);
    ASSERT_TRUE(client);
    Request req;
    req.path = "/api/v1/namespaces/default/pods";
    auto r = client->Do(Context::Background(), req);
    auto seen = requestsTo(*sim, req.path);
    if (c.user.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(IsUnauthorized(r.error())) << r.error().Message();
      // Refused once, asked again with whatever the credentials are now, then given up.
      EXPECT_EQ(seen.size(), 2u);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["user"], c.user);
  }
}

// A plugin that fails stops the request before it is sent, and the request's error says so once.
TEST(RestClientSim, FailedCredentialPluginNamesTheRequestAndThePlugin) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  RestConfig config;
  config.host = sim->Server();
  config.ca_data = sim->CaPem();
  config.exec = ExecConfig{};
  config.exec->api_version = "client.authentication.k8s.io/v1";
  config.exec->command = "/bin/false";
  config.exec->interactive_mode = "Never";
  auto client = newClient(config);
  ASSERT_TRUE(client);
  ASSERT_TRUE(sim->Control("DELETE", "/__sim/journal"));
  Request req;
  req.path = "/api/v1/namespaces/default/pods";
  auto r = client->Do(Context::Background(), req);
  ASSERT_FALSE(r);
  const std::string text = r.error().Message();
  EXPECT_TRUE(text.starts_with("Get \"" + sim->Server() +
                               "/api/v1/namespaces/default/pods\": "
                               "getting credentials: exec: executable /bin/false "))
      << text;
  EXPECT_EQ(text.find("getting credentials"), text.rfind("getting credentials")) << text;
  EXPECT_TRUE(requestsTo(*sim, req.path).empty());
}

TEST(RestClientSim, RetriesOnceWithFreshCredentialsAfter401) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  const std::string token_file = sim->Dir() + "/rotating-token";
  { std::ofstream(token_file) << "stale-token"; }
  RestConfig config;
  config.host = sim->Server();
  config.ca_data = sim->CaPem();
  config.bearer_token_file = token_file;
  auto client = newClient(config);
  ASSERT_TRUE(client);
  Request req;
  req.path = "/api/v1/namespaces/default/pods";
  // The stale token is read and refused.
  ASSERT_FALSE(client->Do(Context::Background(), req));

  // The token rotates; the client still holds the old one until the server refuses it.
  { std::ofstream(token_file) << sim->Token(); }
  ASSERT_TRUE(sim->Control("DELETE", "/__sim/journal"));
  auto r = client->Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  auto seen = requestsTo(*sim, req.path);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["status"], 401);
  EXPECT_EQ(seen[1]["status"], 200);
  EXPECT_EQ(seen[1]["user"], "admin");
}

TEST(RestClientSim, TransportFailuresSayWhatFailedAndWhere) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  const std::string path = "/api/v1/namespaces/x/pods";
  const std::string other_ca = readFile(sim->Dir() + "/client-ca.crt");
  const int closed_port = freePort();

  struct Case {
    const char* name;
    RestConfig config;
    std::string want;  // the whole message, or empty when the request must succeed
  };
  RestConfig wrong_ca = tokenConfig(*sim);
  wrong_ca.ca_data = other_ca;
  RestConfig wrong_name = tokenConfig(*sim);
  wrong_name.tls_server_name = "wrong.example";
  RestConfig right_name = tokenConfig(*sim);
  right_name.tls_server_name = "kubernetes";  // in the serving certificate, but not the URL's host
  RestConfig insecure = tokenConfig(*sim);
  insecure.ca_data.clear();
  insecure.insecure = true;
  RestConfig no_ca = tokenConfig(*sim);
  no_ca.ca_data.clear();  // the system's trust store does not know kube-sim's CA
  RestConfig refused = tokenConfig(*sim);
  refused.host = fmt::format("https://127.0.0.1:{}", closed_port);
  RestConfig unknown_host = tokenConfig(*sim);
  unknown_host.host = "https://no-such-host.invalid:6443";

  const std::string url = sim->Server() + path;
  const std::vector<Case> cases = {
      {"wrong CA", wrong_ca,
       fmt::format(
           R"(Get "{}": tls: failed to verify certificate: x509: certificate signed by unknown authority)",
           url)},
      {"no CA", no_ca,
       fmt::format(
           R"(Get "{}": tls: failed to verify certificate: x509: certificate signed by unknown authority)",
           url)},
      {"wrong server name", wrong_name,
       fmt::format(
           R"(Get "{}": tls: failed to verify certificate: x509: certificate is not valid for wrong.example)",
           url)},
      {"right server name", right_name, ""},
      {"insecure", insecure, ""},
      {"connection refused", refused,
       fmt::format(
           R"(Get "https://127.0.0.1:{0}{1}": dial tcp 127.0.0.1:{0}: connect: connection refused)",
           closed_port, path)},
      {"unknown host", unknown_host,
       fmt::format(
           R"(Get "https://no-such-host.invalid:6443{}": dial tcp: lookup no-such-host.invalid: no such host)",
           path)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = newClient(c.config);
    ASSERT_TRUE(client);
    Request req;
    req.path = path;
    auto r = client->Do(Context::Background(), req);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

// A process that has used up its file descriptors cannot open a connection: the request fails
// saying so, and the next one, once a descriptor is free again, goes through.
TEST(RestClientSim, NoFileDescriptorLeftIsSaidAndPassesOnceOneIsFree) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  RestConfig config = tokenConfig(*sim);
  config.user_agent = "descriptors-test";  // a transport of its own, with no connection yet
  auto client = newClient(config);
  ASSERT_TRUE(client);
  const std::string path = "/api/v1/namespaces/x/pods";

  std::vector<int> taken;
  const auto release = [&] {
    for (int fd : taken) close(fd);
    taken.clear();
  };
  while (true) {
    const int fd = dup(STDERR_FILENO);
    if (fd < 0) {
      ASSERT_TRUE(errno == EMFILE || errno == ENFILE) << std::strerror(errno);
      break;
    }
    taken.push_back(fd);
    if (taken.size() > 1'000'000) {
      release();
      GTEST_SKIP() << "no descriptor limit to reach";
    }
  }
  Request req;
  req.path = path;
  auto r = client->Do(Context::Background(), req);
  release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            fmt::format(R"(Get "{}{}": dial tcp {}: socket: too many open files)", sim->Server(),
                        path, sim->Server().substr(std::string_view("https://").size())));

  auto again = client->Do(Context::Background(), req);
  EXPECT_TRUE(again) << again.error().Message();
}

TEST(RestClientSim, BrokenStreamsReportTheTransportFailure) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  addPod(*sim, {{"namespace", "ns"}, {"name", "p"}, {"containers", {{{"name", "c"}}}}});
  auto client = newClient(tokenConfig(*sim));
  ASSERT_TRUE(client);
  const auto ctx = Context::Background();
  Request follow;
  follow.path = "/api/v1/namespaces/ns/pods/p/log";
  follow.query = {{"follow", "true"}};
  follow.throttle = false;
  auto stream = client->Stream(ctx, follow);
  ASSERT_TRUE(stream) << stream.error().Message();
  ASSERT_TRUE(sim->Control("POST", "/__sim/logs/ns/p/c", "first line\n"));
  EXPECT_EQ(readAtLeast(**stream, 11, ctx), "first line\n");

  // Every client connection goes, the control call's own included, so its answer may be lost.
  (void)sim->Control("POST", "/__sim/connections/reset");
  auto [guard, cancel] = support::WithTimeout(ctx, 20s);
  char buf[256];
  support::Result<size_t> n;
  do {
    n = (*stream)->Read(guard, buf);
  } while (n && *n > 0);
  ASSERT_FALSE(guard.IsDone()) << "the reset went unnoticed";
  ASSERT_FALSE(n) << "a reset connection was taken for the end of the log";
  const std::string& msg = n.error().Message();
  std::printf("reset connection: %s\n", msg.c_str());
  EXPECT_EQ(msg.rfind(fmt::format(R"(Get "{}/api/v1/namespaces/ns/pods/p/log?follow=true": )",
                                  sim->Server()),
                      0),
            0u)
      << msg;
}

// A stream's reader keeps its hook on the context of its last read; a read with another context
// must still give up when that context ends, and the stream goes on serving later reads.
TEST(RestClientSim, EachReadGivesUpWithItsOwnContext) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  addPod(*sim, {{"namespace", "ns"}, {"name", "p"}, {"containers", {{{"name", "c"}}}}});
  auto client = newClient(tokenConfig(*sim));
  ASSERT_TRUE(client);
  const auto ctx = Context::Background();
  auto stream = client->Stream(ctx, followOf("c"));
  ASSERT_TRUE(stream) << stream.error().Message();
  const auto first_deadline = Clock::now() + 3s;
  auto [first, cancel_first] = support::WithDeadline(ctx, first_deadline);
  ASSERT_TRUE(sim->Control("POST", "/__sim/logs/ns/p/c", "one\n"));
  EXPECT_EQ(readAtLeast(**stream, 4, first), "one\n");

  // Nothing more is written: each read waits until its own context ends, the first one's last
  // (it is still live when its read starts; a read that missed its end would wait for ever).
  char buf[64];
  for (auto wait : {100ms, 200ms}) {
    auto [short_ctx, cancel] = support::WithTimeout(ctx, wait);
    auto n = (*stream)->Read(short_ctx, buf);
    ASSERT_FALSE(n) << "read " << *n << " bytes of nothing";
    EXPECT_TRUE(n.error().Is(support::DeadlineExceeded())) << n.error().Message();
  }
  ASSERT_LT(Clock::now(), first_deadline);
  auto n = (*stream)->Read(first, buf);
  ASSERT_FALSE(n) << "read " << *n << " bytes of nothing";
  EXPECT_TRUE(n.error().Is(support::DeadlineExceeded())) << n.error().Message();
  EXPECT_GE(Clock::now(), first_deadline);

  // The stream itself is unharmed.
  ASSERT_TRUE(sim->Control("POST", "/__sim/logs/ns/p/c", "two\n"));
  EXPECT_EQ(readAtLeast(**stream, 4, ctx), "two\n");
}

TEST(RestClientSim, RateLimitSpacesOrdinaryRequestsOnly) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  RestConfig config = tokenConfig(*sim);
  config.qps = 5;
  config.burst = 1;
  auto client = newClient(config);
  ASSERT_TRUE(client);
  Request req;
  req.path = "/api/v1/namespaces/default/configmaps";
  const auto first_sent = std::chrono::system_clock::now();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(client->Do(Context::Background(), req));
  auto seen = requestsTo(*sim, req.path);
  ASSERT_EQ(seen.size(), 6u);
  for (size_t i = 0; i < seen.size(); ++i) {
    // The i-th request may leave only i * 200 ms after the first; it cannot arrive earlier.
    EXPECT_GE(kubesim::JournalTime(seen[i]) - first_sent, static_cast<int>(i) * 200ms - 2ms)
        << "request " << i;
  }

  // With the bucket empty and the next token seconds away: a watch opens at once, and a throttled
  // request whose deadline comes before its token gives up at once.
  RestConfig slow = tokenConfig(*sim);
  slow.qps = 0.2;
  slow.burst = 1;
  auto slow_client = newClient(slow);
  ASSERT_TRUE(slow_client->Do(Context::Background(), req));
  Request watch = req;
  watch.query = {{"watch", "true"}};
  watch.throttle = false;
  auto start = Clock::now();
  auto stream = slow_client->Stream(Context::Background(), watch);
  ASSERT_TRUE(stream) << stream.error().Message();
  EXPECT_LT(Clock::now() - start, 2500ms) << "the watch waited for the rate limit";
  auto [ctx, cancel] = support::WithTimeout(Context::Background(), 1s);
  auto refused = slow_client->Do(ctx, req);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("rate: Wait(n=1) would exceed context deadline"),
            std::string::npos)
      << refused.error().Message();
}

TEST(RestClientSim, CancellingEndsRequestsAndStreamsAtOnce) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  addPod(*sim, {{"namespace", "ns"}, {"name", "p"}, {"containers", {{{"name", "c"}}}}});
  auto client = newClient(tokenConfig(*sim));
  ASSERT_TRUE(client);

  // A follow stream with a reader waiting in Read.
  auto [ctx, cancel] = support::WithCancel(Context::Background());
  auto stream = client->Stream(ctx, followOf("c"));
  ASSERT_TRUE(stream) << stream.error().Message();
  ASSERT_TRUE(sim->Control("POST", "/__sim/logs/ns/p/c", "hello\n"));
  EXPECT_EQ(readAtLeast(**stream, 6, Context::Background()), "hello\n");
  ASSERT_TRUE(eventually([&] { return openStreams(*sim, "logs") == 1; }));

  std::atomic<bool> reading{false};
  support::Result<size_t> last;
  Clock::time_point returned;
  std::jthread reader([&] {
    char buf[64];
    reading = true;
    last = (*stream)->Read(Context::Background(), buf);
    returned = Clock::now();
  });
  ASSERT_TRUE(eventually([&] { return reading.load(); }));
  const auto cancelled = Clock::now();
  cancel();
  reader.join();
  const auto read_latency = returned - cancelled;
  ASSERT_FALSE(last);
  EXPECT_TRUE(last.error().Is(support::Canceled())) << last.error().Message();
  EXPECT_LT(read_latency, 100ms);
  // The server sees the stream end too (HTTP/2 RST_STREAM).
  ASSERT_TRUE(eventually([&] { return openStreams(*sim, "logs") == 0; }));
  const auto server_latency = Clock::now() - cancelled;
  std::printf("cancel: read returned after %.2f ms, server saw the stream end within %.1f ms\n",
              std::chrono::duration<double, std::milli>(read_latency).count(),
              std::chrono::duration<double, std::milli>(server_latency).count());

  // A request the server never answers.
  ASSERT_TRUE(sim->Control("POST", "/__sim/faults",
                           R"({"path":"^/api/v1/namespaces/ns/configmaps$","action":"hang"})"));
  auto [rctx, rcancel] = support::WithCancel(Context::Background());
  Request hung;
  hung.path = "/api/v1/namespaces/ns/configmaps";
  support::Result<Response> answer;
  std::jthread caller([&, rctx = rctx] { answer = client->Do(rctx, hung); });
  ASSERT_TRUE(eventually([&] { return !requestsTo(*sim, hung.path).empty(); }));
  rcancel();
  caller.join();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(support::Canceled()));
  EXPECT_EQ(
      answer.error().Message(),
      fmt::format(R"(Get "{}/api/v1/namespaces/ns/configmaps": context canceled)", sim->Server()));
}

TEST(RestClientSim, ManyStreamsShareHttp2Connections) {
  auto sim = startSim();  // the server allows 100 streams per connection
  ASSERT_TRUE(sim);
  auto client = newClient(tokenConfig(*sim));
  ASSERT_TRUE(client);
  const auto ctx = Context::Background();
  constexpr int kStreams = 150;
  // All asked for at once, as the collector's tasks do: without waiting for the first connection
  // to come up, each request would open one of its own.
  std::vector<support::Result<std::unique_ptr<ResponseStream>>> opened(kStreams);
  {
    std::vector<std::jthread> openers;
    openers.reserve(kStreams);
    for (int i = 0; i < kStreams; ++i) {
      openers.emplace_back([&, i] {
        Request watch;
        watch.path = "/api/v1/namespaces/default/configmaps";
        watch.query = {{"watch", "true"}, {"labelSelector", fmt::format("n={}", i)}};
        watch.throttle = false;
        opened[i] = client->Stream(ctx, watch);
      });
    }
  }
  std::vector<std::unique_ptr<ResponseStream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_TRUE(opened[i]) << i << ": " << opened[i].error().Message();
    streams.push_back(std::move(*opened[i]));
  }
  // An ordinary request still gets through while all of them are open.
  Request get;
  get.path = "/api/v1/namespaces/default/configmaps";
  ASSERT_TRUE(client->Do(ctx, get));

  std::set<uint64_t> conns;
  int open_watches = 0;
  for (const json& e : requestsTo(*sim, "/api/v1/namespaces/default/configmaps", "watch=true")) {
    conns.insert(e["connId"].get<uint64_t>());
    EXPECT_EQ(e["proto"], "HTTP/2.0");
    ++open_watches;
  }
  EXPECT_EQ(open_watches, kStreams);
  std::printf("%d concurrent streams used %zu connection(s); the client opened %llu\n", kStreams,
              conns.size(), static_cast<unsigned long long>(client->Stats().connections_opened));
  EXPECT_LE(conns.size(), static_cast<size_t>((kStreams + 99) / 100));
  EXPECT_LE(client->Stats().connections_opened, static_cast<uint64_t>((kStreams + 99) / 100));

  streams.clear();
  ASSERT_TRUE(eventually([&] { return openStreams(*sim, "watches") == 0; }));
}

// Clients made from the same configuration share their connections (the collector makes one for
// the extension's resources and one for pods and logs); another client certificate is another
// transport.
TEST(RestClientSim, ClientsOfOneConfigurationShareConnections) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  auto first = newClient(tokenConfig(*sim));
  auto second = newClient(tokenConfig(*sim));
  auto other = newClient(certConfig(*sim));
  ASSERT_TRUE(first && second && other);
  const auto ctx = Context::Background();
  // Each client lists the config maps of a namespace named after it.
  for (const auto& [ns, client] :
       {std::pair{"first", first}, {"second", second}, {"other", other}}) {
    Request get;
    get.path = fmt::format("/api/v1/namespaces/{}/configmaps", ns);
    auto r = client->Do(ctx, get);
    ASSERT_TRUE(r) << ns << ": " << r.error().Message();
  }
  auto connOf = [&](const char* ns) {
    auto seen = requestsTo(*sim, fmt::format("/api/v1/namespaces/{}/configmaps", ns));
    return seen.size() == 1 ? seen[0].value("connId", int64_t{-1}) : int64_t{-2};
  };
  EXPECT_EQ(connOf("first"), connOf("second"));
  EXPECT_NE(connOf("first"), connOf("other"));
  EXPECT_EQ(first->Stats().connections_opened, 1u);
  EXPECT_EQ(other->Stats().connections_opened, 1u);
}

TEST(RestClientSim, FallsBackToHttp1) {
  kubesim::Options options;
  options.http1_only = true;
  auto sim = startSim(options);
  ASSERT_TRUE(sim);
  addPod(*sim, {{"namespace", "ns"}, {"name", "p"}, {"containers", {{{"name", "c"}}}}});
  ASSERT_TRUE(sim->Control("POST", "/__sim/logs/ns/p/c", "one\ntwo\n"));
  auto client = newClient(tokenConfig(*sim));
  ASSERT_TRUE(client);
  const auto ctx = Context::Background();

  Request watch;
  watch.path = "/api/v1/namespaces/ns/pods";
  watch.query = {{"watch", "true"}};
  watch.throttle = false;
  auto w = client->Stream(ctx, watch);
  ASSERT_TRUE(w) << w.error().Message();
  Request logs;
  logs.path = "/api/v1/namespaces/ns/pods/p/log";
  auto l = client->Stream(ctx, logs);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(readAtLeast(**l, 100, ctx), "one\ntwo\n");
  Request get;
  get.path = "/api/v1/namespaces/ns/pods/p";
  auto pod = client->Do(ctx, get);
  ASSERT_TRUE(pod) << pod.error().Message();

  auto journal = sim->Journal();
  ASSERT_EQ(journal.size(), 3u);
  for (const json& e : journal) EXPECT_EQ(e["proto"], "HTTP/1.1");
  // The open watch holds its connection; the others could not share it.
  EXPECT_NE(journal[0]["connId"], journal[1]["connId"]);
  EXPECT_NE(journal[0]["connId"], journal[2]["connId"]);
}

TEST(RestClientSim, SlowReaderKeepsMemoryBounded) {
  kubesim::Options options;
  // Let the server run far ahead of the reader, so only the client's flow control holds it back.
  options.extra_flags = {"--log-history-bytes=268435456"};
  auto sim = startSim(options);
  ASSERT_TRUE(sim);
  addPod(*sim, {{"namespace", "ns"},
                {"name", "p"},
                {"containers", {{{"name", "slow"}}, {{"name", "fast"}}}}});
  auto client = newClient(tokenConfig(*sim));
  ASSERT_TRUE(client);
  const auto ctx = Context::Background();
  auto open = [&](const char* container) {
    auto s = client->Stream(ctx, followOf(container));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  };
  auto slow = open("slow");
  auto fast = open("fast");
  ASSERT_TRUE(slow && fast);
  for (const char* c : {"slow", "fast"}) ASSERT_FALSE(startGenerator(*sim, c).empty());
  const long rss_before = rssKiB();
  // Nobody reads the slow stream while the fast one, on the same connection, moves 64 MiB: every
  // frame of the slow stream that arrives meanwhile has to be held somewhere.
  std::string first = readAtLeast(*slow, 1, ctx);
  ASSERT_FALSE(first.empty());
  size_t moved = 0;
  char buf[64 * 1024];
  while (moved < (64u << 20)) {
    auto n = fast->Read(ctx, buf);
    ASSERT_TRUE(n && *n > 0);
    moved += *n;
  }
  const auto stats = client->Stats();
  const long growth_kib = rssKiB() - rss_before;
  std::printf(
      "slow reader: %llu KiB buffered by us (most per stream %llu KiB), %llu paused, "
      "RSS grew %ld KiB while the other stream moved %zu MiB\n",
      static_cast<unsigned long long>(stats.buffered_bytes >> 10),
      static_cast<unsigned long long>(stats.max_buffered_per_stream >> 10),
      static_cast<unsigned long long>(stats.paused_streams), growth_kib, moved >> 20);
  // The slow stream, and at times the fast one whose reader is a step behind the transport.
  EXPECT_GE(stats.paused_streams, 1u);
  EXPECT_LE(stats.max_buffered_per_stream, RestClient::kStreamBufferLimit);
  // Ours is bounded by the buffer limit; libcurl's by the HTTP/2 stream window it grants
  // (32 MiB in libcurl 7.88). Anything beyond means the data piles up without bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' shadow memory and quarantines make RSS say nothing about our own use.
#else
  EXPECT_LT(growth_kib, 56 * 1024);
#endif

  // Reading again resumes the stream: it delivers more than was ever held back.
  std::string resumed = readAtLeast(*slow, 40u << 20, ctx);
  EXPECT_GE(resumed.size(), 40u << 20);
  ASSERT_TRUE(sim->Control("DELETE", "/__sim/generators"));
}

// A stream that waits for its reader: while nobody reads it, the server is held back through TCP
// instead of the client taking in what it sends, and closing the stream frees the transport.
TEST(RestClientSim, StreamWaitingForItsReaderHoldsTheServerBack) {
  kubesim::Options options;
  // The generator may run 128 MiB ahead of its follower; only the client can hold the bytes back.
  options.extra_flags = {"--log-history-bytes=268435456"};
  auto sim = startSim(options);
  ASSERT_TRUE(sim);
  addPod(*sim, {{"namespace", "ns"}, {"name", "p"}, {"containers", {{{"name", "c"}}}}});
  auto client = newClient(tokenConfig(*sim));
  ASSERT_TRUE(client);
  const auto ctx = Context::Background();
  auto stream = client->Stream(ctx, followOf("c", Request::SlowReader::kWaitForReader));
  ASSERT_TRUE(stream) << stream.error().Message();
  const std::string id = startGenerator(*sim, "c");
  ASSERT_FALSE(id.empty());

  const long rss_before = rssKiB();
  std::string got = readAtLeast(**stream, 1, ctx);
  ASSERT_FALSE(got.empty());
  // 64 MiB written on the server's side while the reader sits still.
  ASSERT_TRUE(eventually(
      [&] {
        auto progress = sim->Control("GET", "/__sim/generators/" + id);
        return progress && json::parse(*progress).value("written", 0) >= 65536;
      },
      60s));
  ASSERT_TRUE(eventually([&] { return client->Stats().reader_waits >= 1; }));
  const auto stats = client->Stats();
  const long growth_kib = rssKiB() - rss_before;
  std::printf("waiting stream: %llu reader waits, most buffered %llu KiB, RSS grew %ld KiB\n",
              static_cast<unsigned long long>(stats.reader_waits),
              static_cast<unsigned long long>(stats.max_buffered_per_stream >> 10), growth_kib);
  EXPECT_EQ(stats.paused_streams, 0u);
  EXPECT_LE(stats.max_buffered_per_stream, RestClient::kWaitingStreamBufferLimit);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(growth_kib, 16 * 1024);
#endif

  // Reading on delivers every line in order: the server was held back, nothing was dropped.
  got += readAtLeast(**stream, 8u << 20, ctx);
  EXPECT_GE(generatedLinesInOrder(got), 7999u);

  // Closing the stream while the transport waits for it lets every other request through.
  ASSERT_TRUE(eventually([&] { return client->Stats().reader_waits > stats.reader_waits; }));
  (*stream)->Close();
  auto [deadline, cancel] = support::WithTimeout(ctx, 20s);
  Request get;
  get.path = "/api/v1/namespaces/ns/pods/p";
  auto pod = client->Do(deadline, get);
  EXPECT_TRUE(pod) << pod.error().Message();
  ASSERT_TRUE(sim->Control("DELETE", "/__sim/generators"));
}

// Over HTTP/1.1 a stream has its connection to itself, so a stream that waits for its reader is
// paused there instead: the transport's thread goes on serving the other streams while this one's
// reader sits still, and the stream still holds no more than its limit and loses nothing.
TEST(RestClientSim, OverHttp1AStreamWaitingForItsReaderIsPausedAndHoldsUpNoOther) {
  kubesim::Options options;
  options.http1_only = true;
  options.extra_flags = {"--log-history-bytes=268435456"};
  auto sim = startSim(options);
  ASSERT_TRUE(sim);
  addPod(*sim, {{"namespace", "ns"},
                {"name", "p"},
                {"containers", {{{"name", "busy"}}, {{"name", "quiet"}}}}});
  auto client = newClient(tokenConfig(*sim));
  ASSERT_TRUE(client);
  const auto ctx = Context::Background();
  auto busy = client->Stream(ctx, followOf("busy", Request::SlowReader::kWaitForReader));
  ASSERT_TRUE(busy) << busy.error().Message();
  const std::string id = startGenerator(*sim, "busy");
  ASSERT_FALSE(id.empty());
  std::string got = readAtLeast(**busy, 1, ctx);
  ASSERT_FALSE(got.empty());
  ASSERT_TRUE(eventually([&] { return client->Stats().paused_streams >= 1; }));

  // Another stream of the same kind opens and delivers while the first one's reader sits still.
  auto [deadline, cancel] = support::WithTimeout(ctx, 20s);
  auto quiet = client->Stream(deadline, followOf("quiet", Request::SlowReader::kWaitForReader));
  ASSERT_TRUE(quiet) << quiet.error().Message();
  ASSERT_TRUE(sim->Control("POST", "/__sim/logs/ns/p/quiet", "one\ntwo\n"));
  EXPECT_EQ(readAtLeast(**quiet, 8, deadline), "one\ntwo\n");

  const auto stats = client->Stats();
  EXPECT_EQ(stats.reader_waits, 0u);
  EXPECT_LE(stats.max_buffered_per_stream, RestClient::kWaitingStreamBufferLimit);

  // Reading on delivers every line in order.
  got += readAtLeast(**busy, 4u << 20, ctx);
  EXPECT_GE(generatedLinesInOrder(got), 3999u);
  ASSERT_TRUE(sim->Control("DELETE", "/__sim/generators"));
}

// Streams whose readers cannot keep up share the transport: a stream alone on its connection
// gets no more than a connection of streams does. The server takes four streams per
// connection, so of five streams read at full speed four share a connection and the fifth has one
// of its own.
TEST(RestClientSim, StreamAloneOnItsConnectionDoesNotCrowdOutTheOthers) {
  kubesim::Options options;
  options.max_streams = 4;
  auto sim = startSim(options);
  ASSERT_TRUE(sim);
  const std::vector<std::string> names = {"a", "b", "c", "d", "alone"};
  json containers = json::array();
  for (const auto& n : names) containers.push_back({{"name", n}});
  addPod(*sim, {{"namespace", "ns"}, {"name", "p"}, {"containers", containers}});
  auto client = newClient(tokenConfig(*sim));
  ASSERT_TRUE(client);
  const auto ctx = Context::Background();
  std::vector<std::unique_ptr<ResponseStream>> streams;
  for (const auto& n : names) {
    auto stream = client->Stream(ctx, followOf(n, Request::SlowReader::kWaitForReader));
    ASSERT_TRUE(stream) << stream.error().Message();
    streams.push_back(std::move(*stream));
  }
  ASSERT_EQ(client->Stats().connections_opened, 2u);
  // Generators start once every stream is open: a waiting stream holds the whole transport
  // back until its reader runs.
  for (const auto& n : names) ASSERT_FALSE(startGenerator(*sim, n).empty());

  // The readers share one lock, as the collector's share standard output.
  constexpr size_t kTotal = 48u << 20;
  std::mutex out;
  size_t total = 0;
  std::vector<size_t> got(names.size());
  auto [reading, stop] = support::WithCancel(ctx);
  {
    std::vector<std::jthread> readers;
    for (size_t i = 0; i < names.size(); ++i) {
      readers.emplace_back([&, i] {
        char buf[8 * 1024];
        for (;;) {
          auto n = streams[i]->Read(reading, buf);
          if (!n || *n == 0) return;
          std::lock_guard lock(out);
          got[i] += *n;
          total += *n;
          if (total >= kTotal) stop();
        }
      });
    }
  }
  std::printf("bytes per stream:");
  for (size_t i = 0; i < names.size(); ++i) std::printf(" %s %zu", names[i].c_str(), got[i]);
  std::printf("\n");
  // Without a share per round the lone stream takes two to five times what the other
  // connection's four streams get together; with one, somewhat less than they do.
  const size_t shared = got[0] + got[1] + got[2] + got[3];
  EXPECT_LE(got[4], shared + shared / 4);
  for (size_t i = 0; i < 4; ++i) EXPECT_GE(got[i], shared / 8) << names[i];
  ASSERT_TRUE(sim->Control("DELETE", "/__sim/generators"));
}

// The stream's context ending while the transport waits for its reader frees the transport too.
TEST(RestClientSim, StreamContextEndingWhileTheTransportWaitsForItsReader) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  addPod(*sim, {{"namespace", "ns"}, {"name", "p"}, {"containers", {{{"name", "c"}}}}});
  auto client = newClient(tokenConfig(*sim));
  ASSERT_TRUE(client);
  auto [stream_ctx, end_stream] = support::WithCancel(Context::Background());
  auto stream = client->Stream(stream_ctx, followOf("c", Request::SlowReader::kWaitForReader));
  ASSERT_TRUE(stream) << stream.error().Message();
  ASSERT_FALSE(startGenerator(*sim, "c").empty());
  ASSERT_TRUE(eventually([&] { return client->Stats().reader_waits >= 1; }));
  end_stream();
  auto [deadline, cancel] = support::WithTimeout(Context::Background(), 20s);
  Request get;
  get.path = "/api/v1/namespaces/ns/pods/p";
  auto pod = client->Do(deadline, get);
  EXPECT_TRUE(pod) << pod.error().Message();
  char buf[1024];
  auto n = (*stream)->Read(stream_ctx, buf);
  EXPECT_FALSE(n);
  ASSERT_TRUE(sim->Control("DELETE", "/__sim/generators"));
}

// The buffers of the streams whose reader the transport waits for share one budget: a stream
// whose buffer would take it past the budget waits until a reader empties its buffer or a
// stream is given up. Each stream may hold 12 KiB, and each log written is 12 KiB, so a stream
// with a log unread takes exactly 12 KiB, and three of them the whole budget.
TEST(RestClientSim, WaitingStreamsShareOneBufferBudget) {
  auto sim = startSim();
  ASSERT_TRUE(sim);
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  json containers = json::array();
  for (const auto& n : names) containers.push_back({{"name", n}});
  addPod(*sim, {{"namespace", "ns"}, {"name", "p"}, {"containers", containers}});

  rest_internal::TransportOptions options;
  options.ca_data = sim->CaPem();
  options.user_agent = "budget-test";
  options.waiting_streams = true;
  constexpr size_t kLog = 12 * 1024;
  constexpr size_t kBudget = 3 * kLog;
  options.waiting_buffer_budget = kBudget;
  auto transport = rest_internal::Transport::New(options);
  ASSERT_TRUE(transport) << transport.error().Message();
  auto& tr = **transport;
  std::vector<std::shared_ptr<rest_internal::Transfer>> streams;
  for (const auto& n : names) {
    rest_internal::TransferSpec spec;
    spec.url = sim->Server() + "/api/v1/namespaces/ns/pods/p/log?container=" + n + "&follow=true";
    spec.display_url = spec.url;
    spec.headers = {"Authorization: Bearer " + sim->Token()};
    spec.buffer_limit = kLog;
    spec.wait_for_reader = true;
    streams.push_back(tr.Start(std::move(spec)));
  }
  auto [deadline, cancel] = support::WithTimeout(Context::Background(), 30s);
  for (auto& t : streams) {
    ASSERT_TRUE(rest_internal::Transport::WaitHeaders(deadline, *t));
    ASSERT_EQ(rest_internal::Transport::Head(*t).status, 200);
  }
  auto logOf = [](char c) {
    std::string log;
    while (log.size() < kLog) log += std::string(63, c) + "\n";
    return log;
  };
  // Whether stream i delivers container c's log (as logOf) and nothing else.
  auto delivers = [&](size_t i, char c) -> testing::AssertionResult {
    const std::string want = logOf(c);
    std::string got(want.size(), '\0');
    size_t have = 0;
    while (have < want.size()) {
      auto n = tr.Read(deadline, streams[i], got.data() + have, want.size() - have);
      if (!n) return testing::AssertionFailure() << "read: " << n.error().Message();
      if (*n == 0) break;
      have += *n;
    }
    got.resize(have);
    if (got != want) {
      return testing::AssertionFailure()
             << "got " << have << " bytes, starting " << got.substr(0, 8);
    }
    return testing::AssertionSuccess();
  };

  // a, b and c fill their buffers while nobody reads; d's log then waits for room.
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(sim->Control("POST", "/__sim/logs/ns/p/" + names[i], logOf(names[i][0])));
    ASSERT_TRUE(eventually([&] { return tr.Stats().buffered_bytes == (i + 1) * kLog; }));
  }
  ASSERT_TRUE(sim->Control("POST", "/__sim/logs/ns/p/d", logOf('d')));
  ASSERT_TRUE(eventually([&] { return tr.Stats().budget_waits >= 1; }));
  EXPECT_FALSE(rest_internal::Transport::Readable(*streams[3]));

  // Reading a gives its buffer back, which lets d's log in.
  EXPECT_TRUE(delivers(0, 'a'));
  ASSERT_TRUE(eventually([&] { return rest_internal::Transport::Readable(*streams[3]); }));

  // More for a waits in turn, until b is given up: a stream whose reader has gone gives its
  // buffer back at once (the transport thread, waiting, could not take it back itself).
  ASSERT_TRUE(sim->Control("POST", "/__sim/logs/ns/p/a", logOf('e')));
  ASSERT_TRUE(eventually([&] { return tr.Stats().budget_waits >= 2; }));
  EXPECT_FALSE(rest_internal::Transport::Readable(*streams[0]));
  tr.Cancel(streams[1], support::Error("reader gone"));
  EXPECT_TRUE(delivers(0, 'e'));
  EXPECT_TRUE(delivers(2, 'c'));
  EXPECT_TRUE(delivers(3, 'd'));

  EXPECT_EQ(tr.Stats().max_waiting_buffers, kBudget);
}

}  // namespace
}  // namespace kube
