// Field selectors ("status.phase=Running,metadata.name!=x"): the condition on an object's fields
// that list and watch requests carry in `fieldSelector`, and its matching against flat field sets.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace kube {

// An object's selectable fields, flattened: {"metadata.name": "x", "status.phase": "Running"}.
using FieldSet = std::map<std::string, std::string>;

// One condition: the field equals, or differs from, the value.
struct FieldTerm {
  std::string Field;
  bool Equal = true;
  std::string Value;

  bool operator==(const FieldTerm&) const = default;
};

// A conjunction of terms; the empty selector matches everything. A missing field reads as the
// empty text, so "a=" matches a set without "a" and "a!=x" does too.
class FieldSelector {
 public:
  FieldSelector() = default;
  explicit FieldSelector(std::vector<FieldTerm> terms) : terms_(std::move(terms)) {}

  static FieldSelector OneTermEqual(std::string field, std::string value) {
    return FieldSelector({FieldTerm{std::move(field), true, std::move(value)}});
  }
  static FieldSelector OneTermNotEqual(std::string field, std::string value) {
    return FieldSelector({FieldTerm{std::move(field), false, std::move(value)}});
  }

  bool Empty() const { return terms_.empty(); }
  const std::vector<FieldTerm>& Terms() const { return terms_; }

  bool Matches(const FieldSet& fields) const;

  // Terms joined by commas, each "field=value" or "field!=value" with \ , = in values escaped.
  std::string String() const;

  // The value `field` must equal, when a term pins it.
  std::optional<std::string> RequiresExactMatch(std::string_view field) const;

  bool operator==(const FieldSelector&) const = default;

 private:
  std::vector<FieldTerm> terms_;
};

// Reads "f1=v1,f2!=v2,f3==v3"; terms come out ordered by their text. Values may escape \ , and =
// with a backslash. Errors: "invalid selector: '<text>'; can't understand '<term>'",
// "invalid field selector: invalid escape sequence: \x",
// "invalid field selector: unescaped character in value: <code point>".
support::Result<FieldSelector> ParseFieldSelector(std::string_view text);

std::string EscapeFieldValue(std::string_view value);
support::Result<std::string> UnescapeFieldValue(std::string_view value);

}  // namespace kube
