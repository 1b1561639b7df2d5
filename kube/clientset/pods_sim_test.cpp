// Typed pod access against kube-sim: list with selectors, the events of a watch and its end,
// container log streams with their request options.
#include "kube/clientset/pods.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kube/errors/errors.h"
#include "test/kube-sim/kube_sim.h"

namespace kube {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::Context;

// Gives each test its own simulated API server and a client set that holds its address, CA and
// token. Tests change the server's state through its control paths, act through the client set,
// and then look in the server's journal for the request that was really sent.
class PodsSim : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = kubesim::KubeSim::Start();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use both fields
    // without checking them.
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(*sim);
    RestConfig config;
    config.host = sim_->Server();
    config.ca_data = sim_->CaPem();
    config.bearer_token = sim_->Token();
    auto set = Clientset::New(config);
    ASSERT_TRUE(set) << set.error().Message();
    clientset_ = *set;
  }

  // A pod of kube-sim's shorthand; one running container "main" unless others are given.
  void addPod(json pod) {
    if (!pod.contains("containers")) pod["containers"] = json::array({{{"name", "main"}}});
    auto r = sim_->Control("POST", "/__sim/pods", pod.dump());
    // A fatal assertion leaves only this helper; the test that called it runs on without the pod.
    ASSERT_TRUE(r) << r.error().Message();
  }

  // Each match overwrites the one before, so the newest request to the path wins. Lists and
  // watches share a path, so ask right after the request of interest. With no match the result is
  // null, and comparing its members fails the test instead of throwing.
  json lastRequestTo(std::string_view path) {
    json found;
    for (const json& e : sim_->Journal()) {
      if (e["path"] == path) found = e;
    }
    return found;
  }

  // Declared before the client set, so destroyed after it: the server is still there while the
  // client goes away.
  std::unique_ptr<kubesim::KubeSim> sim_;
  std::shared_ptr<Clientset> clientset_;
};

