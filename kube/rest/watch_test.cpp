/*
 * Runs a Watcher on scripted bytes held in memory and checks which events come out and how the
 * watch ends. Each test hands its pieces to a FakeStream, moves that stream into a Watcher and
 * calls Next. The borders between the pieces set where the reads are split, so a test can cut an
 * event at a chosen byte. The watcher owns the stream from then on, so the test learns of the
 * closing through a bool of its own that both sides share by pointer.
 */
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
  // The stream borrows `closed`: it must be set to false before the first Read and must outlive
  // the watcher that owns the stream.
  FakeStream(std::vector<std::string> pieces, std::optional<support::Error> fail, bool* closed)
      : pieces_(pieces.begin(), pieces.end()), fail_(std::move(fail)), closed_(closed) {}

  // A return of 0 means the end of the stream, so a piece must not be empty: it would look like
  // the end while later pieces still wait.
  support::Result<size_t> Read(const support::Context&, std::span<char> buf) override {
    // Checked before the pieces, so closing cuts off whatever has not been read yet.
    if (*closed_) return size_t{0};
    if (pieces_.empty()) {
      // The error is copied out and kept, so a further Read fails in the same way.
      if (fail_) return *fail_;
      return size_t{0};
    }
    std::string& front = pieces_.front();
    // A piece of 10 bytes read into a buffer of 4 comes out as 4, 4 and 2 bytes; it leaves the
    // queue when its last byte is gone, which keeps the order.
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

// Each event carries a trap for a scanner that merely counts brackets: a name with braces and an
// escaped quote, a "]" inside a string, and a message whose last character is an escaped
// backslash, so that the quote after it does close the string. The separators differ too, and the
// last event has none after it.
const std::string kThreeEvents =
    R"({"type":"ADDED","object":{"kind":"Pod","metadata":{"name":"a}{\"b"}}})"
    "\n"
    R"({"type":"MODIFIED","object":{"kind":"Pod","metadata":{"name":"c"},"x":[1,{"y":"]"}]}})"
    "\r\n"
    R"({"type":"ERROR","object":{"kind":"Status","code":410,"message":"too old \\"}})";

// Cuts the text into pieces of n bytes, the last one shorter if need be: 16 bytes by 7 give 7, 7
// and 2. n must be above 0, or the loop would not advance.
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
  // The byte by byte row has no line feed after the last event, so that event must be delivered on
  // its closing brace, without waiting for another byte.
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
      // A successful result without an event is the clean end; errors were already caught by the
      // assertion above.
      if (!*e) break;
      events.push_back(std::move(**e));
    }
    // Nobody called Stop and `w` is still alive, so the watcher itself must have closed the stream
    // on reaching its end.
    EXPECT_TRUE(closed);
    // This row has a text of its own with two events, so the checks for the three common ones do
    // not apply.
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
  // The rows fail at different stages. The endless event sends 34 bytes and then 200 more against
  // a limit of 128. The event with type 5 is valid JSON, so it passes the framing and fails when
  // it is decoded. The transport failure comes after one whole event and inside the next, and its
  // own text must be reported, not an unexpected EOF.
  const std::vector<Case> cases = {
      {"cut inside an event",
       {R"({"type":"ADDED","object":{"kind":)"},
       std::nullopt,
       1024,
       "unexpected EOF"},
      {"not an object", {"<html>oops</html>"}, std::nullopt, 1024, "invalid character '<'"},
      {"endless event",
       {R"({"type":"ADDED","object":{"data":")", std::string(200, 'x')},
       std::nullopt,
       128,
       "larger than 128 bytes"},
      {"not a watch event",
       {R"({"type":5})"},
       std::nullopt,
       1024,
       "unable to decode an event from the watch stream"},
      {"transport failure",
       {R"({"type":"ADDED","object":{}})", R"({"type")"},
       support::Error("read tcp 1.2.3.4:5->6.7.8.9:443: read: connection reset by peer"),
       1024,
       "connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    Watcher w(std::make_unique<FakeStream>(c.pieces, c.fail, &closed), c.max_bytes);
    support::Result<std::optional<WatchEvent>> e;
    // Whole events before the fault are skipped; the loop stops at the first error or at a clean
    // end, and the assertion below tells the two apart.
    do {
      e = w.Next(ctx);
    } while (e && *e);
    ASSERT_FALSE(e) << "the broken stream was taken for a clean end";
    EXPECT_NE(e.error().Message().find(c.want), std::string::npos) << e.error().Message();
  }
}

