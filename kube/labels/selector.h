// Label requirements and selectors with the Kubernetes rules: what a requirement may hold, how a
// selector matches a label set, and the text form the API server reads in `labelSelector`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace kube {

// The operators of a requirement, in the words of the selector syntax.
namespace selection {
inline constexpr std::string_view DoesNotExist = "!";
inline constexpr std::string_view Equals = "=";
inline constexpr std::string_view DoubleEquals = "==";
inline constexpr std::string_view In = "in";
inline constexpr std::string_view NotEquals = "!=";
inline constexpr std::string_view NotIn = "notin";
inline constexpr std::string_view Exists = "exists";
inline constexpr std::string_view GreaterThan = "gt";
inline constexpr std::string_view LessThan = "lt";
}  // namespace selection

// A set of labels (an object's metadata.labels).
using Labels = std::map<std::string, std::string>;

// One condition on one label. Only NewRequirement makes one, so every Requirement obeys the
// label rules.
class Requirement {
 public:
  const std::string& Key() const { return key_; }
  const std::string& Operator() const { return operator_; }
  // The values in the order given (the text form sorts them; this does not).
  const std::vector<std::string>& Values() const { return values_; }

  bool Matches(const Labels& labels) const;

  // "key in (a,b)", "key notin (a)", "key=v", "key==v", "key!=v", "key", "!key", "key>3", "key<3";
  // the values of in/notin sorted and joined by commas.
  std::string String() const;

  bool operator==(const Requirement&) const = default;

 private:
  friend support::Result<Requirement> NewRequirement(std::string_view key, std::string_view op,
                                                     std::vector<std::string> values);
  std::string key_;
  std::string operator_;
  std::vector<std::string> values_;
};

// Builds a requirement, or fails with every violation of the label rules, e.g.
//   key: Invalid value: "": name part must be non-empty; name part must consist of ...
// Several violations read "[first, second]". The key must be a qualified name; in and notin need
// at least one value, =, == and != exactly one, exists and ! none, gt and lt one integer; every
// value must be a valid label value.
support::Result<Requirement> NewRequirement(std::string_view key, std::string_view op,
                                            std::vector<std::string> values);

// A conjunction of requirements, kept ordered by key (requirements with the same key keep the
// order in which they were added). The empty selector matches everything.
class Selector {
 public:
  Selector() = default;

  // Adds in place and returns this selector, so that additions chain.
  Selector& Add(Requirement r);

  bool Empty() const { return requirements_.empty(); }
  const std::vector<Requirement>& Requirements() const { return requirements_; }

  bool Matches(const Labels& labels) const;

  // The requirements' texts joined by commas: "app in (a,b),do-not-collect-logs notin (yes)".
  // Empty for the empty selector.
  std::string String() const;

  // The single value a matching object must carry for `label`, when the selector pins one.
  std::optional<std::string> RequiresExactMatch(std::string_view label) const;

  bool operator==(const Selector&) const = default;

 private:
  std::vector<Requirement> requirements_;
};

// The selector that matches every label set.
inline Selector Everything() { return Selector(); }

// Reads the selector syntax ("a=b,c in (d,e),!f,g"); the empty text is the empty selector. The
// values of each parsed requirement come out sorted and without repeats. Errors name what was
// found and what was expected ("found ')', expected: identifier"); a rule violation reads
// "unable to parse requirement: <violations>".
support::Result<Selector> ParseSelector(std::string_view text);

// The selector requiring key=value for every entry of `labels`, after checking every key and
// value against the label rules.
support::Result<Selector> ValidatedSelectorFromSet(const Labels& labels);

}  // namespace kube
