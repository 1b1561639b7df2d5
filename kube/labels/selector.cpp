/*
 * Builds, matches, prints and parses Kubernetes label selectors. Text goes through scan, which
 * cuts it into tokens, then through Parser, which turns comma-separated conditions into
 * Requirements, and ParseSelector adds these to a Selector that keeps them in key order. Parsed
 * conditions and label maps alike pass through NewRequirement, so the rules on keys, operators and
 * values sit in one place. Matching and printing work from the stored operator text, compared with
 * the selection constants. Failures travel back as support::Result errors, and no partly built
 * selector is returned.
 */
#include "kube/labels/selector.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "kube/labels/validation.h"
#include "support/quote.h"

namespace kube {

namespace {

// The operators NewRequirement accepts, in the order its rejection lists them.
const std::vector<std::string_view> kValidOperators = {
    selection::In,           selection::NotIn,       selection::Equals,
    selection::DoubleEquals, selection::NotEquals,   selection::Exists,
    selection::DoesNotExist, selection::GreaterThan, selection::LessThan};

// Decimal int64 with an optional sign, nothing else (the rule for gt/lt values and for the label
// values they are compared with).
std::optional<int64_t> parseDecimalInt64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The error code covers text without digits and values outside int64; the end check covers
  // trailing characters. For "1.5" the parse stops at the dot with v = 1, so the text is rejected.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Collects violations in errs instead of stopping at the first, in the order key, then operator
// and value count, then the values as label values. An empty key with in and no values gives two
// entries, the key's first.
support::Result<Requirement> NewRequirement(std::string_view key, std::string_view op,
                                            std::vector<std::string> values) {
  FieldErrorList errs;
  if (auto msgs = IsQualifiedName(key); !msgs.empty()) {
    std::string detail;
    for (size_t i = 0; i < msgs.size(); ++i) {
      if (i > 0) detail += "; ";
      detail += msgs[i];
    }
    errs.push_back(FieldInvalid("key", support::Quote(key), std::move(detail)));
  }

  if (op == selection::In || op == selection::NotIn) {
    if (values.empty()) {
      errs.push_back(FieldInvalid("values", GoStringList(values),
                                  "for 'in', 'notin' operators, values set can't be empty"));
    }
  } else if (op == selection::Equals || op == selection::DoubleEquals ||
             op == selection::NotEquals) {
    if (values.size() != 1) {
      errs.push_back(FieldInvalid("values", GoStringList(values),
                                  "exact-match compatibility requires one single value"));
    }
  } else if (op == selection::Exists || op == selection::DoesNotExist) {
    if (!values.empty()) {
      errs.push_back(FieldInvalid("values", GoStringList(values),
                                  "values set must be empty for exists and does not exist"));
    }
  } else if (op == selection::GreaterThan || op == selection::LessThan) {
    if (values.size() != 1) {
      errs.push_back(FieldInvalid("values", GoStringList(values),
                                  "for 'Gt', 'Lt' operators, exactly one value is required"));
    }
    // Runs even when the count is wrong, so two values of which one is no integer give both a
    // count error and an error for that value.
    for (size_t i = 0; i < values.size(); ++i) {
      if (!parseDecimalInt64(values[i])) {
        errs.push_back(FieldInvalid(fmt::format("values[{}]", i), support::Quote(values[i]),
                                    "for 'Gt', 'Lt' operators, the value must be an integer"));
      }
    }
  } else {
    errs.push_back(FieldNotSupported("operator", support::Quote(op), kValidOperators));
  }

  // Applies whatever the operator, on top of the checks above. A gt value must therefore pass
  // twice: "-3" is an integer but fails here, because a label value cannot start with a dash.
  for (size_t i = 0; i < values.size(); ++i) {
    if (auto msgs = IsValidLabelValue(values[i]); !msgs.empty()) {
      std::string detail;
      for (size_t j = 0; j < msgs.size(); ++j) {
        if (j > 0) detail += "; ";
        detail += msgs[j];
      }
      errs.push_back(FieldInvalid(fmt::format("values[{}][{}]", i, key), support::Quote(values[i]),
                                  std::move(detail)));
    }
  }

  if (auto err = ToAggregate(errs)) return *err;
  Requirement r;
  r.key_ = std::string(key);
  r.operator_ = std::string(op);
  r.values_ = std::move(values);
  return r;
}

// Looks the label up once and lets the operator decide what a missing label means: it fails in, =,
// ==, exists, gt and lt, and satisfies notin, != and !.
bool Requirement::Matches(const Labels& labels) const {
  auto it = labels.find(key_);
  bool has = it != labels.end();
  auto hasValue = [&](const std::string& v) {
    return std::find(values_.begin(), values_.end(), v) != values_.end();
  };
  if (operator_ == selection::In || operator_ == selection::Equals ||
      operator_ == selection::DoubleEquals) {
    return has && hasValue(it->second);
  }
  if (operator_ == selection::NotIn || operator_ == selection::NotEquals) {
    return !has || !hasValue(it->second);
  }
  if (operator_ == selection::Exists) return has;
  if (operator_ == selection::DoesNotExist) return !has;
  if (operator_ == selection::GreaterThan || operator_ == selection::LessThan) {
    if (!has || values_.size() != 1) return false;
    // Both sides are compared as numbers, so 9 is less than 10 although it sorts after it as text.
    // A label such as "x" that is not an integer matches neither gt nor lt.
    auto have = parseDecimalInt64(it->second);
    auto want = parseDecimalInt64(values_.front());
    if (!have || !want) return false;
    return operator_ == selection::GreaterThan ? *have > *want : *have < *want;
  }
  // A default-constructed Requirement has an empty operator, falls through to here and matches
  // nothing.
  return false;
}

// Writes the form ParseSelector reads, which is not always the operator as stored: exists becomes
// the bare key, ! goes in front of the key, and gt and lt become > and <.
std::string Requirement::String() const {
  std::string out;
  if (operator_ == selection::DoesNotExist) out += "!";
  out += key_;
  if (operator_ == selection::Exists || operator_ == selection::DoesNotExist) return out;
  bool set_form = operator_ == selection::In || operator_ == selection::NotIn;
  if (operator_ == selection::Equals) {
    out += "=";
  } else if (operator_ == selection::DoubleEquals) {
    out += "==";
  } else if (operator_ == selection::NotEquals) {
    out += "!=";
  } else if (operator_ == selection::In) {
    out += " in ";
  } else if (operator_ == selection::NotIn) {
    out += " notin ";
  } else if (operator_ == selection::GreaterThan) {
    out += ">";
  } else if (operator_ == selection::LessThan) {
    out += "<";
  }
  if (set_form) out += "(";
  if (values_.size() == 1) {
    out += values_.front();
  } else {
    // Sorted on output only: the requirement keeps the caller's order.
    std::vector<std::string> sorted = values_;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (i > 0) out += ",";
      out += sorted[i];
    }
  }
  if (set_form) out += ")";
  return out;
}

// upper_bound needs requirements_ to be in key order already, and inserting at the position it
// finds keeps that true for the next call.
Selector& Selector::Add(Requirement r) {
  // Insert after every requirement with a key not greater than r's: ordered by key, and stable
  // among equal keys.
  auto pos = std::upper_bound(
      requirements_.begin(), requirements_.end(), r,
      [](const Requirement& a, const Requirement& b) { return a.Key() < b.Key(); });
  requirements_.insert(pos, std::move(r));
  return *this;
}

// Stops at the first requirement that fails. std::all_of is true for an empty range, which is why
// an empty selector matches.
bool Selector::Matches(const Labels& labels) const {
  return std::all_of(requirements_.begin(), requirements_.end(),
                     [&](const Requirement& r) { return r.Matches(labels); });
}

std::string Selector::String() const {
  std::string out;
  for (size_t i = 0; i < requirements_.size(); ++i) {
    if (i > 0) out += ",";
    out += requirements_[i].String();
  }
  return out;
}

// The first requirement with this key settles the answer, and later ones on the same key are not
// consulted: "k,k=1" gives nullopt for k. An in with one value pins the label just as = does.
std::optional<std::string> Selector::RequiresExactMatch(std::string_view label) const {
  for (const auto& r : requirements_) {
    if (r.Key() != label) continue;
    const auto& op = r.Operator();
    if ((op == selection::Equals || op == selection::DoubleEquals || op == selection::In) &&
        r.Values().size() == 1) {
      return r.Values().front();
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// ---- Parsing -------------------------------------------------------------------------------

namespace {

// In and NotIn are operators after a key but plain words elsewhere, which the parser's Context
// sorts out. The words gt and lt scan as Identifier; the symbols > and < give GreaterThan and
// LessThan.
enum class Tok {
  Error,
  EndOfString,
  ClosedPar,
  Comma,
  DoesNotExist,
  DoubleEquals,
  Equals,
  GreaterThan,
  Identifier,
  In,
  LessThan,
  NotEquals,
  NotIn,
  OpenPar,
};

// literal is the text that error messages quote. It is empty for EndOfString, so running out of
// input reads as found ''.
struct Item {
  Tok tok;
  std::string literal;
};

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isSpecialSymbol(char c) {
  switch (c) {
    case '=':
    case '!':
    case '(':
    case ')':
    case ',':
    case '>':
    case '<': return true;
    default: return false;
  }
}

std::optional<Tok> symbolToken(std::string_view s) {
  if (s == "!") return Tok::DoesNotExist;
  if (s == "!=") return Tok::NotEquals;
  if (s == "(") return Tok::OpenPar;
  if (s == ")") return Tok::ClosedPar;
  if (s == ",") return Tok::Comma;
  if (s == "=") return Tok::Equals;
  if (s == "==") return Tok::DoubleEquals;
  if (s == ">") return Tok::GreaterThan;
  if (s == "<") return Tok::LessThan;
  return std::nullopt;
}

// Splits the text into tokens. A NUL byte ends the text, as the selector syntax has always had it.
std::vector<Item> scan(std::string_view s) {
  // The list ends with an EndOfString item on each way out. Parser counts on this: the list is
  // never empty, and reading past the end finds that item.
  std::vector<Item> items;
  size_t pos = 0;
  auto at = [&](size_t i) -> char { return i < s.size() ? s[i] : '\0'; };
  while (true) {
    while (isWhitespace(at(pos))) ++pos;
    char c = at(pos);
    if (c == '\0') {
      items.push_back({Tok::EndOfString, ""});
      return items;
    }
    if (isSpecialSymbol(c)) {
      // The longest run of symbols that still forms a token.
      std::string buffer;
      std::optional<Item> last;
      // Take "=!=": "=" is a token and is kept in last, "=!" is not, so the loop breaks with pos
      // still on the exclamation mark, and the next round reads "!=". last needs its own copy of
      // the text because buffer then holds one symbol too many.
      while (isSpecialSymbol(at(pos))) {
        buffer += at(pos);
        if (auto t = symbolToken(buffer)) {
          last = Item{*t, buffer};
          ++pos;
        } else if (last) {
          break;
        } else {
          ++pos;
        }
      }
      if (!last) {
        items.push_back({Tok::Error, fmt::format("error expected: keyword found '{}'", buffer)});
        items.push_back({Tok::EndOfString, ""});
        return items;
      }
      items.push_back(std::move(*last));
      continue;
    }
    size_t start = pos;
    while (at(pos) != '\0' && !isWhitespace(at(pos)) && !isSpecialSymbol(at(pos))) ++pos;
    std::string word(s.substr(start, pos - start));
    Tok t = word == "in" ? Tok::In : word == "notin" ? Tok::NotIn : Tok::Identifier;
    items.push_back({t, std::move(word)});
  }
}

// Tells lookahead whether in and notin are operators (KeyAndOperator) or ordinary identifiers
// (Values). This lets "in in (in)" parse with in as key, operator and value.
enum class Context { KeyAndOperator, Values };

class Parser {
 public:
  explicit Parser(std::string_view text) : items_(scan(text)) {}

  // Each round reads one requirement and the separator after it. Errors from inside a requirement
  // get the "unable to parse requirement" prefix, while those about separators do not.
  support::Result<std::vector<Requirement>> parse() {
    std::vector<Requirement> reqs;
    while (true) {
      Item next = lookahead(Context::Values);
      switch (next.tok) {
        case Tok::Identifier:
        case Tok::DoesNotExist: {
          auto r = parseRequirement();
          if (!r) return support::Errorf("unable to parse requirement: {}", r.error().Message());
          reqs.push_back(std::move(*r));
          Item after = consume(Context::Values);
          if (after.tok == Tok::EndOfString) return reqs;
          if (after.tok == Tok::Comma) {
            // A comma must lead to another requirement, so "x=a," is an error. The token is only
            // looked at here; the next round consumes it.
            Item t2 = lookahead(Context::Values);
            if (t2.tok != Tok::Identifier && t2.tok != Tok::DoesNotExist) {
              return support::Errorf("found '{}', expected: identifier after ','", t2.literal);
            }
            break;
          }
          return support::Errorf("found '{}', expected: ',' or 'end of string'", after.literal);
        }
        case Tok::EndOfString: return reqs;
        default:
          return support::Errorf("found '{}', expected: !, identifier, or 'end of string'",
                                 next.literal);
      }
    }
  }

 private:
  // Returns a copy, so turning In or NotIn into Identifier leaves items_ untouched and the same
  // token can still be read under the other context.
  Item lookahead(Context ctx) const {
    Item it = items_[std::min(pos_, items_.size() - 1)];
    if (ctx == Context::Values && (it.tok == Tok::In || it.tok == Tok::NotIn)) {
      it.tok = Tok::Identifier;
    }
    return it;
  }

  Item consume(Context ctx) {
    Item it = lookahead(ctx);
    if (pos_ < items_.size() - 1) ++pos_;
    return it;
  }

  // Reads one condition and leaves the separator after it for parse(). In "!x=1" the requirement
  // ends after x, and parse() then reports the = as unexpected.
  support::Result<Requirement> parseRequirement() {
    std::optional<std::string_view> op;
    Item t = consume(Context::Values);
    if (t.tok == Tok::DoesNotExist) {
      op = selection::DoesNotExist;
      t = consume(Context::Values);
    }
    if (t.tok != Tok::Identifier) {
      return support::Errorf("found '{}', expected: identifier", t.literal);
    }
    std::string key = t.literal;
    // Checked before the operator is read, so a bad key is reported even when the rest is
    // malformed too: "-x in a" names the key and not the missing parenthesis.
    if (auto msgs = IsQualifiedName(key); !msgs.empty()) {
      std::string detail;
      for (size_t i = 0; i < msgs.size(); ++i) {
        if (i > 0) detail += "; ";
        detail += msgs[i];
      }
      return support::Error(FieldInvalid("key", support::Quote(key), std::move(detail)).Error());
    }
    Item after = lookahead(Context::Values);
    if (!op && (after.tok == Tok::EndOfString || after.tok == Tok::Comma)) {
      op = selection::Exists;
    }
    if (op) return NewRequirement(key, *op, {});

    auto parsed_op = parseOperator();
    if (!parsed_op) return parsed_op.error();
    // The set sorts the values and drops repeats: "x in (b,a,a)" hands a and b to NewRequirement.
    std::set<std::string> values;
    support::Result<void> got;
    if (*parsed_op == selection::In || *parsed_op == selection::NotIn) {
      got = parseValues(values);
    } else if (*parsed_op != selection::DoesNotExist) {
      got = parseExactValue(values);
    }
    if (!got) return got.error();
    return NewRequirement(key, *parsed_op, std::vector<std::string>(values.begin(), values.end()));
  }

  support::Result<std::string_view> parseOperator() {
    Item t = consume(Context::KeyAndOperator);
    switch (t.tok) {
      case Tok::DoesNotExist: return selection::DoesNotExist;
      case Tok::Equals: return selection::Equals;
      case Tok::DoubleEquals: return selection::DoubleEquals;
      case Tok::GreaterThan: return selection::GreaterThan;
      case Tok::LessThan: return selection::LessThan;
      case Tok::In: return selection::In;
      case Tok::NotEquals: return selection::NotEquals;
      case Tok::NotIn: return selection::NotIn;
      default:
        return support::Errorf("found '{}', expected: in, notin, =, ==, !=, gt, lt", t.literal);
    }
  }

  support::Result<void> parseValues(std::set<std::string>& values) {
    Item t = consume(Context::Values);
    if (t.tok != Tok::OpenPar) return support::Errorf("found '{}' expected: '('", t.literal);
    Item next = lookahead(Context::Values);
    switch (next.tok) {
      case Tok::Identifier:
      case Tok::Comma: {
        if (auto r = parseIdentifiersList(values); !r) return r;
        Item close = consume(Context::Values);
        if (close.tok != Tok::ClosedPar) {
          return support::Errorf("found '{}', expected: ')'", close.literal);
        }
        return support::Ok();
      }
      case Tok::ClosedPar:
        // "()" stands for the one empty value.
        consume(Context::Values);
        values.insert("");
        return support::Ok();
      default: return support::Errorf("found '{}', expected: ',', ')' or identifier", next.literal);
    }
  }

  // Leaves the closing parenthesis for parseValues to consume; continue and break both lead to the
  // next round. For "(a,,b)", a is inserted, the first comma sees the second, consumes it and
  // inserts the empty value, then b is inserted and the list ends.
  support::Result<void> parseIdentifiersList(std::set<std::string>& values) {
    while (true) {
      Item t = consume(Context::Values);
      switch (t.tok) {
        case Tok::Identifier: {
          values.insert(t.literal);
          Item t2 = lookahead(Context::Values);
          if (t2.tok == Tok::Comma) continue;
          if (t2.tok == Tok::ClosedPar) return support::Ok();
          return support::Errorf("found '{}', expected: ',' or ')'", t2.literal);
        }
        case Tok::Comma: {
          // Commas with nothing between them stand for empty values: "(,a)", "(a,)", "(a,,b)".
          if (values.empty()) values.insert("");
          Item t2 = lookahead(Context::Values);
          if (t2.tok == Tok::ClosedPar) {
            values.insert("");
            return support::Ok();
          }
          if (t2.tok == Tok::Comma) {
            consume(Context::Values);
            values.insert("");
          }
          break;
        }
        default: return support::Errorf("found '{}', expected: ',', or identifier", t.literal);
      }
    }
  }

  support::Result<void> parseExactValue(std::set<std::string>& values) {
    Item next = lookahead(Context::Values);
    // A missing value means the empty one, as in "x=" or "x=,y=b", and the comma stays for
    // parse(). For > and < the empty value passes here and is then refused by NewRequirement as no
    // integer.
    if (next.tok == Tok::EndOfString || next.tok == Tok::Comma) {
      values.insert("");
      return support::Ok();
    }
    Item t = consume(Context::Values);
    if (t.tok == Tok::Identifier) {
      values.insert(t.literal);
      return support::Ok();
    }
    return support::Errorf("found '{}', expected: identifier", t.literal);
  }

  std::vector<Item> items_;
  size_t pos_ = 0;
};

}  // namespace

// The parser yields requirements in text order and Add puts them in key order, so "y==b, x=a"
// comes out with x first.
support::Result<Selector> ParseSelector(std::string_view text) {
  auto reqs = Parser(text).parse();
  if (!reqs) return reqs.error();
  Selector sel;
  for (auto& r : *reqs) sel.Add(std::move(r));
  return sel;
}

// Goes through the map in key order and stops at the first entry that breaks a rule. An empty map
// gives the empty selector, which matches everything.
support::Result<Selector> ValidatedSelectorFromSet(const Labels& labels) {
  Selector sel;
  for (const auto& [key, value] : labels) {
    auto r = NewRequirement(key, selection::Equals, {value});
    if (!r) return r.error();
    sel.Add(std::move(*r));
  }
  return sel;
}

}  // namespace kube