// An event that breaks off where the next one begins (a writer cut short, bytes lost on the way)
// ends the watch at the first byte that cannot continue it: the events after it must not be
// taken for part of the broken one, nor the stream read on in search of its end.
TEST(Watcher, AnEventBrokenOffEndsTheWatchWhereTheNextBegins) {
  const auto ctx = support::Context::Background();
  const std::string good = R"({"type":"ADDED","object":{"kind":"Pod","metadata":{"name":"a"}}})";
  // The line feed in front matters: it is the first byte the scanner sees after the broken event.
  const std::string next = "\n" + good + "\n" + good + "\n";
  struct Case {
    const char* name;
    std::string broken;  // the beginning of an event, followed by `next`
    std::string want;    // a part of the error text
  };
  // Which byte is refused depends on the state at the break. Inside a string, a literal or an
  // escape it is the line feed. Elsewhere the line feed counts as white space, and the "{" of the
  // next event is refused. After 12 the line feed ends the number, so the message speaks of a
  // finished key:value pair.
  const Case cases[] = {
      {"in a string", R"({"type":"MODIFIED","object":{"metadata":{"name":"b)",
       R"(invalid character '\n' in string literal)"},
      {"after a value", R"({"type":"MODIFIED","object":{"metadata":{"name":"b")",
       "invalid character '{' after object key:value pair"},
      {"after a key", R"({"type":"MODIFIED","object":{"metadata")",
       "invalid character '{' after object key"},
      {"in an array", R"({"type":"MODIFIED","object":{"list":[1,2)",
       "invalid character '{' after array element"},
      {"in a number", R"({"type":"MODIFIED","object":{"n":12)",
       "invalid character '{' after object key:value pair"},
      {"in a literal", R"({"type":"MODIFIED","object":{"ok":tr)", "in literal"},
      {"in an escape", R"({"type":"MODIFIED","object":{"s":"\u00)",
       R"(invalid character '\n' in \u hexadecimal character escape)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    // Reading past the events would mean the broken one swallowed them.
    Watcher w(std::make_unique<FakeStream>(std::vector<std::string>{good, c.broken, next},
                                           support::Error("read past the events"), &closed));
    // The whole event before the break must still be delivered.
    auto first = w.Next(ctx);
    ASSERT_TRUE(first && *first) << (first ? "end" : first.error().Message());
    auto broken = w.Next(ctx);
    ASSERT_FALSE(broken) << "an event was made of the broken one";
    EXPECT_NE(broken.error().Message().find(c.want), std::string::npos) << broken.error().Message();
    EXPECT_TRUE(
        broken.error().Message().starts_with("unable to decode an event from the watch stream: "))
        << broken.error().Message();
    // The error alone closes the stream, without a call of Stop.
    EXPECT_TRUE(closed);
  }
}

TEST(Watcher, StopClosesTheStreamAndEndsTheEvents) {
  bool closed = false;
  // One piece holds all three events, so two are still undelivered when Stop is called; Next must
  // not hand them out.
  Watcher w(
      std::make_unique<FakeStream>(std::vector<std::string>{kThreeEvents}, std::nullopt, &closed));
  const auto ctx = support::Context::Background();
  auto first = w.Next(ctx);
  ASSERT_TRUE(first && *first);
  w.Stop();
  EXPECT_TRUE(closed);
  auto next = w.Next(ctx);
  // Stopping is a clean end: the result is a success that holds no event.
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
}

}  // namespace
}  // namespace kube
