// The logging settings of the command line (minimum level and record format) and the loggers
// built from them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/flags.h"
#include "support/log.h"

namespace logconfig {

// Whether standard output is a terminal; replaceable so tests can pretend either way.
extern std::function<bool()> isTerminal;

// The minimum level as a flag value: a level number, set from a level name in any letter case.
class levelVal : public support::FlagValue {
 public:
  levelVal() = default;
  explicit levelVal(support::Level level) : level_(static_cast<uint32_t>(level)) {}

  support::Result<void> Set(std::string_view text) override;
  std::string String() const override;  // the printed name; "unknown" outside the table
  std::string Type() const override { return "level"; }

  uint32_t Number() const { return level_; }
  support::Level Get() const { return static_cast<support::Level>(level_); }

 private:
  uint32_t level_ = 0;
};

// The record format as a flag value: "auto", "json" or "text".
class formatVal : public support::FlagValue {
 public:
  formatVal() = default;
  explicit formatVal(std::string text) : text_(std::move(text)) {}

  support::Result<void> Set(std::string_view text) override;
  std::string String() const override { return text_; }
  std::string Type() const override { return "format"; }

  // The formatter for the stored format; "auto" asks isTerminal now.
  std::unique_ptr<support::Formatter> Formatter() const;

 private:
  std::string text_;
};

class Config {
 public:
  // Sets the defaults (info, "auto") and returns the "log" flag set with "log-level" and
  // "log-format" bound to this configuration, which must outlive the set.
  std::unique_ptr<support::FlagSet> Flags();

  // A new, independent logger on standard output with its own lock and formatter.
  std::shared_ptr<support::Logger> Logger() const;

  levelVal& LevelValue() { return level; }
  const levelVal& LevelValue() const { return level; }
  formatVal& FormatValue() { return format; }
  const formatVal& FormatValue() const { return format; }

 private:
  levelVal level;
  formatVal format;
};

}  // namespace logconfig
