/*
 * Turns the text of two command-line options into a minimum level and a record format, and builds
 * loggers from them. Flags comes first, since a fresh Config holds level 0 and an empty format;
 * parsing then writes into the bound values through Set. Logger reads both values when it is
 * called, so it belongs after parsing.
 */
#include "logconfig/config.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "support/quote.h"

namespace logconfig {

std::function<bool()> isTerminal = [] { return support::IsTerminal(STDOUT_FILENO); };

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

struct LevelName {
  std::string_view name;
  support::Level level;
};

// The array size must match the number of rows: a spare element would have an empty name, and Set
// would then accept empty text as level 0.
constexpr std::array<LevelName, 8> kLevelNames{{
    {"panic", support::Level::kPanic},
    {"fatal", support::Level::kFatal},
    {"error", support::Level::kError},
    {"warn", support::Level::kWarning},
    {"warning", support::Level::kWarning},
    {"info", support::Level::kInfo},
    {"debug", support::Level::kDebug},
    {"trace", support::Level::kTrace},
}};

}  // namespace

support::Result<void> levelVal::Set(std::string_view text) {
  std::string name = lower(text);
  for (const auto& entry : kLevelNames) {
    if (entry.name == name) {
      level_ = static_cast<uint32_t>(entry.level);
      return support::Ok();
    }
  }
  return support::Errorf("not a valid level: {}", support::Quote(text));
}

std::string levelVal::String() const {
  return std::string(support::LevelName(static_cast<support::Level>(level_)));
}

support::Result<void> formatVal::Set(std::string_view text) {
  std::string format = lower(text);
  if (format != "auto" && format != "json" && format != "text") {
    return support::Error(R"(must be "json" or "text")");
  }
  text_ = std::move(format);
  return support::Ok();
}

std::unique_ptr<support::Formatter> formatVal::Formatter() const {
  // isTerminal is asked only for "auto"; any other text but "json", the empty default included,
  // gets the text formatter.
  bool json = text_ == "json" || (text_ == "auto" && !isTerminal());
  if (json) return support::NewJsonFormatter();
  return support::NewTextFormatter();
}

std::unique_ptr<support::FlagSet> Config::Flags() {
  auto flags = std::make_unique<support::FlagSet>("log");
  // Assigning here also resets what was parsed through a set from an earlier call, as both sets
  // point at the same members.
  level = levelVal(support::Level::kInfo);
  flags->Var(&level, "log-level", R"(Log level ("debug", "info", "warn", or "error").)");
  format = formatVal("auto");
  flags->Var(&format, "log-format", R"(Log format ("json", "text", or "auto").)");
  return flags;
}

std::shared_ptr<support::Logger> Config::Logger() const {
  return support::Logger::New(STDOUT_FILENO, level.Get(), format.Formatter());
}

}  // namespace logconfig
