/*
 * Parses, prints and matches field selectors. Parsing cuts the text at unescaped commas, sorts the
 * pieces, splits each at its first operator and unescapes the value; String joins the terms again
 * and escapes the values. Terms hold plain, unescaped values, so Matches compares them directly
 * with an object's fields.
 */
#include "kube/labels/fields.h"

#include <algorithm>

#include <fmt/format.h>

#include "support/json_text.h"

namespace kube {

bool FieldSelector::Matches(const FieldSet& fields) const {
  return std::all_of(terms_.begin(), terms_.end(), [&](const FieldTerm& t) {
    auto it = fields.find(t.Field);
    std::string_view have = it == fields.end() ? std::string_view() : std::string_view(it->second);
    // One comparison serves both operators. For "a!=x" on a set without "a", "" == "x" is false,
    // which equals Equal, so the term holds.
    return (have == t.Value) == t.Equal;
  });
}

std::string FieldSelector::String() const {
  std::string out;
  for (size_t i = 0; i < terms_.size(); ++i) {
    if (i > 0) out += ",";
    out += terms_[i].Field;
    out += terms_[i].Equal ? "=" : "!=";
    out += EscapeFieldValue(terms_[i].Value);
  }
  return out;
}

// The first equality term for the field wins. A "!=" term never counts, and "a=" gives an empty
// string, which differs from nullopt.
std::optional<std::string> FieldSelector::RequiresExactMatch(std::string_view field) const {
  for (const auto& t : terms_) {
    if (t.Equal && t.Field == field) return t.Value;
  }
  return std::nullopt;
}

std::string EscapeFieldValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // These are the characters with a meaning in the syntax, the same three that
    // UnescapeFieldValue accepts after a backslash.
    if (c == '\\' || c == ',' || c == '=') out += '\\';
    out += c;
  }
  return out;
}

support::Result<std::string> UnescapeFieldValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool in_slash = false;
  for (size_t i = 0; i < value.size();) {
    // Whole characters, so that an escaped multi-byte character is reported whole.
    size_t n = support::ValidUtf8Length(value.substr(i));
    // A length of 0 would stall the loop, so such a byte is taken alone.
    if (n == 0) n = 1;
    std::string_view ch = value.substr(i, n);
    i += n;
    if (in_slash) {
      if (ch == "\\" || ch == "," || ch == "=") {
        out += ch;
      } else {
        return support::Errorf("invalid field selector: invalid escape sequence: \\{}", ch);
      }
      in_slash = false;
      continue;
    }
    if (ch == "\\") {
      in_slash = true;
    } else if (ch == "," || ch == "=") {
      // The character is reported by its code point, as the selector syntax always has.
      return support::Errorf("invalid field selector: unescaped character in value: {}",
                             static_cast<int>(ch[0]));
    } else {
      out += ch;
    }
  }
  // A backslash at the very end has nothing to escape.
  if (in_slash) return support::Error("invalid field selector: invalid escape sequence: \\");
  return out;
}

namespace {

// Escaped commas do not split, and backslashes stay in the pieces for UnescapeFieldValue to
// resolve. The pieces are views into `text`, so it must outlive them.
std::vector<std::string_view> splitTerms(std::string_view text) {
  std::vector<std::string_view> terms;
  if (text.empty()) return terms;
  size_t start = 0;
  bool in_slash = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (in_slash) {
      in_slash = false;
    } else if (text[i] == '\\') {
      in_slash = true;
    } else if (text[i] == ',') {
      terms.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  terms.push_back(text.substr(start));
  return terms;
}

}  // namespace

support::Result<FieldSelector> ParseFieldSelector(std::string_view text) {
  auto parts = splitTerms(text);
  // Sorting the raw pieces makes the result independent of input order. It also means that of
  // several bad terms, the first in sorted order is reported.
  std::sort(parts.begin(), parts.end());
  std::vector<FieldTerm> terms;
  for (auto part : parts) {
    // Stray commas leave empty pieces, so "a=," is just "a=".
    if (part.empty()) continue;
    // The first operator from the left, "!=" and "==" before "=" at the same place.
    size_t op_at = std::string_view::npos;
    size_t op_len = 0;
    bool equal = true;
    for (size_t i = 0; i < part.size(); ++i) {
      std::string_view rest = part.substr(i);
      if (rest.starts_with("!=")) {
        op_at = i, op_len = 2, equal = false;
      } else if (rest.starts_with("==")) {
        op_at = i, op_len = 2;
      } else if (rest.starts_with("=")) {
        op_at = i, op_len = 1;
      } else {
        continue;
      }
      break;
    }
    if (op_at == std::string_view::npos) {
      return support::Errorf("invalid selector: '{}'; can't understand '{}'", text, part);
    }
    // Later operators stay in the value: "a=b=c" gives "b=c", which is rejected for its bare "=".
    auto value = UnescapeFieldValue(part.substr(op_at + op_len));
    if (!value) return value.error();
    terms.push_back(FieldTerm{std::string(part.substr(0, op_at)), equal, std::move(*value)});
  }
  return FieldSelector(std::move(terms));
}

}  // namespace kube