// Reads until a read of zero bytes, which marks the end of the stream; on a follow stream it
// therefore blocks until the server ends it. An error is recorded with ADD_FAILURE because the
// fatal assertions need a function that returns void.
std::string readAll(ResponseStream& stream, const Context& ctx) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = stream.Read(ctx, buf);
    if (!n) {
      ADD_FAILURE() << n.error().Message();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST_F(PodsSim, ListSendsTheSelectorsAndKeepsTheServersOrder) {
  // The two pods that should be listed go in with web-2 first, so the order of adding differs from
  // the order of names. Each of the others misses on one point: db by its label, web-pending by
  // its phase, web-3 by its namespace.
  addPod({{"namespace", "ns"}, {"name", "web-2"}, {"labels", {{"app", "web"}}}});
  addPod({{"namespace", "ns"}, {"name", "web-1"}, {"labels", {{"app", "web"}}}});
  addPod({{"namespace", "ns"}, {"name", "db"}, {"labels", {{"app", "db"}}}});
  addPod({{"namespace", "ns"},
          {"name", "web-pending"},
          {"labels", {{"app", "web"}}},
          {"phase", "Pending"}});
  addPod({{"namespace", "other"}, {"name", "web-3"}, {"labels", {{"app", "web"}}}});

  ListOptions opts;
  opts.LabelSelector = "app in (web)";
  opts.FieldSelector = "status.phase=Running";
  auto list = clientset_->Pods("ns").List(Context::Background(), opts);
  ASSERT_TRUE(list) << list.error().Message();
  json req = lastRequestTo("/api/v1/namespaces/ns/pods");
  EXPECT_EQ(req["params"]["labelSelector"], json::array({"app in (web)"}));
  EXPECT_EQ(req["params"]["fieldSelector"], json::array({"status.phase=Running"}));
  std::vector<std::string> names;
  for (const Pod& p : list->Items) names.push_back(p.ObjectMeta.Name);
  // The expected order is taken from the server's own unfiltered answer, so the test holds
  // whatever order the server uses. That answer still contains db and web-pending, which the loop
  // leaves out by name.
  json everything = json::parse(*sim_->Api("GET", "/api/v1/namespaces/ns/pods"));
  std::vector<std::string> server_order;
  for (const json& p : everything["items"]) {
    std::string name = p["metadata"]["name"];
    if (name.rfind("web-", 0) == 0 && name != "web-pending") server_order.push_back(name);
  }
  EXPECT_EQ(names, server_order);
  // Without this count, two empty lists would pass the comparison above.
  EXPECT_EQ(names.size(), 2u);

  auto refused = clientset_->Pods("missing-ns").List(Context::Background(), {});
  ASSERT_TRUE(refused) << "an empty namespace lists no pods: " << refused.error().Message();
  EXPECT_TRUE(refused->Items.empty());
}

TEST_F(PodsSim, WatchDeliversPodEventsErrorsAndTheEnd) {
  addPod({{"namespace", "ns"}, {"name", "a"}, {"labels", {{"app", "web"}}}});
  const auto ctx = Context::Background();
  ListOptions opts;
  opts.LabelSelector = "app=web";
  opts.FieldSelector = "status.phase=Running";
  auto watcher = clientset_->Pods("ns").Watch(ctx, opts);
  ASSERT_TRUE(watcher) << watcher.error().Message();

  // A failed read and the end of the stream both come out as nullopt here, though the failure is
  // recorded first. The last read of this test calls Next directly, to tell the two apart.
  auto next = [&] {
    auto e = (*watcher)->Next(ctx);
    EXPECT_TRUE(e) << e.error().Message();
    return e ? std::move(*e) : std::nullopt;
  };
  // The pod was there before the watch began. Asked without a resource version, the server first
  // reports existing pods as ADDED; pod b below is added while the watch is open.
  auto added = next();
  ASSERT_TRUE(added);
  EXPECT_EQ(added->type, "ADDED");
  EXPECT_EQ(added->pod.ObjectMeta.Name, "a");
  EXPECT_EQ(added->pod.Status.Phase, "Running");

  addPod({{"namespace", "ns"}, {"name", "b"}, {"labels", {{"app", "web"}}}});
  auto b = next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->type, "ADDED");
  EXPECT_EQ(b->pod.ObjectMeta.Name, "b");

  // Leaving the Running phase takes the pod out of the selection.
  ASSERT_TRUE(sim_->Control("POST", "/__sim/pods/ns/a/phase", R"({"phase":"Succeeded"})"));
  auto left = next();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->type, "DELETED");
  EXPECT_EQ(left->pod.ObjectMeta.Name, "a");

  // The raw string needs a delimiter of its own: the message ends in a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  ASSERT_TRUE(sim_->Control(
      "POST", "/__sim/watches/close",
      R"j({"status":{"kind":"Status","apiVersion":"v1","status":"Failure","message":"too old resource version: 1 (5)","reason":"Expired","code":410}})j"));
  auto error = next();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type, "ERROR");
  EXPECT_EQ(error->status.Code, 410);
  EXPECT_EQ(error->status.Reason, "Expired");
  EXPECT_EQ(error->status.Message, "too old resource version: 1 (5)");
  // Then the server closes the stream: the end, not an error.
  auto end = (*watcher)->Next(ctx);
  ASSERT_TRUE(end) << end.error().Message();
  EXPECT_FALSE(*end);

  json req = lastRequestTo("/api/v1/namespaces/ns/pods");
  EXPECT_EQ(req["params"]["watch"], json::array({"true"}));
  EXPECT_EQ(req["params"]["labelSelector"], json::array({"app=web"}));
  EXPECT_FALSE(req["params"].contains("resourceVersion"));
}

TEST_F(PodsSim, WatchEndsOnTheServersTimeout) {
  addPod({{"namespace", "ns"}, {"name", "a"}});
  const auto ctx = Context::Background();
  ListOptions opts;
  opts.TimeoutSeconds = 1;
  auto watcher = clientset_->Pods("ns").Watch(ctx, opts);
  ASSERT_TRUE(watcher) << watcher.error().Message();
  auto added = (*watcher)->Next(ctx);
  ASSERT_TRUE(added && *added);
  // The context has no deadline, so the end must come from the server. The limit of 20 s is far
  // above the one second asked for and is checked once Next has returned.
  const auto start = std::chrono::steady_clock::now();
  auto end = (*watcher)->Next(ctx);
  ASSERT_TRUE(end) << end.error().Message();
  EXPECT_FALSE(*end);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(lastRequestTo("/api/v1/namespaces/ns/pods")["params"]["timeoutSeconds"],
            json::array({"1"}));
}

