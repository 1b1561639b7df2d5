// Errors as values: an Error carries its text and, optionally, a typed detail (for example the
// decoded API status of a failed request) that stays reachable through any number of wraps.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace support {

// Base of every typed detail an Error may carry. Layers above define their own (the API status
// of a Kubernetes answer, for one) and find them again with Error::As<D>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::shared_ptr<const ErrorDetail> detail)
      : message_(std::move(message)), detail_(std::move(detail)) {}

  // The whole text, wraps included: "outer: inner".
  const std::string& Message() const { return message_; }
  const char* what() const { return message_.c_str(); }

  // The innermost-first search for a detail of type D along the wrap chain.
  template <class D>
  const D* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (auto* d = dynamic_cast<const D*>(e->detail_.get())) return d;
    }
    return nullptr;
  }

  // True when this error or any error it wraps is `target` itself (same sentinel identity) or,
  // for errors without identity, has the same detail object.
  bool Is(const Error& target) const {
    if (!target.detail_) return false;
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->detail_ == target.detail_) return true;
    }
    return false;
  }

  const Error* Cause() const { return cause_.get(); }
  const std::shared_ptr<const ErrorDetail>& Detail() const { return detail_; }

  // A sentinel: an error whose identity is a detail object of its own, for Is() comparisons
  // (context cancellation, end of stream, ...).
  static Error Sentinel(std::string message) {
    return Error(std::move(message), std::make_shared<const ErrorDetail>());
  }

  friend Error Wrap(const Error& inner, std::string_view message);
  friend Error WrapWithText(const Error& inner, std::string text);

 private:
  std::string message_;
  std::shared_ptr<const ErrorDetail> detail_;
  std::shared_ptr<const Error> cause_;
};

// "message: inner", keeping the inner error (and its detail) reachable.
inline Error Wrap(const Error& inner, std::string_view message) {
  Error e(fmt::format("{}: {}", message, inner.Message()));
  e.cause_ = std::make_shared<const Error>(inner);
  return e;
}

// A new text of the caller's making that still wraps `inner` for classification.
inline Error WrapWithText(const Error& inner, std::string text) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(inner);
  return e;
}

// A new error from a fmt format.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Result<T> is std::expected<T, Error> that also takes an Error directly:
//   Result<int> f() { if (bad) return Error("bad"); return 42; }
// Results and errors are [[nodiscard]]: one dropped unread is a fault that compiled silently.
// Where dropping one is meant, a `(void)` cast and a comment say why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Error& e) : Base(std::unexpect, e) {}  // NOLINT: implicit by design
  Result(Error&& e) : Base(std::unexpect, std::move(e)) {}  // NOLINT
  Result(const Base& b) : Base(b) {}  // NOLINT
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT
};

template <>
class [[nodiscard]] Result<void> : public std::expected<void, Error> {
  using Base = std::expected<void, Error>;

 public:
  using Base::Base;
  Result() : Base() {}
  Result(const Error& e) : Base(std::unexpect, e) {}  // NOLINT
  Result(Error&& e) : Base(std::unexpect, std::move(e)) {}  // NOLINT
  Result(const Base& b) : Base(b) {}  // NOLINT
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT
};

// Success of a Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace support

template <>
struct fmt::formatter<support::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const support::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
