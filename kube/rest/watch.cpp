#include "kube/rest/watch.h"

#include <algorithm>

#include "kube/codec/codec.h"

namespace kube {
namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Watcher::Watcher(std::unique_ptr<ResponseStream> stream, size_t max_event_bytes)
    : stream_(std::move(stream)), max_event_bytes_(max_event_bytes) {}

support::Result<bool> Watcher::frame(std::string& out) {
  if (depth_ == 0 && scan_ == 0) {
    // Between events: drop the separators.
    auto first = std::find_if_not(pending_.begin(), pending_.end(), isJsonSpace);
    pending_.erase(pending_.begin(), first);
    if (pending_.empty()) return false;
    if (pending_.front() != '{') {
      return support::Errorf(
          "unable to decode an event from the watch stream: invalid character {} looking for "
          "beginning of object",
          pending_.front() >= 0x20 && pending_.front() < 0x7f
              ? fmt::format("'{}'", pending_.front())
              : fmt::format("0x{:02x}", static_cast<unsigned char>(pending_.front())));
    }
  }
  for (; scan_ < pending_.size(); ++scan_) {
    const char c = pending_[scan_];
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) {
        out.assign(pending_, 0, scan_ + 1);
        pending_.erase(0, scan_ + 1);
        scan_ = 0;
        return true;
      }
    }
  }
  if (pending_.size() > max_event_bytes_) {
    return support::Errorf("watch event larger than {} bytes", max_event_bytes_);
  }
  return false;
}

support::Result<std::optional<std::string>> Watcher::NextText(const support::Context& ctx) {
  if (stopped_) return std::optional<std::string>();
  std::string text;
  char chunk[32 * 1024];
  while (true) {
    auto framed = frame(text);
    if (!framed) {
      Stop();
      return framed.error();
    }
    if (*framed) return std::optional<std::string>(std::move(text));
    auto n = stream_->Read(ctx, chunk);
    if (!n) return n.error();
    if (*n == 0) {
      const bool clean = depth_ == 0 && scan_ == 0 &&
                         std::all_of(pending_.begin(), pending_.end(), isJsonSpace);
      Stop();
      if (clean) return std::optional<std::string>();
      return support::Error(
          "unable to decode an event from the watch stream: unexpected EOF");
    }
    pending_.append(chunk, *n);
  }
}

support::Result<std::optional<WatchEvent>> Watcher::Next(const support::Context& ctx) {
  auto text = NextText(ctx);
  if (!text) return text.error();
  if (!*text) return std::optional<WatchEvent>();
  auto event = Decode<WatchEvent>(**text);
  if (!event) {
    Stop();
    return support::Wrap(event.error(), "unable to decode an event from the watch stream");
  }
  return std::optional<WatchEvent>(std::move(*event));
}

void Watcher::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stream_->Close();
  pending_.clear();
}

support::Result<std::unique_ptr<Watcher>> Watch(RestClient& client, const support::Context& ctx,
                                                Request req) {
  req.throttle = false;
  const bool asks = std::any_of(req.query.begin(), req.query.end(),
                                [](const auto& kv) { return kv.first == "watch"; });
  if (!asks) req.query.emplace_back("watch", "true");
  auto stream = client.Stream(ctx, req);
  if (!stream) return stream.error();
  return std::make_unique<Watcher>(std::move(*stream));
}

}  // namespace kube
