/*
 * Converts the meta records between their text or JSON forms and their fields. Group and version
 * text is split here and joined again by the records' String methods, and FromAPIVersionAndKind
 * builds on ParseGroupVersion. The JSON hooks replace the record's previous content when they
 * succeed.
 */
#include "kube/meta/records.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kube {

support::Result<GroupVersion> ParseGroupVersion(std::string_view text) {
  if (text.empty() || text == "/") return GroupVersion{};
  // Empty parts are accepted around a single slash: "apps/" gives group apps with no version, and
  // "/v1" equals "v1".
  switch (std::count(text.begin(), text.end(), '/')) {
    case 0: return GroupVersion{"", std::string(text)};
    case 1: {
      size_t slash = text.find('/');
      return GroupVersion{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
    }
    default: return support::Errorf("unexpected GroupVersion string: {}", text);
  }
}

GroupResource ParseGroupResource(std::string_view text) {
  if (size_t dot = text.find('.'); dot != std::string_view::npos) {
    return {std::string(text.substr(dot + 1)), std::string(text.substr(0, dot))};
  }
  return {"", std::string(text)};
}

std::pair<std::string, std::string> GroupVersionKind::ToAPIVersionAndKind() const {
  if (Empty()) return {};
  return {GetGroupVersion().String(), Kind};
}

GroupVersionKind FromAPIVersionAndKind(std::string_view api_version, std::string_view kind) {
  if (auto gv = ParseGroupVersion(api_version)) return gv->WithKind(kind);
  return {"", "", std::string(kind)};
}

support::Result<void> RawExtension::DecodeJson(const nlohmann::json& j) {
  // AppendParsedJson adds to the string, so a reused record would otherwise keep its old text in
  // front. A JSON null leaves Raw empty, which EncodeJson writes as null again.
  Raw.clear();
  if (!j.is_null()) AppendParsedJson(Raw, j);
  return support::Ok();
}

support::Result<void> FieldsV1::DecodeJson(const nlohmann::json& j) {
  Raw.clear();
  if (!j.is_null()) AppendParsedJson(Raw, j);
  return support::Ok();
}

void IntOrString::EncodeJson(std::string& out) const {
  if (Kind == Type::String) {
    support::AppendJsonString(out, StrVal);
  } else {
    support::AppendJsonInt(out, IntVal);
  }
}

support::Result<void> IntOrString::DecodeJson(const nlohmann::json& j) {
  if (j.is_string()) {
    *this = FromString(j.get<std::string>());
    return support::Ok();
  }
  if (j.is_number_integer() || j.is_number_unsigned()) {
    // Both branches read through the type the number actually has.
    if (j.is_number_unsigned()) {
      uint64_t v = j.get<uint64_t>();
      if (v <= static_cast<uint64_t>(INT32_MAX)) {
        *this = FromInt(static_cast<int32_t>(v));
        return support::Ok();
      }
    } else {
      int64_t v = j.get<int64_t>();
      if (v >= INT32_MIN && v <= INT32_MAX) {
        *this = FromInt(static_cast<int32_t>(v));
        return support::Ok();
      }
    }
    return support::Errorf("json: cannot unmarshal number {} into an int32 or string", j.dump());
  }
  // Floating-point numbers end up here too, even whole ones such as 80.0. On this and the other
  // error return the record is unchanged.
  return support::Errorf(
      "json: cannot unmarshal {} into an int32 or string",
      j.is_number() ? std::string("number ") + j.dump() : std::string(j.type_name()));
}

}  // namespace kube
