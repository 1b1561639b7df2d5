/*
 * Reads an Extension through the held object client and derives two things from its annotations:
 * the names to follow and the time of the last apply. Only GetExtension makes a request; the other
 * two work on the Extension handed to them and never touch the client.
 */
#include "internal/logs-collector/operations/extension_operations.h"

namespace operations {

std::shared_ptr<extensionConfig> NewExtensionConfig(std::shared_ptr<kube::ObjectClient> client,
                                                    std::string observabilityDepsKey) {
  return std::make_shared<extensionConfig>(std::move(client), std::move(observabilityDepsKey));
}

std::vector<std::string> toList(const set& s) {
  std::vector<std::string> out;
  out.reserve(s.size());
  // The flag is ignored: being a key is enough to be listed.
  for (const auto& [name, present] : s) out.push_back(name);
  return out;
}

support::Result<Extension> extensionConfig::GetExtension(const support::Context& ctx,
                                                         const std::string& ns,
                                                         const std::string& name) {
  Extension ext;
  if (auto r = client->Get(ctx, kube::ObjectKey{ns, name}, ext, {}); !r) return r.error();
  return ext;
}

std::vector<std::string> extensionConfig::GetExtensionDeps(const support::Context&,
                                                           const Extension& ext) {
  set names;
  // As a map key the extension's own name appears once even if the annotation repeats it.
  names[ext.ObjectMeta.Name] = true;
  const auto& annotations = ext.ObjectMeta.Annotations;
  auto it = annotations.find(observabilityDepsKey);
  if (it != annotations.end() && !it->second.empty()) {
    // Pieces are taken as they stand: no trimming, and empty pieces count as names.
    std::string_view rest = it->second;
    while (true) {
      auto comma = rest.find(',');
      names[std::string(rest.substr(0, comma))] = true;
      // Must come before the prefix is dropped: npos + 1 wraps to 0, so the loop would never end.
      // For "db,cache" the first round takes "db" and drops 3 characters; the second finds no
      // comma and takes "cache".
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else {
    for (const auto& d : defaultExtensions()) names[d] = true;
  }
  return toList(names);
}

support::Result<kube::Time> extensionConfig::GetExtensionLastApplied(const support::Context&,
                                                                     const Extension& ext) {
  const auto& annotations = ext.ObjectMeta.Annotations;
  auto it = annotations.find(kLastAppliedAnnotation);
  if (it == annotations.end() || it->second.empty()) {
    return support::Error("annotation last applied not found in extension spec");
  }
  // A malformed time comes back as the parser's error.
  return kube::ParseRFC3339(it->second);
}

}  // namespace operations
