// REST mapping: which resource serves a kind, which kinds a resource serves.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kube/meta/records.h"
#include "support/error.h"

namespace kube {

inline constexpr std::string_view kRESTScopeNameNamespace = "namespace";
inline constexpr std::string_view kRESTScopeNameRoot = "root";

// The resource and scope that serve one kind.
struct RESTMapping {
  GroupVersionResource Resource;
  GroupVersionKind GroupVersionKind;
  std::string Scope;  // kRESTScopeNameNamespace or kRESTScopeNameRoot

  bool operator==(const RESTMapping&) const = default;
};

// A kind lookup found no such group and kind. Carried as the detail of the error itself (not of
// a wrapped cause): IsNoKindMatch looks at the error it is given only.
class NoKindMatchError : public support::ErrorDetail {
 public:
  NoKindMatchError(GroupKind gk, std::vector<std::string> versions)
      : group_kind(std::move(gk)), searched_versions(std::move(versions)) {}
  GroupKind group_kind;
  std::vector<std::string> searched_versions;
};

// A resource lookup found no such resource.
class NoResourceMatchError : public support::ErrorDetail {
 public:
  explicit NoResourceMatchError(GroupVersionResource r) : partial_resource(std::move(r)) {}
  GroupVersionResource partial_resource;
};

// The error itself (not a wrapped cause) is a no-kind-match error.
inline bool IsNoKindMatch(const support::Error& err) {
  return dynamic_cast<const NoKindMatchError*>(err.Detail().get()) != nullptr;
}
// Either no-match error, looked for through wraps.
inline bool IsNoMatchError(const support::Error& err) {
  return err.As<NoKindMatchError>() != nullptr || err.As<NoResourceMatchError>() != nullptr;
}

// The seven lookups of a REST mapper. Implementations are safe to call from several threads.
class RESTMapper {
 public:
  virtual ~RESTMapper() = default;
  virtual support::Result<GroupVersionKind> KindFor(const GroupVersionResource& resource) = 0;
  virtual support::Result<std::vector<GroupVersionKind>> KindsFor(
      const GroupVersionResource& resource) = 0;
  virtual support::Result<kube::RESTMapping> RESTMapping(const GroupKind& gk,
                                                         const std::vector<std::string>& versions) = 0;
  virtual support::Result<std::vector<kube::RESTMapping>> RESTMappings(
      const GroupKind& gk, const std::vector<std::string>& versions) = 0;
  virtual support::Result<GroupVersionResource> ResourceFor(const GroupVersionResource& input) = 0;
  virtual support::Result<std::string> ResourceSingularizer(const std::string& resource) = 0;
  virtual support::Result<std::vector<GroupVersionResource>> ResourcesFor(
      const GroupVersionResource& input) = 0;
};

}  // namespace kube
