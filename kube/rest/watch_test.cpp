#include "kube/rest/watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include <nlohmann/json.hpp>

namespace kube {
namespace {

using nlohmann::json;

// Hands out the given pieces one Read at a time (cut further to the reader's buffer), then the end
// of the stream or `fail`.
class FakeStream : public ResponseStream {
 public:
  FakeStream(std::vector<std::string> pieces, std::optional<support::Error> fail, bool* closed)
      : pieces_(pieces.begin(), pieces.end()), fail_(std::move(fail)), closed_(closed) {}

  support::Result<size_t> Read(const support::Context&, std::span<char> buf) override {
    if (*closed_) return size_t{0};
    if (pieces_.empty()) {
      if (fail_) return *fail_;
      return size_t{0};
    }
    std::string& front = pieces_.front();
    size_t n = std::min(buf.size(), front.size());
    std::memcpy(buf.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) pieces_.pop_front();
    return n;
  }
  void Close() override { *closed_ = true; }

 private:
  std::deque<std::string> pieces_;
  std::optional<support::Error> fail_;
  bool* closed_;
};

const std::string kThreeEvents =
    R"({"type":"ADDED","object":{"kind":"Pod","metadata":{"name":"a}{\"b"}}})"
    "\n"
    R"({"type":"MODIFIED","object":{"kind":"Pod","metadata":{"name":"c"},"x":[1,{"y":"]"}]}})"
    "\r\n"
    R"({"type":"ERROR","object":{"kind":"Status","code":410,"message":"too old \\"}})";

std::vector<std::string> splitEvery(const std::string& text, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); i += n) out.push_back(text.substr(i, n));
  return out;
}

TEST(Watcher, FramesEventsWhereverTheStreamIsCut) {
  const auto ctx = support::Context::Background();
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"one piece", {kThreeEvents + "\n"}},
      {"byte by byte", splitEvery(kThreeEvents, 1)},
      {"seven bytes", splitEvery(kThreeEvents + "\n\n", 7)},
      {"no separators", {R"({"type":"ADDED","object":{}}{"type":"DELETED","object":{}})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    Watcher w(std::make_unique<FakeStream>(c.pieces, std::nullopt, &closed));
    std::vector<WatchEvent> events;
    while (true) {
      auto e = w.Next(ctx);
      ASSERT_TRUE(e) << e.error().Message();
      if (!*e) break;
      events.push_back(std::move(**e));
    }
    EXPECT_TRUE(closed);
    if (std::string(c.name) == "no separators") {
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[1].Type, "DELETED");
      continue;
    }
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].Type, "ADDED");
    // The object as sent (its text may be re-encoded, so compare documents).
    EXPECT_EQ(json::parse(events[0].Object.Raw),
              json::parse(R"({"kind":"Pod","metadata":{"name":"a}{\"b"}})"));
    EXPECT_EQ(events[1].Type, "MODIFIED");
    EXPECT_EQ(json::parse(events[1].Object.Raw),
              json::parse(R"({"kind":"Pod","metadata":{"name":"c"},"x":[1,{"y":"]"}]})"));
    EXPECT_EQ(events[2].Type, "ERROR");
    EXPECT_EQ(json::parse(events[2].Object.Raw),
              json::parse(R"({"kind":"Status","code":410,"message":"too old \\"})"));
  }
}

TEST(Watcher, BrokenStreamsEndWithAnError) {
  const auto ctx = support::Context::Background();
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::optional<support::Error> fail;
    size_t max_bytes;
    std::string want;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {"cut inside an event", {R"({"type":"ADDED","object":{"kind":)"}, std::nullopt, 1024,
       "unexpected EOF"},
      {"not an object", {"<html>oops</html>"}, std::nullopt, 1024, "invalid character '<'"},
      {"endless event", {R"({"type":"ADDED","object":{"data":")", std::string(200, 'x')},
       std::nullopt, 128, "larger than 128 bytes"},
      {"not a watch event", {R"({"type":5})"}, std::nullopt, 1024,
       "unable to decode an event from the watch stream"},
      {"transport failure", {R"({"type":"ADDED","object":{}})", R"({"type")"},
       support::Error("read tcp 1.2.3.4:5->6.7.8.9:443: read: connection reset by peer"), 1024,
       "connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    Watcher w(std::make_unique<FakeStream>(c.pieces, c.fail, &closed), c.max_bytes);
    support::Result<std::optional<WatchEvent>> e;
    do {
      e = w.Next(ctx);
    } while (e && *e);
    ASSERT_FALSE(e) << "the broken stream was taken for a clean end";
    EXPECT_NE(e.error().Message().find(c.want), std::string::npos) << e.error().Message();
  }
}

TEST(Watcher, StopClosesTheStreamAndEndsTheEvents) {
  bool closed = false;
  Watcher w(std::make_unique<FakeStream>(std::vector<std::string>{kThreeEvents}, std::nullopt,
                                         &closed));
  const auto ctx = support::Context::Background();
  auto first = w.Next(ctx);
  ASSERT_TRUE(first && *first);
  w.Stop();
  EXPECT_TRUE(closed);
  auto next = w.Next(ctx);
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
}

}  // namespace
}  // namespace kube