TEST_F(PodsSim, LogsAreRequestedWithTheirOptions) {
  addPod({{"namespace", "ns"},
          {"name", "p"},
          {"initContainers", {{{"name", "init"}, {"state", "terminated"}, {"exitCode", 0}}}},
          {"containers", {{{"name", "main"}}, {{"name", "side"}, {"state", "waiting"}}}}});
  ASSERT_TRUE(sim_->Control("POST", "/__sim/logs/ns/p/main?time=2024-05-01T10:00:00Z", "old\n"));
  ASSERT_TRUE(sim_->Control("POST", "/__sim/logs/ns/p/main?time=2024-05-01T10:30:00Z",
                            "one\ntwo\nthree\n"));
  const auto ctx = Context::Background();
  PodClient pods = clientset_->Pods("ns");

  // The two options each drop something: 10:20:30 lies between the batches written at 10:00 and
  // 10:30, which leaves out "old", and a tail of 2 then leaves out "one".
  PodLogOptions opts;
  opts.Container = "main";
  opts.SinceTime = Time::FromUnix(1714558830);  // 2024-05-01T10:20:30Z
  opts.TailLines = 2;
  auto stream = pods.GetLogs(ctx, "p", opts);
  ASSERT_TRUE(stream) << stream.error().Message();
  EXPECT_EQ(readAll(**stream, ctx), "two\nthree\n");
  json req = lastRequestTo("/api/v1/namespaces/ns/pods/p/log");
  EXPECT_EQ(req["query"], "container=main&sinceTime=2024-05-01T10%3A20%3A30Z&tailLines=2");

  // A follow stream ends cleanly when its container terminates.
  PodLogOptions follow;
  follow.Container = "main";
  follow.Follow = true;
  auto followed = pods.GetLogs(ctx, "p", follow);
  ASSERT_TRUE(followed) << followed.error().Message();
  // readAll blocks until the container terminates, so another thread has to terminate it. The
  // stream is already open by then, and the jthread joins on leaving the test, before the fixture
  // it uses is gone.
  std::jthread ender([&] {
    (void)sim_->Control("POST", "/__sim/pods/ns/p/containers/main/state",
                        R"({"state":"terminated","exitCode":0})");
  });
  EXPECT_EQ(readAll(**followed, ctx), "old\none\ntwo\nthree\n");
  EXPECT_EQ(lastRequestTo("/api/v1/namespaces/ns/pods/p/log")["query"],
            "container=main&follow=true");

  // A container that is not running yet: the API's Status comes back as the error.
  PodLogOptions waiting;
  waiting.Container = "side";
  waiting.Follow = true;
  // The refusal comes from GetLogs itself, before there is a stream to read.
  auto refused = pods.GetLogs(ctx, "p", waiting);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsBadRequest(refused.error()));
  EXPECT_EQ(refused.error().Message(),
            R"(container "side" in pod "p" is waiting to start: ContainerCreating)");
}

// A log stream whose reader the transport waits for, and whose reader reads nothing (as when
// standard output is blocked), holds up no other request of the same client: a list and a watch
// still get their answers.
TEST_F(PodsSim, AStreamWaitingForItsReaderHoldsUpNoOtherRequest) {
  addPod({{"namespace", "ns"}, {"name", "p"}});
  auto gen = sim_->Control(
      "POST", "/__sim/generators",
      R"({"namespace":"ns","pod":"p","container":"main","rate":0,"lineSize":200})");
  ASSERT_TRUE(gen) << gen.error().Message();
  PodLogOptions follow;
  follow.Container = "main";
  follow.Follow = true;
  // The mode has to be named, since GetLogs uses kPause by default.
  auto stream = clientset_->Pods("ns").GetLogs(Context::Background(), "p", follow,
                                               Request::SlowReader::kWaitForReader);
  ASSERT_TRUE(stream) << stream.error().Message();
  // Nobody reads: the transport fills the stream's buffer and then waits for its reader.
  {
    // The inner scope lets the names be used again below, where a new deadline starts only once
    // the stream has filled.
    auto [ctx, cancel] = support::WithTimeout(Context::Background(), std::chrono::seconds(30));
    // Polls every 10 ms until the transport counts a wait or the 30 s are over; the assertion
    // after the loop tells which it was.
    while (clientset_->Rest()->Stats().reader_waits == 0 &&
           !ctx.WaitFor(std::chrono::milliseconds(10))) {
    }
    ASSERT_GT(clientset_->Rest()->Stats().reader_waits, 0u) << "the stream never filled";
  }

  // If the stalled stream did hold up the client, this deadline would turn the hang into a failed
  // list or watch. The stream was opened on the background context, so the deadline does not end
  // it.
  auto [ctx, cancel] = support::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto list = clientset_->Pods("ns").List(ctx, ListOptions{});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Items.size(), 1u);
  auto watch = clientset_->Pods("ns").Watch(ctx, ListOptions{});
  ASSERT_TRUE(watch) << watch.error().Message();
  auto event = (*watch)->Next(ctx);
  ASSERT_TRUE(event) << event.error().Message();
  ASSERT_TRUE(event->has_value());
  EXPECT_EQ((*event)->type, "ADDED");
  (*watch)->Stop();

  ASSERT_TRUE(sim_->Control("DELETE", "/__sim/generators"));
  // The reader comes back: the stream goes on where it stopped.
  char buf[256];
  // One read is enough: zero bytes would mean the stream had ended, so a positive count shows that
  // it survived the stall.
  auto n = (*stream)->Read(ctx, buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_GT(*n, 0u);
}

}  // namespace
}  // namespace kube
