// A pod watch stream as the API server writes it, cut into pieces wherever the network might
// cut it. The last eight bytes of the input choose the cuts (seeds end in eight blanks, which
// the stream ignores between events). The events and the final error must not depend on where
// the bytes were cut, and an event size limit may only end the stream early, never change an
// event.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "kube/clientset/pods.h"
#include "kube/codec/codec.h"
#include "kube/rest/watch.h"
#include "support/context.h"

namespace {

// Serves a body in pieces of sizes drawn from `prng`; seed 0 serves as much as asked for.
class PiecewiseStream : public kube::ResponseStream {
 public:
  PiecewiseStream(std::string_view body, uint64_t seed)
      : body_(body), prng_(seed), whole_(seed == 0) {}

  support::Result<size_t> Read(const support::Context&, std::span<char> buf) override {
    if (closed_ || pos_ == body_.size()) return size_t{0};
    size_t n = std::min(buf.size(), body_.size() - pos_);
    if (!whole_)
      n = std::min(n, prng_.Next() % 8 == 0 ? prng_.Between(1, 4096) : prng_.Between(1, 16));
    std::memcpy(buf.data(), body_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void Close() override { closed_ = true; }

 private:
  std::string_view body_;
  fuzz::Prng prng_;
  bool whole_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// Everything a consumer of the watch sees, in one text per event and one for how it ended.
std::vector<std::string> podEvents(std::string_view body, uint64_t seed) {
  kube::PodWatcher watcher(
      std::make_unique<kube::Watcher>(std::make_unique<PiecewiseStream>(body, seed)));
  const auto ctx = support::Context::Background();
  std::vector<std::string> seen;
  while (true) {
    auto event = watcher.Next(ctx);
    if (!event) {
      FUZZ_CHECK(!event.error().Message().empty(), body);
      seen.push_back("error: " + event.error().Message());
      // A stopped watch stays stopped.
      auto after = watcher.Next(ctx);
      FUZZ_CHECK(after && !*after, "a watch goes on after its error");
      return seen;
    }
    if (!*event) {
      seen.push_back("end");
      return seen;
    }
    const kube::PodEventRaw& e = **event;
    seen.push_back(e.type + " " +
                   (e.type == "ERROR" ? kube::Encode(e.status) : kube::Encode(e.pod)));
  }
}

std::vector<std::string> eventTexts(std::string_view body, uint64_t seed, size_t limit,
                                    bool* failed) {
  kube::Watcher watcher(std::make_unique<PiecewiseStream>(body, seed), limit);
  const auto ctx = support::Context::Background();
  std::vector<std::string> texts;
  while (true) {
    auto text = watcher.NextText(ctx);
    if (!text) {
      *failed = true;
      return texts;
    }
    if (!*text) return texts;
    texts.push_back(std::move(**text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data), size - 8);
  uint64_t seed = 0;
  std::memcpy(&seed, data + size - 8, 8);
  seed |= 1;  // never the unsplit stream

  const std::vector<std::string> whole = podEvents(body, 0);
  const std::vector<std::string> cut = podEvents(body, seed);
  FUZZ_CHECK(whole == cut, body);

  bool failed_whole = false, failed_limited = false;
  const std::vector<std::string> all = eventTexts(body, 0, kube::Watcher::kMaxEventBytes,
                                                  &failed_whole);
  const std::vector<std::string> limited = eventTexts(
      body, seed, static_cast<size_t>(seed >> 52) + 1, &failed_limited);
  FUZZ_CHECK(
      limited.size() <= all.size() && std::equal(limited.begin(), limited.end(), all.begin()),
      body);
  FUZZ_CHECK(limited.size() == all.size() || failed_limited, "a limited watch ends cleanly early");
  return 0;
}
