// The Extension record as the API server sends it, and the facts the collector derives from it
// before it follows any log: the names to follow (from the dependency annotation), the time of
// the last apply (from its annotation) and the pod selector built from the names.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/pkg/apis/clusters/v1alpha1/types.h"
#include "fuzz/check.h"
#include "internal/logs-collector/operations/extension_operations.h"
#include "internal/logs-collector/operations/options.h"
#include "kube/codec/codec.h"
#include "kube/labels/selector.h"
#include "kube/meta/time.h"
#include "support/context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ext = kube::Decode<clusters::v1alpha1::Extension>(text);
  if (!ext) {
    FUZZ_CHECK(!ext.error().Message().empty(), text);
    return 0;
  }
  fuzz::CheckStableEncoding(*ext);

  const auto ctx = support::Context::Background();
  operations::extensionConfig ops(nullptr, "observability-deps");

  std::vector<std::string> deps = ops.GetExtensionDeps(ctx, *ext);
  const std::set<std::string> unique(deps.begin(), deps.end());
  FUZZ_CHECK(unique.size() == deps.size(), "a name is followed twice");
  FUZZ_CHECK(unique.contains(ext->ObjectMeta.Name), "the extension itself is not followed");

  if (auto t = ops.GetExtensionLastApplied(ctx, *ext); t) {
    auto back = kube::ParseRFC3339(kube::FormatRFC3339Nano(*t));
    FUZZ_CHECK(back && *back == *t, "the last-apply time does not survive its own text form");
  }

  // The selector the list and the watch send must read back as the requirements it was made of.
  auto req = kube::NewRequirement("app", kube::selection::In, deps);
  if (!req) return 0;
  auto dnc = kube::NewRequirement("do-not-collect-logs", kube::selection::NotIn, {"yes"});
  FUZZ_CHECK(dnc.has_value(), "the fixed requirement is refused");
  operations::ListOptions list;
  list.AddRequirement(*req).AddRequirement(*dnc).Running();
  const kube::ListOptions sent = list.listOptions();
  auto parsed = kube::ParseSelector(sent.LabelSelector);
  FUZZ_CHECK(parsed.has_value(), sent.LabelSelector);
  FUZZ_CHECK(parsed->Requirements().size() == 2, sent.LabelSelector);
  const kube::Requirement& app = parsed->Requirements()[0];
  FUZZ_CHECK(app.Key() == "app" && app.Operator() == kube::selection::In, sent.LabelSelector);
  FUZZ_CHECK(std::set<std::string>(app.Values().begin(), app.Values().end()) == unique,
             sent.LabelSelector);
  return 0;
}
