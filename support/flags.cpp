/*
 * Parses command-line options into variables the caller owns and builds the usage text. StringVar
 * and its siblings store the default in the variable, wrap its address in a FlagValue and register
 * it in formal_; Parse then walks the arguments, writes values through Set and keeps the rest in
 * args_. Flags must be registered before Parse, since an unknown name is an error. A bad argument
 * goes through fail, which prints the text and the usage before returning the error; options
 * handled earlier keep their new values.
 */
#include "support/flags.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "support/duration.h"
#include "support/parse_int.h"
#include "support/quote.h"

namespace support {

namespace {

// Writes through a pointer to the caller's variable, which must stay alive as long as the flag can
// be set or printed.
class stringValue : public FlagValue {
 public:
  explicit stringValue(std::string* p) : p_(p) {}
  Result<void> Set(std::string_view text) override {
    *p_ = std::string(text);
    return Ok();
  }
  std::string String() const override { return *p_; }
  std::string Type() const override { return "string"; }

 private:
  std::string* p_;
};

class int64Value : public FlagValue {
 public:
  explicit int64Value(int64_t* p) : p_(p) {}
  Result<void> Set(std::string_view text) override {
    // Parsed into a local first, so text that does not parse leaves the variable as it was.
    auto v = ParseInt64(text);
    if (!v) return v.error();
    *p_ = *v;
    return Ok();
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string Type() const override { return "int64"; }

 private:
  int64_t* p_;
};

class durationValue : public FlagValue {
 public:
  explicit durationValue(std::chrono::nanoseconds* p) : p_(p) {}
  Result<void> Set(std::string_view text) override {
    auto v = ParseDuration(text);
    if (!v) return v.error();
    *p_ = *v;
    return Ok();
  }
  std::string String() const override { return FormatDuration(*p_); }
  std::string Type() const override { return "duration"; }

