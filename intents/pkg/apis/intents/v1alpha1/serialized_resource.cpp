/*
 * Converts a resource's bytes to and from a base64 JSON string, with null for no bytes at all;
 * encoding appends to the caller's buffer, and decoding replaces the bytes only after the input
 * was accepted.
 */
#include "intents/pkg/apis/intents/v1alpha1/serialized_resource.h"

#include <nlohmann/json.hpp>

#include "kube/core/bytes.h"

namespace intents::v1alpha1 {

void SerializedResource::EncodeJson(std::string& out) const {
  if (!Bytes.has_value()) {
    out.append("null");
    return;
  }
  // The base64 alphabet needs no escaping inside a JSON string.
  out.push_back('"');
  out.append(kube::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(Bytes->data()), Bytes->size())));
  out.push_back('"');
}

support::Result<void> SerializedResource::DecodeJson(const nlohmann::json& j) {
  if (j.is_null()) {
    Bytes.reset();
    return support::Ok();
  }
  if (!j.is_string()) {
    return support::Errorf("json: cannot unmarshal {} into a base64 byte string", j.type_name());
  }
  // The string is borrowed, not copied. The type check above has to come first, because get_ref
  // throws on other JSON types.
  auto decoded = kube::Base64Decode(j.get_ref<const std::string&>());
  if (!decoded) return decoded.error();
  Bytes.emplace(decoded->begin(), decoded->end());
  return support::Ok();
}

}  // namespace intents::v1alpha1
