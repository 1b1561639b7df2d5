// The record codec: every record of the program declares its JSON form once, as a table of
// fields, and the generic code here encodes and decodes it with the Kubernetes conventions.
//
//   struct DeploymentStrategy {
//     std::string Type;
//     int64_t ProcessingTimeout = 0;
//     static constexpr auto json = kube::fields(
//         kube::field("type", &DeploymentStrategy::Type),
//         kube::field("processingTimeout", &DeploymentStrategy::ProcessingTimeout,
//         kube::omitEmpty));
//   };
//
// Encoding writes the text directly, in the form Go's encoding/json writes it (keys in table
// order, compact, no trailing line feed). Decoding works on a parsed nlohmann::json document.
//
// Member types:
//   bool, integers of every width, double/float, std::string;
//   enums (written as their underlying integer, any value of that width accepted);
//   records with their own `json` table (always written, even with omitEmpty, like Go structs);
//   std::vector<T> (omitEmpty drops an empty one; without it an empty vector is written `[]`);
//   std::optional<std::vector<T>> / std::optional<std::map<std::string, T>>: absent and empty
//     differ (absent without omitEmpty -> null, absent or empty with omitEmpty -> left out);
//   std::map<std::string, T> (keys in byte order);
//   std::optional<T> for any other T, a Go pointer (absent -> null, or left out with omitEmpty);
//   custom types with `void EncodeJson(std::string& out) const` and
//     `support::Result<void> DecodeJson(const nlohmann::json& j)`, optionally
//     `bool IsEmptyJson() const` (consulted for omitEmpty; without it the value is never empty).
//
// Decoding rules: keys match case-sensitively; unknown keys are ignored; a missing key leaves the
// member untouched; JSON null resets the member to its zero value (T{}; absent for optionals) and
// does not reach a custom DecodeJson; a value of the wrong JSON type, an integer out of its
// member's range or a number with a fraction or exponent for an integer member fails the whole
// decode with an error naming the key path ("json: cannot unmarshal string into field
// status.state of type int32"). Lists and maps are replaced, not merged. Duplicate keys: the last
// one wins.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/error.h"
#include "support/json_text.h"

namespace kube {

// ---------------------------------------------------------------------------------------------
// Field tables

struct OmitEmptyTag {};
inline constexpr OmitEmptyTag omitEmpty{};

namespace codec_detail {
// Keys are written without escaping, so a table may only hold keys that need none; checked when
// the table is built at compile time.
constexpr bool plainKey(std::string_view key) {
  for (char c : key) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return false;
    }
  }
  return true;
}
}  // namespace codec_detail

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  bool omit_empty;
};

template <class C, class M>
struct Inlined {
  M C::*member;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
  if (!codec_detail::plainKey(key)) throw "JSON keys of a field table must not need escaping";
  return {key, member, false};
}

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, OmitEmptyTag) {
  if (!codec_detail::plainKey(key)) throw "JSON keys of a field table must not need escaping";
  return {key, member, true};
}

// The member's own table's keys stand at this level (Go's embedded struct, as TypeMeta).
template <class C, class M>
constexpr Inlined<C, M> inlined(M C::*member) {
  return {member};
}

template <class... Fs>
struct Fields {
  std::tuple<Fs...> list;
};

template <class... Fs>
constexpr Fields<Fs...> fields(Fs... fs) {
  return Fields<Fs...>{std::tuple<Fs...>(fs...)};
}

// ---------------------------------------------------------------------------------------------
// Type classification

template <class T>
concept JsonRecord = requires { T::json.list; };

template <class T>
concept CustomJson = requires(const T& c, T& m, std::string& out, const nlohmann::json& j) {
  c.EncodeJson(out);
  { m.DecodeJson(j) } -> std::same_as<support::Result<void>>;
};

template <class T>
concept HasIsEmptyJson = requires(const T& c) {
  { c.IsEmptyJson() } -> std::convertible_to<bool>;
};

namespace codec_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class Cmp, class A>
struct IsStringMap<std::map<std::string, T, Cmp, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// ---------------------------------------------------------------------------------------------
// Decoding failures. The path is collected while unwinding, innermost segment first, so the
// successful path costs nothing but a null pointer check.