 private:
  std::chrono::nanoseconds* p_;
};

void writeToStderr(std::string_view text) {
  while (!text.empty()) {
    // A write may take just part of the text, so the loop goes on with the rest; an interrupted
    // call is repeated, and on another error the remaining text is dropped.
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The value word shown in the usage text; Go's sized number types show without their size.
std::string valueWord(const FlagValue& v) {
  std::string type = v.Type();
  if (type == "int64") return "int";
  if (type == "uint64") return "uint";
  if (type == "float64") return "float";
  if (type == "bool") return "";
  return type;
}

// Such a default gets no "(default ...)" note in the usage text.
bool isZeroDefault(const Flag& f) {
  const std::string& d = f.def_value;
  return d.empty() || d == "0" || d == "0s" || d == "false";
}

}  // namespace

// One static object for the process: Is() compares detail pointers, so a sentinel made anew on
// each call would not match one returned earlier.
const Error& ErrHelp() {
  static const Error e = Error::Sentinel("help requested");
  return e;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(writeToStderr) {}

// The aliasing constructor with an empty owner gives a shared_ptr that deletes nothing.
void FlagSet::Var(FlagValue* value, std::string name, std::string usage) {
  // Not owned: the caller keeps the value alive.
  Var(std::shared_ptr<FlagValue>(std::shared_ptr<FlagValue>(), value), std::move(name),
      std::move(usage));
}

void FlagSet::Var(std::shared_ptr<FlagValue> value, std::string name, std::string usage) {
  // The default is whatever the variable holds at this moment, which is why StringVar and its
  // siblings assign it before they come here.
  std::string def = value->String();
  AddFlag(Flag{std::move(name), std::move(usage), std::move(def), std::move(value)});
}

void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = std::move(def);
  Var(std::make_shared<stringValue>(p), std::move(name), std::move(usage));
}

void FlagSet::Int64Var(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  Var(std::make_shared<int64Value>(p), std::move(name), std::move(usage));
}

void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string name,
                          std::chrono::nanoseconds def, std::string usage) {
  *p = def;
  Var(std::make_shared<durationValue>(p), std::move(name), std::move(usage));
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

void FlagSet::AddFlag(const Flag& f) {
  if (formal_.contains(f.name)) {
    // Two definitions of one name are a programming error, found by the first run.
    out_(fmt::format("{} flag redefined: {}\n", name_, f.name));
    std::abort();
  }
  formal_.emplace(f.name, f);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

Result<void> FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Errorf("no such flag -{}", name);
  if (auto r = it->second.value->Set(value); !r) {
    return Errorf("invalid argument {} for {} flag: {}", Quote(value), Quote("--" + it->first),
                  r.error().Message());
  }
  return Ok();
}

void FlagSet::SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }

Error FlagSet::fail(std::string text) const {
  out_(text + "\n");
  writeUsage();
  return Error(std::move(text));
}

void FlagSet::writeUsage() const { out_(Usage()); }

Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  args_.clear();
  // Passed on by reference, so that parseLongArg can step past a value it takes. With an int64
  // flag n, "a --n 5 b" sets n to 5 and leaves a and b in args_.
  size_t next = 0;
  while (next < args.size()) {
    const std::string& s = args[next++];
    if (s.size() < 2 || s[0] != '-') {
      args_.push_back(s);  // positional, "-" included
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the options
        // The rest is copied unread, so in "-- --n" the --n is positional.
        args_.insert(args_.end(), args.begin() + static_cast<ptrdiff_t>(next), args.end());
        break;
      }
      if (auto r = parseLongArg(s, args, next); !r) return r;
    } else {
      if (auto r = parseShortArg(s); !r) return r;
    }
  }
  return Ok();
}

Result<void> FlagSet::parseLongArg(const std::string& arg, const std::vector<std::string>& args,
                                   size_t& next) {
  std::string_view name = std::string_view(arg).substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return fail("bad flag syntax: " + arg);
  }
  // Tells a missing value from an empty one: "--n=" sets an empty text and takes no further
  // argument, while "--n" takes the next one.
  std::optional<std::string_view> value;
  // Splits at the first equals sign, so "--n=a=b" gives n the value "a=b".
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  // The lookup comes first, so a registered flag named help wins over the built-in answer.
  if (!formal_.contains(name)) {
    if (name == "help") {
      writeUsage();
      return ErrHelp();
    }
    return fail(fmt::format("unknown flag: --{}", name));
  }
  if (!value) {
    // The next argument is the value, whatever it looks like.
    if (next >= args.size()) return fail("flag needs an argument: " + arg);
    // For example, "--n -- x" gives n the value "--", which then no longer ends the options, and x
    // is positional.
    value = args[next++];
  }
  if (auto r = Set(name, *value); !r) return fail(r.error().Message());
  return Ok();
}

Result<void> FlagSet::parseShortArg(const std::string& arg) {
  // No option has a one-letter form, so the first letter decides: h asks for help, anything
  // else is unknown.
  char c = arg[1];
  // One letter decides, so "-hx" also prints the usage and returns ErrHelp, while "-x5" fails as
  // unknown shorthand x in -x5.
  if (c == 'h') {
    writeUsage();
    return ErrHelp();
  }
  // The cast keeps a byte above 127 from turning negative where char is signed.
  return fail(fmt::format("unknown shorthand flag: {} in -{}",
                          QuoteRune(static_cast<unsigned char>(c)), arg.substr(1)));
}

std::string FlagSet::Usage() const {
  struct Line {
    std::string option;
    std::string help;
  };
  std::vector<Line> lines;
  // The longest option part must be known before the first line can be padded, hence two passes.
  // With "--name string" (19 characters with its indent) and "--n int" (13), the second gets 19 -
  // 13 + 3 = 9 spaces and the first gets 3.
  size_t width = 0;
  for (const auto& [name, f] : formal_) {
    Line line;
    line.option = "      --" + name;
    if (auto word = valueWord(*f.value); !word.empty()) line.option += " " + word;
    width = std::max(width, line.option.size());
    line.help = f.usage;
    if (!isZeroDefault(f)) {
      if (f.value->Type() == "string") {
        line.help += " (default " + Quote(f.def_value) + ")";
      } else {
        line.help += " (default " + f.def_value + ")";
      }
    }
    lines.push_back(std::move(line));
  }
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& line : lines) {
    // Help texts start three spaces after the longest option part.
    out += line.option;
    out.append(width - line.option.size() + 3, ' ');
    out += line.help;
    out += '\n';
  }
  return out;
}

}  // namespace support
