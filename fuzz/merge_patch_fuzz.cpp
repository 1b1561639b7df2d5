// The three-way merge patch of client-side apply, from three documents (the configuration applied
// last time, the one wanted now, the live object; NUL bytes separate them). Applying the patch to
// the live object must give an object that has every member the wanted configuration sets, and
// none of the members the caller dropped since the last apply. Null members of the wanted
// configuration express absence and are not enforced, as in a merge patch; inside lists they are
// left out of the patch, as the API server leaves them out of what it stores.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz/check.h"
#include "kube/patch/merge_patch.h"
#include "kube/unstructured/json_value.h"

namespace {

using kube::JsonValue;

// Whether `v` holds nothing but nulls (objects of nothing but nulls, recursively), i.e. whether a
// merge patch setting it sets nothing; an empty object does set something: an object.
bool onlyNulls(const JsonValue& v) {
  if (v.is_null()) return true;
  if (!v.is_object() || v.empty()) return false;
  for (const auto& [k, e] : v.items()) {
    if (!onlyNulls(e)) return false;
  }
  return true;
}

// `v` without the null members of its objects, at every depth, lists included.
JsonValue withoutNullMembers(const JsonValue& v) {
  if (v.is_array()) {
    JsonValue out = JsonValue::array();
    for (const auto& e : v) out.push_back(withoutNullMembers(e));
    return out;
  }
  if (!v.is_object()) return v;
  JsonValue out = JsonValue::object();
  for (const auto& [k, e] : v.items()) {
    if (!e.is_null()) out[k] = withoutNullMembers(e);
  }
  return out;
}

void checkAgrees(const JsonValue& applied, const JsonValue& original, const JsonValue& modified,
                 const std::string& path, const std::string& input) {
  for (const auto& [key, want] : modified.items()) {
    const std::string at = fmt::format("{}.{}", path, key);
    if (onlyNulls(want)) continue;
    auto got = applied.find(key);
    FUZZ_CHECK(got != applied.end(), fmt::format("{} is missing\n{}", at, input));
    if (want.is_object()) {
      FUZZ_CHECK(got->is_object(), fmt::format("{} is not an object\n{}", at, input));
      auto orig = original.is_object() ? original.find(key) : original.end();
      checkAgrees(*got, orig != original.end() && orig->is_object() ? *orig : JsonValue::object(),
                  want, at, input);
    } else {
      // A live value equal to the wanted one, nulls and all, is left as it is.
      FUZZ_CHECK(*got == want || *got == withoutNullMembers(want),
                 fmt::format("{} differs\n{}", at, input));
    }
  }
  if (!original.is_object()) return;
  for (const auto& [key, was] : original.items()) {
    auto want = modified.find(key);
    const bool dropped = want == modified.end() || (want->is_null() && !was.is_null());
    if (dropped)
      FUZZ_CHECK(!applied.contains(key), fmt::format("{}.{} stays\n{}", path, key, input));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  std::string_view rest = input;
  for (int i = 0; i < 3; ++i) {
    const size_t nul = i < 2 ? rest.find('\0') : std::string_view::npos;
    parts[i] = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  const auto [original, modified, current] = parts;

  auto patch = kube::CreateThreeWayMergePatch(original, modified, current);
  if (!patch) {
    FUZZ_CHECK(!patch.error().Message().empty(), input);
    return 0;
  }
  auto parsed = kube::ParseJson(*patch);
  FUZZ_CHECK(parsed.has_value(), *patch);
  FUZZ_CHECK(kube::EncodeJson(*parsed) == *patch, *patch);

  auto doc = [](std::string_view text) {
    return text.empty() ? JsonValue::object() : *kube::ParseJson(text);
  };
  const JsonValue orig = doc(original), mod = doc(modified), cur = doc(current);
  const JsonValue applied = kube::MergePatch(cur, *parsed);
  const std::string shown = std::string(input) + "\npatch: " + *patch;
  if (!mod.is_object()) {
    FUZZ_CHECK(applied == mod, shown);
    return 0;
  }
  FUZZ_CHECK(applied.is_object(), shown);
  checkAgrees(applied, orig, mod, "", shown);
  return 0;
}
