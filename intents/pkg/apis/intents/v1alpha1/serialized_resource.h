// SerializedResource: one resource in its serialized form, carried as raw bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kube/meta/types.h"
#include "support/error.h"

namespace intents::v1alpha1 {

// On the wire the bytes are one JSON string in standard padded base64. A resource that holds no
// bytes at all is written as null, which is not the same as zero bytes ("").
struct SerializedResource : kube::Copyable<SerializedResource> {
  std::optional<std::vector<uint8_t>> Bytes;

  static SerializedResource FromText(std::string_view text) {
    return SerializedResource{.Bytes = std::vector<uint8_t>(text.begin(), text.end())};
  }

  void EncodeJson(std::string& out) const;
  support::Result<void> DecodeJson(const nlohmann::json& j);
  bool IsEmptyJson() const { return !Bytes.has_value() || Bytes->empty(); }

  bool operator==(const SerializedResource&) const = default;
};

}  // namespace intents::v1alpha1
