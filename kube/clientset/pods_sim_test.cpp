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

class PodsSim : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = kubesim::KubeSim::Start();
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
    ASSERT_TRUE(r) << r.error().Message();
  }

  json lastRequestTo(std::string_view path) {
    json found;
    for (const json& e : sim_->Journal()) {
      if (e["path"] == path) found = e;
    }
    return found;
  }

  std::unique_ptr<kubesim::KubeSim> sim_;
  std::shared_ptr<Clientset> clientset_;
};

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
  json everything = json::parse(*sim_->Api("GET", "/api/v1/namespaces/ns/pods"));
  std::vector<std::string> server_order;
  for (const json& p : everything["items"]) {
    std::string name = p["metadata"]["name"];
    if (name.rfind("web-", 0) == 0 && name != "web-pending") server_order.push_back(name);
  }
  EXPECT_EQ(names, server_order);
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

  auto next = [&] {
    auto e = (*watcher)->Next(ctx);
    EXPECT_TRUE(e) << e.error().Message();
    return e ? std::move(*e) : std::nullopt;
  };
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
  auto refused = pods.GetLogs(ctx, "p", waiting);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsBadRequest(refused.error()));
  EXPECT_EQ(refused.error().Message(),
            R"(container "side" in pod "p" is waiting to start: ContainerCreating)");
}

// A sink takes a followed stream's bytes on the transport's thread only while the reader waits
// with everything before them read, so that the sink's bytes and the reader's, each handed on in
// turn, come out in the stream's order whatever the sink takes: all, a part, or nothing. What it
// took waits in its round buffer until the transport flushes it.
TEST_F(PodsSim, LogStreamSinkTakesBytesOnlyWhileTheReaderWaits) {
  addPod({{"namespace", "ns"}, {"name", "p"}});
  const auto ctx = Context::Background();
  PodLogOptions follow;
  follow.Container = "main";
  follow.Follow = true;
  auto stream = clientset_->Pods("ns").GetLogs(ctx, "p", follow,
                                               Request::SlowReader::kWaitForReader);
  ASSERT_TRUE(stream) << stream.error().Message();

  // What reached the sink and the reader, in the order they handed it on. The sink's bytes wait
  // in `pending` until the transport flushes its round buffer or the reader hands on bytes.
  std::mutex mu;
  std::condition_variable cv;
  std::string out, pending;
  int flushes = 0;
  size_t sink_bytes = 0, reader_bytes = 0;
  enum class Take { kAll, kThree, kNone };
  Take take = Take::kAll;
  bool hold_reader = false;  // the reader keeps what it read until this is cleared
  bool reader_holding = false;
  auto handOn = [&](std::string_view bytes, size_t& count) {
    out += pending;
    pending.clear();
    out.append(bytes);
    count += bytes.size();
    cv.notify_all();
  };

  struct Buffer final : RoundBuffer {
    std::function<void()> flush;
    void Flush() override { flush(); }
  };
  auto buffer = std::make_shared<Buffer>();
  buffer->flush = [&] {
    std::lock_guard lock(mu);
    flushes++;
    out += pending;
    pending.clear();
    cv.notify_all();
  };
  struct Sink final : StreamSink {
    std::function<size_t(std::string_view)> take;
    std::shared_ptr<RoundBuffer> buffer;
    size_t TryTake(std::string_view bytes) override { return take(bytes); }
    const std::shared_ptr<RoundBuffer>& Buffer() const override { return buffer; }
  } sink;
  sink.buffer = buffer;
  const auto reader_id = std::make_shared<std::thread::id>();
  bool sink_on_reader_thread = false;
  sink.take = [&](std::string_view bytes) {
    std::lock_guard lock(mu);
    if (std::this_thread::get_id() == *reader_id) sink_on_reader_thread = true;
    size_t n = take == Take::kAll     ? bytes.size()
               : take == Take::kThree ? std::min<size_t>(3, bytes.size())
                                      : 0;
    pending.append(bytes.substr(0, n));
    sink_bytes += n;
    return n;
  };
  (*stream)->SetSink(&sink);

  std::jthread reader([&] {
    {
      std::lock_guard lock(mu);
      *reader_id = std::this_thread::get_id();
    }
    char buf[4096];
    while (true) {
      auto n = (*stream)->Read(ctx, buf);
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) return;
      std::unique_lock lock(mu);
      if (hold_reader) {
        reader_holding = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !hold_reader; });
        reader_holding = false;
      }
      handOn(std::string_view(buf, *n), reader_bytes);
    }
  });

  std::string sent;
  auto post = [&](const std::string& line) {
    ASSERT_TRUE(sim_->Control("POST", "/__sim/logs/ns/p/main", line));
    sent += line;
  };
  auto waitForAll = [&] {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return out.size() >= sent.size(); })) << out;
  };

  // One line at a time, each arriving while the reader waits.
  const Take modes[] = {Take::kAll, Take::kThree, Take::kNone};
  for (int i = 0; i < 12; i++) {
    {
      std::lock_guard lock(mu);
      take = modes[i % 3];
    }
    post(fmt::format("line {}\n", i));
    waitForAll();
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(out, sent);
    EXPECT_GT(sink_bytes, 0u);
    EXPECT_GT(reader_bytes, 0u);
    EXPECT_GT(flushes, 0);
  }

  // A line that comes while the reader still holds the one before stays for the reader, even
  // though the sink would take it.
  {
    std::lock_guard lock(mu);
    take = Take::kNone;
    hold_reader = true;
  }
  post("held by the reader\n");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return reader_holding; }));
    take = Take::kAll;
  }
  const size_t sink_before = sink_bytes;
  post("behind it\n");
  // The transport holds the new line for the reader.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       clientset_->Rest()->Stats().buffered_bytes == 0 &&
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::yield();
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(sink_bytes, sink_before);
    hold_reader = false;
    cv.notify_all();
  }
  waitForAll();

  // Without a sink every byte goes to the reader.
  (*stream)->SetSink(nullptr);
  {
    std::lock_guard lock(mu);
    take = Take::kAll;
  }
  const size_t sink_total = sink_bytes;
  post("after the sink\n");
  waitForAll();
  ASSERT_TRUE(sim_->Control("POST", "/__sim/pods/ns/p/containers/main/state",
                            R"({"state":"terminated","exitCode":0})"));
  reader.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(out, sent);
  EXPECT_EQ(sink_bytes, sink_total);
  EXPECT_FALSE(sink_on_reader_thread);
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
  auto stream = clientset_->Pods("ns").GetLogs(Context::Background(), "p", follow,
                                               Request::SlowReader::kWaitForReader);
  ASSERT_TRUE(stream) << stream.error().Message();
  // Nobody reads: the transport fills the stream's buffer and then waits for its reader.
  {
    auto [ctx, cancel] = support::WithTimeout(Context::Background(), std::chrono::seconds(30));
    while (clientset_->Rest()->Stats().reader_waits == 0 &&
           !ctx.WaitFor(std::chrono::milliseconds(10))) {
    }
    ASSERT_GT(clientset_->Rest()->Stats().reader_waits, 0u) << "the stream never filled";
  }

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
  auto n = (*stream)->Read(ctx, buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_GT(*n, 0u);
}

}  // namespace
}  // namespace kube
