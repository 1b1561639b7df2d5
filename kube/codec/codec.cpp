/*
 * Does the parts of the codec that need the full nlohmann header, so that the templates in codec.h
 * can work on a json type that is only declared. Text enters at ParseAndDecode, which checks the
 * nesting depth, parses, and hands the document to a callback that decodes it through TypeOf and
 * the typed getters. A decoder that fails returns a Failure built by Mismatch, OutOfRange or
 * Custom; its callers add path segments on the way out and ToError turns the result into one
 * message. The getters do not check types, so TypeOf has to come first.
 */
#include "kube/codec/codec.h"

#include <algorithm>
#include <exception>
#include <ranges>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kube::codec_detail {

using nlohmann::json;

// The parser stores 5 as unsigned and -5 as signed, so the sign of a literal decides between kUint
// and kInt and callers must handle both.
JsonType TypeOf(const json& j) noexcept {
  switch (j.type()) {
    case json::value_t::null: return JsonType::kNull;
    case json::value_t::object: return JsonType::kObject;
    case json::value_t::array: return JsonType::kArray;
    case json::value_t::string: return JsonType::kString;
    case json::value_t::boolean: return JsonType::kBool;
    case json::value_t::number_integer: return JsonType::kInt;
    case json::value_t::number_unsigned: return JsonType::kUint;
    case json::value_t::number_float: return JsonType::kFloat;
    default: return JsonType::kOther;
  }
}

// `object` must hold an object, since get_ptr yields null for other types and is dereferenced
// here. The result points into the document and lives no longer than it.
const json* Find(const json& object, std::string_view key) noexcept {
  const auto& members = *object.get_ptr<const json::object_t*>();
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

size_t ArraySize(const json& array) noexcept {
  return array.get_ptr<const json::array_t*>()->size();
}

// There is no bounds check; decodeValue keeps `i` below ArraySize.
const json& ArrayAt(const json& array, size_t i) noexcept {
  return (*array.get_ptr<const json::array_t*>())[i];
}

const std::string& GetString(const json& j) noexcept { return *j.get_ptr<const json::string_t*>(); }
bool GetBool(const json& j) noexcept { return *j.get_ptr<const json::boolean_t*>(); }
int64_t GetInt(const json& j) noexcept { return *j.get_ptr<const json::number_integer_t*>(); }
uint64_t GetUint(const json& j) noexcept { return *j.get_ptr<const json::number_unsigned_t*>(); }
double GetFloat(const json& j) noexcept { return *j.get_ptr<const json::number_float_t*>(); }

Failure ForEachMember(const json& object, void* ctx, MemberFn fn) {
  for (const auto& [key, value] : *object.get_ptr<const json::object_t*>()) {
    if (Failure f = fn(ctx, key, value)) return f;
  }
  return nullptr;
}

namespace {

// Integers and floats all read "number"; the value is left out because here the type alone is
// wrong.
std::string describe(const json& j) {
  switch (TypeOf(j)) {
    case JsonType::kNull: return "null";
    case JsonType::kObject: return "object";
    case JsonType::kArray: return "array";
    case JsonType::kString: return "string";
    case JsonType::kBool: return "bool";
    default: return "number";
  }
}

// Prints the parsed value, not the source text, so 1.0 appears as "number 1" and 1e3 as "number
// 1000".
std::string numberText(const json& j) {
  std::string out = "number ";
  switch (TypeOf(j)) {
    case JsonType::kInt: support::AppendJsonInt(out, GetInt(j)); break;
    case JsonType::kUint: support::AppendJsonUint(out, GetUint(j)); break;
    case JsonType::kFloat: support::AppendJsonDouble(out, GetFloat(j)); break;
    default: return describe(j);
  }
  return out;
}

std::string joinPath(const std::vector<std::string>& innermost_first) {
  std::string path;
  // {"name", "[1]", "listOmit"} is read backwards and becomes "listOmit[1].name": a dot goes
  // before a key, but not before a bracketed part or at the start.
  for (const std::string& part : innermost_first | std::views::reverse) {
    if (!path.empty() && !part.starts_with('[')) path.push_back('.');
    path.append(part);
  }
  return path;
}

// Rejects documents nested deeper than kMaxJsonDepth before they reach the tree builder, so that
// no recursive walk over an untrusted document can exhaust the stack.
bool withinDepth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string. A backslash at the very
        // end moves `i` past the size and the loop stops.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        // Depth 10000 passes and 10001 fails.
        if (++depth > kMaxJsonDepth) return false;
        break;
      case ']':
      // Bracket kinds are not matched here: "[}" passes and is left for the parser to reject.
      case '}': --depth; break;
      default: break;
    }
  }
  return true;
}

}  // namespace

