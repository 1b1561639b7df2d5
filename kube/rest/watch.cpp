#include "kube/rest/watch.h"

#include <algorithm>

#include "kube/codec/codec.h"

namespace kube {
namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}
bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A byte as a JSON decoder names it in its errors: 'x', or an escape for the others.
std::string quoteByte(char c) {
  switch (c) {
    case '\n': return R"('\n')";
    case '\r': return R"('\r')";
    case '\t': return R"('\t')";
    case '\'': return R"('\'')";
    default: break;
  }
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", u);
}

support::Error invalidByte(char c, std::string_view where) {
  return support::Errorf("unable to decode an event from the watch stream: invalid character {} {}",
                         quoteByte(c), where);
}

}  // namespace

Watcher::Watcher(std::unique_ptr<ResponseStream> stream, size_t max_event_bytes)
    : stream_(std::move(stream)), max_event_bytes_(max_event_bytes) {}

void Watcher::resetScan() {
  scan_ = 0;
  state_ = Scan::kValue;
  key_string_ = false;
  hex_left_ = 0;
  literal_ = nullptr;
  nesting_.clear();
}

support::Result<bool> Watcher::scanByte(char c) {
  // A number has no end mark of its own: the byte after it is the next token's.
  if (state_ == Scan::kNumber) {
    if (isNumberByte(c)) return false;
    state_ = Scan::kAfterValue;
  }
  auto close = [this] {
    nesting_.pop_back();
    state_ = Scan::kAfterValue;
    return nesting_.empty();
  };
  switch (state_) {
    case Scan::kString:
      if (c == '"') {
        state_ = key_string_ ? Scan::kColon : Scan::kAfterValue;
      } else if (c == '\\') {
        state_ = Scan::kEscape;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return invalidByte(c, "in string literal");
      }
      return false;
    case Scan::kEscape:
      if (c == 'u') {
        state_ = Scan::kHex;
        hex_left_ = 4;
        return false;
      }
      if (c != '\0' && std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos) {
        state_ = Scan::kString;
        return false;
      }
      return invalidByte(c, "in string escape code");
    case Scan::kHex:
      if (!isHexDigit(c)) return invalidByte(c, "in \\u hexadecimal character escape");
      if (--hex_left_ == 0) state_ = Scan::kString;
      return false;
    case Scan::kLiteral:
      if (c != *literal_)
        return invalidByte(c, fmt::format("in literal (expecting '{}')", *literal_));
      if (*++literal_ == '\0') state_ = Scan::kAfterValue;
      return false;
    default: break;
  }
  if (isJsonSpace(c)) return false;
  switch (state_) {
    case Scan::kValueOrEnd:
      if (c == ']') return close();
      [[fallthrough]];
    case Scan::kValue:
      switch (c) {
        case '{':
          nesting_.push_back('{');
          state_ = Scan::kKeyOrEnd;
          return false;
        case '[':
          nesting_.push_back('[');
          state_ = Scan::kValueOrEnd;
          return false;
        case '"':
          key_string_ = false;
          state_ = Scan::kString;
          return false;
        case 't':
          literal_ = "rue";
          state_ = Scan::kLiteral;
          return false;
        case 'f':
          literal_ = "alse";
          state_ = Scan::kLiteral;
          return false;
        case 'n':
          literal_ = "ull";
          state_ = Scan::kLiteral;
          return false;
        default:
          if (c == '-' || (c >= '0' && c <= '9')) {
            state_ = Scan::kNumber;
            return false;
          }
          return invalidByte(c, "looking for beginning of value");
      }
    case Scan::kKeyOrEnd:
      if (c == '}') return close();
      [[fallthrough]];
    case Scan::kKey:
      if (c != '"') return invalidByte(c, "looking for beginning of object key string");
      key_string_ = true;
      state_ = Scan::kString;
      return false;
    case Scan::kColon:
      if (c != ':') return invalidByte(c, "after object key");
      state_ = Scan::kValue;
      return false;
    case Scan::kAfterValue: {
      const bool in_object = nesting_.back() == '{';
      if (c == ',') {
        state_ = in_object ? Scan::kKey : Scan::kValue;
        return false;
      }
      if (c == (in_object ? '}' : ']')) return close();
      return invalidByte(c, in_object ? "after object key:value pair" : "after array element");
    }
    default: return false;  // the in-token states were handled above
  }
}

support::Result<bool> Watcher::frame(std::string& out) {
  if (scan_ == 0) {
    // Between events: drop the separators.
    auto first = std::find_if_not(pending_.begin(), pending_.end(), isJsonSpace);
    pending_.erase(pending_.begin(), first);
    if (pending_.empty()) return false;
    if (pending_.front() != '{') {
      return support::Errorf(
          "unable to decode an event from the watch stream: invalid character {} looking for "
          "beginning of object",
          quoteByte(pending_.front()));
    }
  }
  for (; scan_ < pending_.size(); ++scan_) {
    auto done = scanByte(pending_[scan_]);
    if (!done) return done.error();
    if (*done) {
      out.assign(pending_, 0, scan_ + 1);
      pending_.erase(0, scan_ + 1);
      resetScan();
      return true;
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
      const bool clean = scan_ == 0 && std::all_of(pending_.begin(), pending_.end(), isJsonSpace);
      Stop();
      if (clean) return std::optional<std::string>();
      return support::Error("unable to decode an event from the watch stream: unexpected EOF");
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
