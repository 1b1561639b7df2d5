// Bytes carried in JSON as one base64 string (Go's []byte): the data of secrets and the binary
// data of config maps.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/error.h"

namespace kube {

struct Bytes {
  std::string Data;  // the raw bytes

  Bytes() = default;
  explicit Bytes(std::string data) : Data(std::move(data)) {}

  // Standard alphabet, padded.
  void EncodeJson(std::string& out) const;
  // Reads the standard padded alphabet; line feeds and carriage returns inside are skipped, as Go
  // skips them. Fails with "illegal base64 data at input byte N".
  support::Result<void> DecodeJson(const nlohmann::json& j);
  bool IsEmptyJson() const { return Data.empty(); }

  bool operator==(const Bytes&) const = default;
};

std::string Base64Encode(std::string_view data);
support::Result<std::string> Base64Decode(std::string_view text);

}  // namespace kube
