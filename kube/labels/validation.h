// Kubernetes name and label-value rules, and field errors printed the way the API machinery prints
// them. Label selectors, API status errors and every caller that reports a rejected value share
// these texts, because users and tests compare them with what kubectl and the API server say.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace kube {

// Go's %#v of a string list: []string{"a", "b"}.
std::string GoStringList(const std::vector<std::string>& values);

// Texts shared by the rules below.
std::string EmptyError();                     // "must be non-empty"
std::string MaxLenError(int length);          // "must be no more than N characters"
std::string RegexError(std::string_view message, std::string_view regex,
                       const std::vector<std::string_view>& examples);

// Each rule returns the list of its violations; an empty list means the value is valid.
std::vector<std::string> IsQualifiedName(std::string_view value);
std::vector<std::string> IsValidLabelValue(std::string_view value);
std::vector<std::string> IsDNS1123Subdomain(std::string_view value);
std::vector<std::string> IsDNS1123Label(std::string_view value);

// The kinds of field error, written as the API machinery names them in its messages.
enum class FieldErrorType {
  NotFound,      // "Not found"
  Required,      // "Required value"
  Duplicate,     // "Duplicate value"
  Invalid,       // "Invalid value"
  NotSupported,  // "Unsupported value"
  Forbidden,     // "Forbidden"
  TooLong,       // "Too long"
  TooMany,       // "Too many"
  Internal,      // "Internal error"
};

std::string_view FieldErrorTypeText(FieldErrorType type);
// The machine form used as the cause type of an Invalid status ("FieldValueInvalid", ...).
std::string_view FieldErrorCauseType(FieldErrorType type);

// One rejected field: "<field>: <type>[: <value>][: <detail>]". The bad value is kept already
// rendered in Go's notation (support::Quote for texts, GoStringList for lists) because that
// rendering is all any caller needs of it.
struct FieldError {
  FieldErrorType Type = FieldErrorType::Invalid;
  std::string Field;
  std::optional<std::string> BadValue;  // absent: the type alone is printed
  std::string Detail;

  std::string ErrorBody() const;
  std::string Error() const;
};

using FieldErrorList = std::vector<FieldError>;

FieldError FieldInvalid(std::string field, std::string rendered_value, std::string detail);
FieldError FieldNotSupported(std::string field, std::string rendered_value,
                             const std::vector<std::string_view>& valid_values);
FieldError FieldRequired(std::string field, std::string detail);

// The typed detail of an error made from field errors, so that callers (an Invalid API status,
// for one) can reach the individual errors again.
class FieldErrorsDetail : public support::ErrorDetail {
 public:
  explicit FieldErrorsDetail(FieldErrorList errors) : errors_(std::move(errors)) {}
  const FieldErrorList& Errors() const { return errors_; }

 private:
  FieldErrorList errors_;
};

// The aggregate text of a list: repeated messages dropped, one message as it stands, several as
// "[a, b]". Empty list: empty text.
std::string AggregateText(const FieldErrorList& errors);

// The list as one error (its text is AggregateText), or nothing for an empty list.
[[nodiscard]] std::optional<support::Error> ToAggregate(const FieldErrorList& errors);

}  // namespace kube