struct DecodeFailure {
  std::vector<std::string> path;  // innermost first; "[3]" for array indexes
  std::string found;              // "string", "number 70000", ...
  std::string_view expected;      // "int32", "object", ...
  std::optional<support::Error> inner;  // a custom type's own error
};
using Failure = std::unique_ptr<DecodeFailure>;

enum class JsonType : uint8_t {
  kNull,
  kObject,
  kArray,
  kString,
  kBool,
  kInt,
  kUint,
  kFloat,
  kOther
};

// Out-of-line access to the document, so that record headers need only json_fwd.hpp.
JsonType TypeOf(const nlohmann::json& j) noexcept;
const nlohmann::json* Find(const nlohmann::json& object, std::string_view key) noexcept;
size_t ArraySize(const nlohmann::json& array) noexcept;
const nlohmann::json& ArrayAt(const nlohmann::json& array, size_t i) noexcept;
const std::string& GetString(const nlohmann::json& j) noexcept;
bool GetBool(const nlohmann::json& j) noexcept;
int64_t GetInt(const nlohmann::json& j) noexcept;
uint64_t GetUint(const nlohmann::json& j) noexcept;
double GetFloat(const nlohmann::json& j) noexcept;

using MemberFn = Failure (*)(void* ctx, const std::string& key, const nlohmann::json& value);
Failure ForEachMember(const nlohmann::json& object, void* ctx, MemberFn fn);

Failure Mismatch(const nlohmann::json& j, std::string_view expected);
Failure OutOfRange(const nlohmann::json& j, std::string_view expected);
Failure Custom(support::Error inner);
support::Error ToError(const DecodeFailure& f);

using DecodeFn = Failure (*)(void* ctx, const nlohmann::json& j);
// Parses `text` (with a nesting limit) and runs `fn` on the document.
support::Result<void> ParseAndDecode(std::string_view text, void* ctx, DecodeFn fn);

template <class T>
constexpr std::string_view TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_enum_v<U>) {
    return TypeName<std::underlying_type_t<U>>();
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (kIsInteger<U>) {
    constexpr bool s = std::is_signed_v<U>;
    switch (sizeof(U)) {
      case 1: return s ? "int8" : "uint8";
      case 2: return s ? "int16" : "uint16";
      case 4: return s ? "int32" : "uint32";
      default: return s ? "int64" : "uint64";
    }
  } else if constexpr (std::is_same_v<U, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<U, std::string>) {
    return "string";
  } else if constexpr (IsVector<U>::value) {
    return "array";
  } else {
    return "object";
  }
}

// ---------------------------------------------------------------------------------------------
// Encoding

