// Quantity: an amount in the Kubernetes quantity notation ("100m", "1Gi", "2e3", "1.5").
//
// The value is held exactly as a decimal: a 128-bit integer mantissa times a power of ten. That
// covers every value the notation yields once it has been brought to the API's own limits:
// anything finer than a nano-unit is rounded up (away from zero) to one, and a value written with
// more than 18 significant digits, or with a binary suffix, is capped at 2^63-1 in magnitude,
// while short mantissas keep any decimal exponent ("1e100" stays 1e100). The format (decimal SI,
// binary SI, decimal exponent) comes from the suffix it was written with and decides how String()
// prints it. Copies are independent values.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/error.h"

namespace kube {

class Quantity {
 public:
  enum class Format : uint8_t {
    DecimalSI,        // "1k", "100m", "5"
    BinarySI,         // "1Ki", "1Gi"
    DecimalExponent,  // "1e3", "2E-3"
  };

  // Zero, printed "0".
  Quantity() = default;
  // value (times 10^scale) in the given format.
  explicit Quantity(int64_t value, Format format = Format::DecimalSI)
      : Quantity(value, 0, format) {}
  Quantity(int64_t value, int32_t scale, Format format);

  // Thousandths: NewMilliQuantity(1500) is "1500m".
  static Quantity NewMilliQuantity(int64_t milli, Format format = Format::DecimalSI) {
    return Quantity(milli, -3, format);
  }

  // Fails with "quantities must match the regular expression
  // '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'", "unable to parse quantity's suffix" or
  // "unable to parse numeric part of quantity".
  static support::Result<Quantity> Parse(std::string_view text);

  // The canonical text: the value reduced to the largest suffix of its format that keeps it an
  // integer ("1500m", "1536Mi", "2e3", "0"). A binary quantity that is below 1024 in magnitude or
  // not a whole number prints as decimal SI.
  std::string String() const;

  bool IsZero() const { return mantissa_ == 0; }
  int Sign() const { return mantissa_ < 0 ? -1 : (mantissa_ > 0 ? 1 : 0); }
  Format GetFormat() const { return format_; }

  // The value in whole units, rounded up (away from zero), saturating at the int64 range.
  int64_t Value() const { return ScaledValue(0); }
  // The value in thousandths, rounded up (away from zero), saturating.
  int64_t MilliValue() const { return ScaledValue(-3); }
  // The value in units of 10^scale, rounded up (away from zero), saturating.
  int64_t ScaledValue(int32_t scale) const;
  double AsApproximateFloat64() const;

  // -1, 0 or 1 by value; the format does not take part.
  int Cmp(const Quantity& other) const;
  // Equal values are equal quantities whatever their formats ("1k" == "1000").
  bool operator==(const Quantity& other) const { return Cmp(other) == 0; }
  std::strong_ordering operator<=>(const Quantity& other) const { return Cmp(other) <=> 0; }

  void Neg() { mantissa_ = -mantissa_; }

  // A JSON string of String(). Decoding also takes a bare JSON number, as the API server does.
  void EncodeJson(std::string& out) const;
  support::Result<void> DecodeJson(const nlohmann::json& j);

 private:
  __extension__ using Int128 = __int128;
  void normalize();
  static Quantity fromParts(Int128 mantissa, int64_t scale, Format format);

  Int128 mantissa_ = 0;  // value = mantissa_ * 10^scale_; no trailing zeros unless zero
  int64_t scale_ = 0;
  Format format_ = Format::DecimalSI;
};

// Parses `text` or aborts: for constants in code and tests only.
Quantity MustParse(std::string_view text);

// Parses a quantity (Quantity::Parse).
inline support::Result<Quantity> ParseQuantity(std::string_view text) {
  return Quantity::Parse(text);
}

}  // namespace kube
