#include "kube/unstructured/json_value.h"

#include <vector>

#include "kube/codec/codec.h"
#include "support/json_text.h"

namespace kube {

namespace {

// Go reads integers that overflow int64 as float64; nlohmann would keep them as uint64. The walk
// keeps its own stack: documents may nest as deep as the parser allows, which is more than a
// thread's stack holds frames for in every build.
void normalizeNumbers(JsonValue& root) {
  std::vector<JsonValue*> pending = {&root};
  while (!pending.empty()) {
    JsonValue& v = *pending.back();
    pending.pop_back();
    switch (v.type()) {
      case JsonValue::value_t::number_unsigned: {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) {
          v = static_cast<double>(u);
        } else {
          v = static_cast<int64_t>(u);
        }
        break;
      }
      case JsonValue::value_t::object:
      case JsonValue::value_t::array:
        for (auto& child : v) pending.push_back(&child);
        break;
      default: break;
    }
  }
}

}  // namespace

support::Result<JsonValue> ParseJson(std::string_view text) {
  // Every walk over a document here recurses, and documents come from the API server.
  if (!WithinJsonDepth(text)) {
    return support::Errorf("invalid JSON: document nested deeper than {} levels", kMaxJsonDepth);
  }
  try {
    auto v = JsonValue::parse(text.begin(), text.end());
    normalizeNumbers(v);
    return v;
  } catch (const JsonValue::exception& e) {
    return support::Errorf("invalid JSON: {}", e.what());
  }
}

void AppendJson(std::string& out, const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded: out.append("null"); break;
    case JsonValue::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); break;
    case JsonValue::value_t::number_integer: support::AppendJsonInt(out, v.get<int64_t>()); break;
    case JsonValue::value_t::number_unsigned:
      support::AppendJsonUint(out, v.get<uint64_t>());
      break;
    case JsonValue::value_t::number_float: support::AppendJsonDouble(out, v.get<double>()); break;
    case JsonValue::value_t::string:
      support::AppendJsonString(out, v.get_ref<const std::string&>());
      break;
    case JsonValue::value_t::binary: out.append("null"); break;
    case JsonValue::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        AppendJson(out, e);
      }
      out.push_back(']');
      break;
    }
    case JsonValue::value_t::object: {
      // std::map keeps keys ordered by char_traits<char>, which compares bytes as unsigned.
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        support::AppendJsonString(out, k);
        out.push_back(':');
        AppendJson(out, e);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string EncodeJson(const JsonValue& v) {
  std::string out;
  AppendJson(out, v);
  return out;
}

std::string EncodeJsonLine(const JsonValue& v) {
  std::string out = EncodeJson(v);
  out.push_back('\n');
  return out;
}

}  // namespace kube