template <class T>
void encodeValue(std::string& out, const T& v);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (CustomJson<T>) {
    if constexpr (HasIsEmptyJson<T>) {
      return v.IsEmptyJson();
    } else {
      return false;
    }
  } else if constexpr (JsonRecord<T>) {
    return false;  // structs are never empty, as in Go
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value ||
                       IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    using V = typename T::value_type;
    if constexpr (IsVector<V>::value || IsStringMap<V>::value) {
      return !v.has_value() || v->empty();  // a Go slice or map: nil and empty alike
    } else {
      return !v.has_value();  // a Go pointer
    }
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

template <class C>
void encodeMembers(std::string& out, const C& c, bool& first);

template <class C, class M>
void encodeField(std::string& out, const C& c, const Field<C, M>& f, bool& first) {
  const M& v = c.*(f.member);
  if (f.omit_empty && isEmpty(v)) return;
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(f.key);
  out.append("\":");
  encodeValue(out, v);
}

template <class C, class M>
void encodeField(std::string& out, const C& c, const Inlined<C, M>& f, bool& first) {
  static_assert(JsonRecord<M>, "only records with a field table can be inlined");
  encodeMembers(out, c.*(f.member), first);
}

template <class C>
void encodeMembers(std::string& out, const C& c, bool& first) {
  std::apply([&](const auto&... f) { (encodeField(out, c, f, first), ...); }, C::json.list);
}

template <class T>
void encodeValue(std::string& out, const T& v) {
  if constexpr (CustomJson<T>) {
    v.EncodeJson(out);
  } else if constexpr (JsonRecord<T>) {
    out.push_back('{');
    bool first = true;
    encodeMembers(out, v, first);
    out.push_back('}');
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_enum_v<T>) {
    encodeValue(out, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (kIsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      support::AppendJsonInt(out, static_cast<int64_t>(v));
    } else {
      support::AppendJsonUint(out, static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    support::AppendJsonDouble(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    support::AppendJsonString(out, v);
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      encodeValue(out, static_cast<const typename T::value_type&>(e));
    }
    out.push_back(']');
  } else if constexpr (IsStringMap<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      support::AppendJsonString(out, k);
      out.push_back(':');
      encodeValue(out, e);
    }
    out.push_back('}');
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) {
      encodeValue(out, *v);
    } else {
      out.append("null");
    }
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// ---------------------------------------------------------------------------------------------
// Decoding

template <class T>
Failure decodeValue(const nlohmann::json& j, T& out);

template <class C>
Failure decodeMembers(const nlohmann::json& j, C& c);

template <class C, class M>
Failure decodeField(const nlohmann::json& j, C& c, const Field<C, M>& f) {
  const nlohmann::json* v = Find(j, f.key);
  if (v == nullptr) return nullptr;
  Failure failure = decodeValue(*v, c.*(f.member));
  if (failure) failure->path.emplace_back(f.key);
  return failure;
}

template <class C, class M>
Failure decodeField(const nlohmann::json& j, C& c, const Inlined<C, M>& f) {
  static_assert(JsonRecord<M>, "only records with a field table can be inlined");
  return decodeMembers(j, c.*(f.member));
}

template <class C>
Failure decodeMembers(const nlohmann::json& j, C& c) {
  Failure failure;
  std::apply(
      [&](const auto&... f) { (void)(((failure = decodeField(j, c, f)) == nullptr) && ...); },
      C::json.list);
  return failure;
}

template <class I>
Failure decodeInteger(const nlohmann::json& j, JsonType type, I& out) {
  if (type == JsonType::kInt) {
    int64_t v = GetInt(j);
    if (!std::in_range<I>(v)) return OutOfRange(j, TypeName<I>());
    out = static_cast<I>(v);
    return nullptr;
  }
  if (type == JsonType::kUint) {
    uint64_t v = GetUint(j);
    if (!std::in_range<I>(v)) return OutOfRange(j, TypeName<I>());
    out = static_cast<I>(v);
    return nullptr;
  }
  if (type == JsonType::kFloat) return OutOfRange(j, TypeName<I>());
  return Mismatch(j, TypeName<I>());
}

template <class T>
Failure decodeValue(const nlohmann::json& j, T& out) {
  const JsonType type = TypeOf(j);
  if (type == JsonType::kNull) {
    out = T{};
    return nullptr;
  }
  if constexpr (CustomJson<T>) {
    if (auto r = out.DecodeJson(j); !r) return Custom(std::move(r.error()));
    return nullptr;
  } else if constexpr (JsonRecord<T>) {
    if (type != JsonType::kObject) return Mismatch(j, "object");
    return decodeMembers(j, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (type != JsonType::kBool) return Mismatch(j, "bool");
    out = GetBool(j);
    return nullptr;
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> u{};
    if (Failure f = decodeInteger(j, type, u)) return f;
    out = static_cast<T>(u);
    return nullptr;
  } else if constexpr (kIsInteger<T>) {
    return decodeInteger(j, type, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    switch (type) {
      case JsonType::kInt: out = static_cast<T>(GetInt(j)); return nullptr;
      case JsonType::kUint: out = static_cast<T>(GetUint(j)); return nullptr;
      case JsonType::kFloat: out = static_cast<T>(GetFloat(j)); return nullptr;
      default: return Mismatch(j, TypeName<T>());
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (type != JsonType::kString) return Mismatch(j, "string");
    out = GetString(j);
    return nullptr;
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    if (type != JsonType::kArray) return Mismatch(j, "array");
    const size_t n = ArraySize(j);
    out.clear();
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      Failure f;
      if constexpr (std::is_same_v<E, bool>) {
        bool b = false;
        f = decodeValue(ArrayAt(j, i), b);
        out.push_back(b);
      } else {
        f = decodeValue(ArrayAt(j, i), out.emplace_back());
      }
      if (f) {
        f->path.push_back("[" + std::to_string(i) + "]");
        return f;
      }
    }
    return nullptr;
  } else if constexpr (IsStringMap<T>::value) {
    if (type != JsonType::kObject) return Mismatch(j, "object");
    out.clear();
    return ForEachMember(
        j, &out, [](void* ctx, const std::string& key, const nlohmann::json& value) -> Failure {
          auto& m = *static_cast<T*>(ctx);
          Failure f = decodeValue(value, m.try_emplace(key).first->second);
          if (f) f->path.push_back("[" + key + "]");
          return f;
        });
  } else if constexpr (IsOptional<T>::value) {
    if (!out.has_value()) out.emplace();
    return decodeValue(j, *out);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

}  // namespace codec_detail

// ---------------------------------------------------------------------------------------------
// Entry points

// Appends the compact JSON form of `v` to `out`.
template <class T>
void EncodeTo(std::string& out, const T& v) {
  codec_detail::encodeValue(out, v);
}

// The compact JSON form of `v`, without a trailing line feed.
template <class T>
std::string Encode(const T& v) {
  std::string out;
  codec_detail::encodeValue(out, v);
  return out;
}

// Decodes a parsed document into `out`, which keeps what the document does not mention.
template <class T>
support::Result<void> FromJson(const nlohmann::json& j, T& out) {
  if (codec_detail::Failure f = codec_detail::decodeValue(j, out)) return codec_detail::ToError(*f);
  return support::Ok();
}

// Parses `json_text` and decodes it into `out`.
template <class T>
support::Result<void> DecodeInto(std::string_view json_text, T& out) {
  return codec_detail::ParseAndDecode(
      json_text, &out, [](void* ctx, const nlohmann::json& j) -> codec_detail::Failure {
        return codec_detail::decodeValue(j, *static_cast<T*>(ctx));
      });
}

// Parses `json_text` into a new value that starts from T{}.
template <class T>
support::Result<T> Decode(std::string_view json_text) {
  T out{};
  if (auto r = DecodeInto(json_text, out); !r) return r.error();
  return out;
}

// Appends the compact form of a parsed document in Go's text form: members in byte order of their
// keys (the order the document keeps them in), strings with Go's escapes, integers as they are
// and other numbers in Go's float form. For values kept as raw JSON.
void AppendParsedJson(std::string& out, const nlohmann::json& j);

// The maximum nesting of arrays and objects a document may have (Go's decoder has the same).
inline constexpr int kMaxJsonDepth = 10000;

// Whether `text` nests arrays and objects at most kMaxJsonDepth deep. Checked before a document
// reaches a tree builder, so that no recursive walk over an untrusted document can exhaust the
// stack.
bool WithinJsonDepth(std::string_view text);

}  // namespace kube

// Compiling a kind's codec once. The codec of a large record is a good share of the compile time
// of every file that encodes or decodes it (and every file that makes an object of a kind, whose
// virtual EncodeObject and DecodeObject come with it). The header that defines the kind declares,
// at global scope after it,
//   KUBE_CODEC_EXTERN(ns::Kind);
// and one source file of its library holds, also at global scope,
//   KUBE_CODEC_INSTANTIATE(ns::Kind);
// Other files then call that copy instead of generating their own. T stands for a type in both,
// where parentheses around it would not compile.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KUBE_CODEC_EXTERN(T)                                                       \
  extern template void kube::codec_detail::encodeValue<T>(std::string&, const T&); \
  extern template kube::codec_detail::Failure kube::codec_detail::decodeValue<T>(  \
      const nlohmann::json&, T&)
#define KUBE_CODEC_INSTANTIATE(T)                                           \
  template void kube::codec_detail::encodeValue<T>(std::string&, const T&); \
  template kube::codec_detail::Failure kube::codec_detail::decodeValue<T>(const nlohmann::json&, T&)
// NOLINTEND(bugprone-macro-parentheses)