Failure Mismatch(const json& j, std::string_view expected) {
  auto f = std::make_unique<DecodeFailure>();
  f->found = describe(j);
  // Only a view is kept, so `expected` must outlive the failure; the decoders pass string
  // literals.
  f->expected = expected;
  return f;
}

Failure OutOfRange(const json& j, std::string_view expected) {
  auto f = std::make_unique<DecodeFailure>();
  f->found = numberText(j);
  f->expected = expected;
  return f;
}

Failure Custom(support::Error inner) {
  auto f = std::make_unique<DecodeFailure>();
  // `found` and `expected` stay empty; ToError checks `inner` before it would use them.
  f->inner = std::move(inner);
  return f;
}

support::Error ToError(const DecodeFailure& f) {
  std::string path = joinPath(f.path);
  if (f.inner) {
    if (path.empty()) return *f.inner;
    return support::Wrap(*f.inner, fmt::format("json: field {}", path));
  }
  if (path.empty()) {
    return support::Errorf("json: cannot unmarshal {} into value of type {}", f.found, f.expected);
  }
  return support::Errorf("json: cannot unmarshal {} into field {} of type {}", f.found, path,
                         f.expected);
}

support::Result<void> ParseAndDecode(std::string_view text, void* ctx, DecodeFn fn) {
  if (!withinDepth(text)) {
    return support::Errorf("json: document nested deeper than {} levels", kMaxJsonDepth);
  }
  json doc;
  try {
    doc = json::parse(text);
  } catch (const std::exception& e) {
    std::string_view what = e.what();
    // nlohmann prefixes its texts with "[json.exception.parse_error.101] ".
    if (what.starts_with('[')) {
      // `what` is a view of the exception's own text, so the message has to be formatted before
      // the catch block ends.
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return support::Errorf("json: {}", what);
  }
  if (Failure f = fn(ctx, doc)) return ToError(*f);
  return support::Ok();
}

}  // namespace kube::codec_detail

namespace kube {

bool WithinJsonDepth(std::string_view text) { return codec_detail::withinDepth(text); }

void AppendParsedJson(std::string& out, const nlohmann::json& j) {
  using codec_detail::JsonType;
  switch (codec_detail::TypeOf(j)) {
    case JsonType::kNull: out.append("null"); return;
    case JsonType::kBool: out.append(codec_detail::GetBool(j) ? "true" : "false"); return;
    case JsonType::kInt: support::AppendJsonInt(out, codec_detail::GetInt(j)); return;
    case JsonType::kUint: support::AppendJsonUint(out, codec_detail::GetUint(j)); return;
    case JsonType::kFloat: support::AppendJsonDouble(out, codec_detail::GetFloat(j)); return;
    case JsonType::kString: support::AppendJsonString(out, codec_detail::GetString(j)); return;
    case JsonType::kArray: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : *j.get_ptr<const nlohmann::json::array_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        // Recursion follows the document's nesting and sets no limit of its own, so the depth has
        // to be bounded before the call.
        AppendParsedJson(out, e);
      }
      out.push_back(']');
      return;
    }
    case JsonType::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : *j.get_ptr<const nlohmann::json::object_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        support::AppendJsonString(out, k);
        out.push_back(':');
        AppendParsedJson(out, v);
      }
      out.push_back('}');
      return;
    }
    default: out.append("null"); return;  // binary values never come out of the parser
  }
}

}  // namespace kube
