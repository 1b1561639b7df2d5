// The unstructured JSON value model and its exact text form.
//
// Values are nlohmann::json documents whose objects keep their keys in byte order. Numbers are
// 64-bit integers when the text is an integer that fits, otherwise doubles, as the API machinery
// of the field reads them. The text form is the one Go's encoding/json writes, because it ends up
// stored on the server (the last-applied annotation) and compared byte for byte.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace kube {

using JsonValue = nlohmann::json;

// Parses a JSON document. Integers beyond the signed 64-bit range become doubles.
support::Result<JsonValue> ParseJson(std::string_view text);

// Appends the compact encoding: members in byte order of their keys, Go's escapes and number
// forms, no trailing line feed.
void AppendJson(std::string& out, const JsonValue& v);
std::string EncodeJson(const JsonValue& v);

// The stored form of an object: the compact encoding followed by one line feed.
std::string EncodeJsonLine(const JsonValue& v);

}  // namespace kube
