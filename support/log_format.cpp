// The record formats. Both formatters pre-encode an entry's fields once (Prepare) so that a
// record costs only the encoding of its time, level and message, appended to a reused buffer.
#include <algorithm>
#include <atomic>
#include <vector>

#include "support/json_text.h"
#include "support/log.h"
#include "support/quote.h"

namespace support {
namespace {

// A field named like one of the record's own members is renamed, in every format, so that it
// cannot hide the member.
std::vector<std::pair<std::string, std::string>> renamedFields(const Fields& fields) {
  Fields renamed = fields;
  for (const char* own : {"time", "msg", "level"}) {
    auto it = renamed.find(own);
    if (it == renamed.end()) continue;
    std::string value = std::move(it->second);
    renamed.erase(it);
    renamed[std::string("fields.") + own] = std::move(value);
  }
  return {renamed.begin(), renamed.end()};  // std::map keeps ascending byte order
}

// --- JSON ---

// The object with the values of the record's three members left out: literal pieces around the
// level, the message and the time, whose member names always sort in that order. The quotes
// around those values are in the pieces, so that a record is appended in seven pieces.
struct JsonPrepared : PreparedFields {
  std::string before_level;  // "{" ... "\"level\":\""
  std::string before_msg;    // "\",...\"msg\":\""
  std::string before_time;   // "\",...\"time\":\""
  std::string after_time;    // "\",...}\n"
};

class JsonFormatter : public Formatter {
 public:
  std::shared_ptr<const PreparedFields> Prepare(const Fields& fields) const override {
    auto prepared = std::make_shared<JsonPrepared>();
    std::string* pieces[] = {&prepared->before_level, &prepared->before_msg, &prepared->before_time,
                             &prepared->after_time};
    size_t piece = 0;
    bool first = true;
    auto member = [&](std::string_view name) {
      std::string& out = *pieces[piece];
      if (!first) out.push_back(',');
      first = false;
      AppendJsonString(out, name);
      out.push_back(':');
    };
    auto own = [&](std::string_view name) {
      member(name);
      pieces[piece]->push_back('"');
      ++piece;
      pieces[piece]->push_back('"');
    };
    pieces[0]->push_back('{');
    const std::string_view owns[] = {"level", "msg", "time"};
    size_t next_own = 0;
    for (const auto& [name, value] : renamedFields(fields)) {
      while (next_own < 3 && owns[next_own] < name) own(owns[next_own++]);
      member(name);
      AppendJsonString(*pieces[piece], value);
    }
    while (next_own < 3) own(owns[next_own++]);
    prepared->after_time.append("}\n");
    return prepared;
  }

  Result<void> Format(const PreparedFields& fields, const Record& record, int,
                      std::string& out) const override {
    const auto& p = static_cast<const JsonPrepared&>(fields);
    out.append(p.before_level);
    out.append(LevelName(record.level));
    out.append(p.before_msg);
    AppendJsonEscaped(out, record.message);
    out.append(p.before_time);
    out.append(record.time);
    out.append(p.after_time);
    return Ok();
  }
};

// --- text ---

bool bareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// A value of only these characters (or an empty one) is written bare, any other quoted.
void appendTextValue(std::string& out, std::string_view s) {
  for (char c : s) {
    if (!bareChar(static_cast<unsigned char>(c))) {
      AppendQuoted(out, s);
      return;
    }
  }
  out.append(s);
}

// The width of a message as a terminal shows it: one column per character, and one per byte
// that is not part of valid UTF-8.
size_t charCount(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      size_t n = ValidUtf8Length(s.substr(i));
      i += n == 0 ? 1 : n;
    }
    ++count;
  }
  return count;
}

struct TextPrepared : PreparedFields {
  std::vector<std::pair<std::string, std::string>> fields;  // name, value as written
  std::string plain;                                        // " name=value" for each field
};

int colorOf(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError: return 31;
    case Level::kWarning: return 33;
    case Level::kInfo: return 36;
    default: return 37;
  }
}

std::string_view shortName(Level level) {
  switch (level) {
    case Level::kPanic: return "PANI";
    case Level::kFatal: return "FATA";
    case Level::kError: return "ERRO";
    case Level::kWarning: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBU";
    case Level::kTrace: return "TRAC";
  }
  return "UNKN";
}

constexpr size_t kMessageWidth = 44;

class TextFormatter : public Formatter {
 public:
  explicit TextFormatter(Colors colors) : colors_(colors) {}

  std::shared_ptr<const PreparedFields> Prepare(const Fields& fields) const override {
    auto prepared = std::make_shared<TextPrepared>();
    for (auto& [name, value] : renamedFields(fields)) {
      std::string written;
      appendTextValue(written, value);
      prepared->plain.push_back(' ');
      prepared->plain.append(name);
      prepared->plain.push_back('=');
      prepared->plain.append(written);
      prepared->fields.emplace_back(std::move(name), std::move(written));
    }
    return prepared;
  }

  Result<void> Format(const PreparedFields& fields, const Record& record, int fd,
                      std::string& out) const override {
    const auto& p = static_cast<const TextPrepared&>(fields);
    if (colored(fd)) {
      formatColored(p, record, out);
    } else {
      formatPlain(p, record, out);
    }
    return Ok();
  }

 private:
  // Decided at the first record; threads racing on that first record all reach the same answer.
  bool colored(int fd) const {
    int decided = decided_.load(std::memory_order_acquire);
    if (decided == 0) {
      bool color = colors_ == Colors::kAlways || (colors_ == Colors::kAuto && IsTerminal(fd));
      int want = color ? 2 : 1;
      decided_.compare_exchange_strong(decided, want, std::memory_order_acq_rel);
      decided = decided == 0 ? want : decided;
    }
    return decided == 2;
  }

  static void formatPlain(const TextPrepared& p, const Record& record, std::string& out) {
    out.append("time=");
    appendTextValue(out, record.time);
    out.append(" level=");
    appendTextValue(out, LevelName(record.level));
    if (!record.message.empty()) {
      out.append(" msg=");
      appendTextValue(out, record.message);
    }
    out.append(p.plain);
    out.push_back('\n');
  }

  static void formatColored(const TextPrepared& p, const Record& record, std::string& out) {
    char color[8] = {'\x1b', '[', '0', '0', 'm'};
    int c = colorOf(record.level);
    color[2] = static_cast<char>('0' + c / 10);
    color[3] = static_cast<char>('0' + c % 10);
    const std::string_view start(color, 5);
    out.append(start);
    out.append(shortName(record.level));
    out.append("\x1b[0m[");
    out.append(record.time);
    out.append("] ");
    std::string_view msg = record.message;
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    out.append(msg);
    size_t width = charCount(msg);
    if (width < kMessageWidth) out.append(kMessageWidth - width, ' ');
    out.push_back(' ');
    for (const auto& [name, value] : p.fields) {
      out.push_back(' ');
      out.append(start);
      out.append(name);
      out.append("\x1b[0m=");
      out.append(value);
    }
    out.push_back('\n');
  }

  const Colors colors_;
  mutable std::atomic<int> decided_{0};  // 0 not yet, 1 plain, 2 coloured
};

}  // namespace

std::unique_ptr<Formatter> NewJsonFormatter() { return std::make_unique<JsonFormatter>(); }

std::unique_ptr<Formatter> NewTextFormatter(Colors colors) {
  return std::make_unique<TextFormatter>(colors);
}

}  // namespace support
