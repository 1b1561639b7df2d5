// What a credential plugin prints on its standard output: any bytes end in credentials or in an
// error, and an error never quotes the token the output holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "kube/config/exec_credential.h"

namespace {

size_t occurrences(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1))
    ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  for (std::string_view version : {kube::kExecApiV1, kube::kExecApiV1beta1}) {
    auto cred = kube::ParseExecCredential(out, version);
    if (cred) {
      FUZZ_CHECK(!cred->token.empty() || !cred->client_key_data.empty(), out);
      continue;
    }
    const std::string& message = cred.error().Message();
    FUZZ_CHECK(!message.empty(), out);
    // The token as a plain reading finds it; one that appears only once in the output stands
    // there as the token and must not be quoted.
    auto doc = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object() || !doc.contains("status") || !doc["status"].is_object()) continue;
    for (const char* key : {"token", "clientKeyData"}) {
      auto it = doc["status"].find(key);
      if (it == doc["status"].end() || !it->is_string()) continue;
      const std::string& secret = it->get_ref<const std::string&>();
      if (secret.size() < 8 || occurrences(out, secret) != 1) continue;
      // Messages name the API version asked for; a "secret" that is part of it is found there
      // without coming from the output.
      if (std::string_view(kube::kExecApiV1).find(secret) != std::string_view::npos ||
          std::string_view(kube::kExecApiV1beta1).find(secret) != std::string_view::npos) {
        continue;
      }
      FUZZ_CHECK(message.find(secret) == std::string::npos, message);
    }
  }
  return 0;
}
