/*
 * Checks names and label values against the Kubernetes rules and turns each violation into message
 * text. A rule function tests length and shape separately, asks a hand-written matcher about the
 * shape, and builds its messages from the shared text helpers; the qualified-name rule passes its
 * prefix on to the subdomain rule. The second half renders rejected fields: a FieldError becomes
 * one line of text, a list of them becomes one aggregate text, and that text becomes a
 * support::Error that also carries the list. The functions keep no state, and an empty result
 * means that nothing was violated.
 */
#include "kube/labels/validation.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "support/quote.h"

namespace kube {

namespace {

// The patterns here are only printed in messages. The matchers below apply the same rules by hand,
// so a pattern and its matcher have to change together.
constexpr std::string_view kQualifiedNameFmt = "([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]";
constexpr std::string_view kQualifiedNameErrMsg =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
    "alphanumeric character";
constexpr int kQualifiedNameMaxLength = 63;

// The outer optional group admits the empty string. IsValidLabelValue gets the same effect by
// skipping the matcher for an empty value.
constexpr std::string_view kLabelValueFmt = "(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?";
constexpr std::string_view kLabelValueErrMsg =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or "
    "'.', and must start and end with an alphanumeric character";
constexpr int kLabelValueMaxLength = 63;

constexpr std::string_view kDns1123LabelFmt = "[a-z0-9]([-a-z0-9]*[a-z0-9])?";
constexpr std::string_view kDns1123LabelErrMsg =
    "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and "
    "must start and end with an alphanumeric character";
constexpr int kDns1123LabelMaxLength = 63;

constexpr std::string_view kDns1123SubdomainFmt =
    "[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*";
constexpr std::string_view kDns1123SubdomainErrMsg =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
    "'.', and must start and end with an alphanumeric character";
constexpr int kDns1123SubdomainMaxLength = 253;

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9], the whole text.
bool matchesQualifiedNamePart(std::string_view s) {
  // The empty test must come first, because front() and back() are undefined on an empty view. A
  // one-character text is its own first and last character, so "a" passes while "-a" and "a-"
  // fail.
  if (s.empty() || !isAlnum(s.front()) || !isAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return isAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

// [a-z0-9]([-a-z0-9]*[a-z0-9])?, the whole text.
bool matchesDns1123Label(std::string_view s) {
  // Stricter than the qualified-name matcher: upper case, '_' and '.' are refused. Length is not
  // tested here but by the callers.
  if (s.empty() || !isLowerAlnum(s.front()) || !isLowerAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isLowerAlnum(c) || c == '-'; });
}

// Tests the text one dot-separated piece at a time, each as a label. An empty piece fails, so
// "a..b", ".a" and "a." are all refused, and so is the empty text. Pieces have no length limit of
// their own; only the total is limited, in IsDNS1123Subdomain.
bool matchesDns1123Subdomain(std::string_view s) {
  while (true) {
    size_t dot = s.find('.');
    // When no dot is left, dot is npos and substr takes the whole rest, so the last piece is
    // tested before the loop ends.
    if (!matchesDns1123Label(s.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

// An empty list gives "[]string{}".
std::string GoStringList(const std::vector<std::string>& values) {
  std::string out = "[]string{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    support::AppendQuoted(out, values[i]);
  }
  out += "}";
  return out;
}

std::string EmptyError() { return "must be non-empty"; }

std::string MaxLenError(int length) {
  return fmt::format("must be no more than {} characters", length);
}

// Each example brings its own trailing comma and blank, so {"a", "b"} gives " (e.g. 'a',  or 'b',
// regex used for validation is '...')". Without examples the parenthesis opens directly with the
// regex.
std::string RegexError(std::string_view message, std::string_view regex,
                       const std::vector<std::string_view>& examples) {
  std::string out(message);
  if (examples.empty()) {
    out += fmt::format(" (regex used for validation is '{}')", regex);
    return out;
  }
  // The doubled blanks ("'MyName',  or 'my.name'") are how the API machinery has always written
  // this list; users match on the text, so it is kept.
  out += " (e.g. ";
  for (size_t i = 0; i < examples.size(); ++i) {
    if (i > 0) out += " or ";
    out += fmt::format("'{}', ", examples[i]);
  }
  out += fmt::format("regex used for validation is '{}')", regex);
  return out;
}

// Splits at a single optional '/', checks the prefix as a DNS subdomain and the rest as the name,
// and collects the violations of both parts. Messages say "prefix part" or "name part" so that the
// reader can tell which half failed.
std::vector<std::string> IsQualifiedName(std::string_view value) {
  std::vector<std::string> errs;
  std::string_view name;
  size_t slash = value.find('/');
  if (slash == std::string_view::npos) {
    name = value;
  } else if (value.find('/', slash + 1) == std::string_view::npos) {
    std::string_view prefix = value.substr(0, slash);
    name = value.substr(slash + 1);
    // "/name" has a slash but nothing before it. That gets the short "must be non-empty" text
    // instead of the subdomain rule's regex message.
    if (prefix.empty()) {
      errs.push_back("prefix part " + EmptyError());
    } else {
      for (auto& msg : IsDNS1123Subdomain(prefix)) errs.push_back("prefix part " + msg);
    }
  } else {
    // With two or more slashes it is unclear where the prefix ends, so one message describes the
    // whole form and neither part is checked.
    errs.push_back(
        "a qualified name " +
        RegexError(kQualifiedNameErrMsg, kQualifiedNameFmt, {"MyName", "my.name", "123-abc"}) +
        " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')");
    return errs;
  }
  if (name.empty()) {
    errs.push_back("name part " + EmptyError());
  } else if (name.size() > static_cast<size_t>(kQualifiedNameMaxLength)) {
    errs.push_back("name part " + MaxLenError(kQualifiedNameMaxLength));
  }
  // Not an else branch: an overlong name with a bad character reports both faults, and an empty
  // name, as in "example.com/", gets the regex message after "must be non-empty".
  if (!matchesQualifiedNamePart(name)) {
    errs.push_back("name part " + RegexError(kQualifiedNameErrMsg, kQualifiedNameFmt,
                                             {"MyName", "my.name", "123-abc"}));
  }
  return errs;
}

std::vector<std::string> IsValidLabelValue(std::string_view value) {
  std::vector<std::string> errs;
  // size() counts bytes, so a non-ASCII character uses up more than one of the 63.
  if (value.size() > static_cast<size_t>(kLabelValueMaxLength)) {
    errs.push_back(MaxLenError(kLabelValueMaxLength));
  }
  if (!value.empty() && !matchesQualifiedNamePart(value)) {
    errs.push_back(RegexError(kLabelValueErrMsg, kLabelValueFmt, {"MyValue", "my_value", "12345"}));
  }
  return errs;
}

std::vector<std::string> IsDNS1123Subdomain(std::string_view value) {
  std::vector<std::string> errs;
  // Length and shape are independent tests, so one value can yield two messages, the length one
  // first.
  if (value.size() > static_cast<size_t>(kDns1123SubdomainMaxLength)) {
    errs.push_back(MaxLenError(kDns1123SubdomainMaxLength));
  }
  if (!matchesDns1123Subdomain(value)) {
    errs.push_back(RegexError(kDns1123SubdomainErrMsg, kDns1123SubdomainFmt, {"example.com"}));
  }
  return errs;
}

std::vector<std::string> IsDNS1123Label(std::string_view value) {
  std::vector<std::string> errs;
  if (value.size() > static_cast<size_t>(kDns1123LabelMaxLength)) {
    errs.push_back(MaxLenError(kDns1123LabelMaxLength));
  }
  if (!matchesDns1123Label(value)) {
    errs.push_back(RegexError(kDns1123LabelErrMsg, kDns1123LabelFmt, {"my-name", "123-abc"}));
  }
  return errs;
}

std::string_view FieldErrorTypeText(FieldErrorType type) {
  switch (type) {
    case FieldErrorType::NotFound: return "Not found";
    case FieldErrorType::Required: return "Required value";
    case FieldErrorType::Duplicate: return "Duplicate value";
    case FieldErrorType::Invalid: return "Invalid value";
    case FieldErrorType::NotSupported: return "Unsupported value";
    case FieldErrorType::Forbidden: return "Forbidden";
    case FieldErrorType::TooLong: return "Too long";
    case FieldErrorType::TooMany: return "Too many";
    case FieldErrorType::Internal: return "Internal error";
  }
  // Reached only for a value outside the enumerators. The switch has no default, which lets
  // compilers warn when a new enumerator is not handled.
  return "Invalid value";
}

std::string_view FieldErrorCauseType(FieldErrorType type) {
  switch (type) {
    case FieldErrorType::NotFound: return "FieldValueNotFound";
    case FieldErrorType::Required: return "FieldValueRequired";
    case FieldErrorType::Duplicate: return "FieldValueDuplicate";
    case FieldErrorType::Invalid: return "FieldValueInvalid";
    case FieldErrorType::NotSupported: return "FieldValueNotSupported";
    case FieldErrorType::Forbidden: return "FieldValueForbidden";
    case FieldErrorType::TooLong: return "FieldValueTooLong";
    case FieldErrorType::TooMany: return "FieldValueTooMany";
    // The one cause without the "FieldValue" prefix.
    case FieldErrorType::Internal: return "InternalError";
  }
  return "FieldValueInvalid";
}

std::string FieldError::ErrorBody() const {
  std::string out(FieldErrorTypeText(Type));
  // Four types leave the value out even when BadValue is set. The has_value() test also guards the
  // dereference below.
  bool shows_value = BadValue.has_value() && Type != FieldErrorType::Required &&
                     Type != FieldErrorType::Forbidden && Type != FieldErrorType::TooLong &&
                     Type != FieldErrorType::Internal;
  if (shows_value) {
    out += ": ";
    out += *BadValue;
  }
  if (!Detail.empty()) {
    out += ": ";
    out += Detail;
  }
  return out;
}

std::string FieldError::Error() const { return Field + ": " + ErrorBody(); }

// rendered_value is printed as it stands, so a text must already be quoted by the caller.
FieldError FieldInvalid(std::string field, std::string rendered_value, std::string detail) {
  return FieldError{FieldErrorType::Invalid, std::move(field), std::move(rendered_value),
                    std::move(detail)};
}

FieldError FieldNotSupported(std::string field, std::string rendered_value,
                             const std::vector<std::string_view>& valid_values) {
  std::string detail;
  // With no valid values the detail stays empty, and ErrorBody then leaves out the detail part
  // altogether.
  if (!valid_values.empty()) {
    detail = "supported values: ";
    for (size_t i = 0; i < valid_values.size(); ++i) {
      if (i > 0) detail += ", ";
      support::AppendQuoted(detail, valid_values[i]);
    }
  }
  return FieldError{FieldErrorType::NotSupported, std::move(field), std::move(rendered_value),
                    std::move(detail)};
}

FieldError FieldRequired(std::string field, std::string detail) {
  return FieldError{FieldErrorType::Required, std::move(field), std::nullopt, std::move(detail)};
}

// Messages are compared by their full text, field included. The set detects repeats while the
// vector keeps first-seen order: x, y, x gives "[x, y]", and x, x gives plain "x".
std::string AggregateText(const FieldErrorList& errors) {
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const auto& e : errors) {
    std::string msg = e.Error();
    // insert copies msg into the set, so it can still be moved into the vector afterwards.
    if (seen.insert(msg).second) unique.push_back(std::move(msg));
  }
  if (unique.size() == 1) return unique.front();
  std::string out;
  for (size_t i = 0; i < unique.size(); ++i) {
    if (i > 0) out += ", ";
    out += unique[i];
  }
  return unique.empty() ? out : "[" + out + "]";
}

std::optional<support::Error> ToAggregate(const FieldErrorList& errors) {
  if (errors.empty()) return std::nullopt;
  // The detail holds its own copy of the full list, including entries whose repeated text
  // AggregateText dropped.
  return support::Error(AggregateText(errors), std::make_shared<const FieldErrorsDetail>(errors));
}

}  // namespace kube
