// A command-line flag parser for long options, in the manner of Go's pflag: typed values that
// write into their owner's storage, options and positional arguments interspersed, flag sets that
// can be merged, and usage and failure texts in pflag's exact form (operators and scripts match
// on them).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace support {

// A typed option value that writes into its owner's storage.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Parses and stores `text`; the error's text is the rejection shown to the user.
  virtual Result<void> Set(std::string_view text) = 0;
  // The current value as shown in the usage text.
  virtual std::string String() const = 0;
  // The value word of the usage text: "duration", "string", "int64", "level", ...
  virtual std::string Type() const = 0;
};

// One option. `def_value` is the value's String() when the option was defined.
struct Flag {
  std::string name, usage, def_value;
  std::shared_ptr<FlagValue> value;
};

// Handed back by Parse when --help or -h was given; the usage text has been written by then.
const Error& ErrHelp();

class FlagSet {
 public:
  explicit FlagSet(std::string name);

  // Defines an option on a value the caller owns; the value must outlive every use of the set
  // and of any set this option is merged into.
  void Var(FlagValue* value, std::string name, std::string usage);
  void Var(std::shared_ptr<FlagValue> value, std::string name, std::string usage);
  // Each stores `def` into `*p` first, so that the shown default is that value.
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  // Accepts Go integer literals: decimal, 0x, 0o, 0b, a leading 0 for octal, '_' separators.
  void Int64Var(int64_t* p, std::string name, int64_t def, std::string usage);
  // Accepts Go duration texts ("90s", "1h30m", "0").
  void DurationVar(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds def,
                   std::string usage);

  const Flag* Lookup(std::string_view name) const;
  // Adds an option of another set; it keeps writing into the same value. Defining a name twice
  // is a programming error: the set writes "<set> flag redefined: <name>" and aborts.
  void AddFlag(const Flag& f);
  // In ascending byte order of the names.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // Sets an option by name: "no such flag -<name>", or "invalid argument %q for %q flag: %v".
  Result<void> Set(std::string_view name, std::string_view value);

  // Parses `args` (without the program name). On failure the failure line and the usage text
  // are written to the output before the failure is handed back; a help request writes only the
  // usage text and hands back ErrHelp().
  Result<void> Parse(const std::vector<std::string>& args);
  // The positional arguments of the last Parse, in order.
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of <name>:" and one line per option.
  std::string Usage() const;
  // Where failure lines and the usage text go; standard error by default.
  void SetOutput(std::function<void(std::string_view)> out);
  const std::string& Name() const { return name_; }

 private:
  Result<void> parseLongArg(const std::string& arg, const std::vector<std::string>& args,
                            size_t& next);
  Result<void> parseShortArg(const std::string& arg);
  Error fail(std::string text) const;
  void writeUsage() const;

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::vector<std::string> args_;
  std::function<void(std::string_view)> out_;
};

}  // namespace support
