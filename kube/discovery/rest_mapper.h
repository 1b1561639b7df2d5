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
  kube::GroupVersionKind GroupVersionKind;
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

// `no matches for kind "Foo" in group "bar"` (no versions searched), `... in version "bar/v1"`
// (one), `... in versions ["bar/v1" "bar/v2"]` (several, in byte order).
support::Error NewNoKindMatchError(GroupKind gk, std::vector<std::string> searched_versions);
// `no matches for bar/v1, Resource=foos`.
support::Error NewNoResourceMatchError(GroupVersionResource partial_resource);

// A partially specified resource matched several resources or kinds that no preference tells
// apart.
class AmbiguousResourceError : public support::ErrorDetail {
 public:
  AmbiguousResourceError(GroupVersionResource partial, std::vector<GroupVersionResource> resources,
                         std::vector<GroupVersionKind> kinds)
      : partial_resource(std::move(partial)),
        matching_resources(std::move(resources)),
        matching_kinds(std::move(kinds)) {}
  GroupVersionResource partial_resource;
  std::vector<GroupVersionResource> matching_resources;
  std::vector<GroupVersionKind> matching_kinds;
};
// "<partial> matches multiple resources [<r1> <r2>]" / "... multiple kinds [...]".
support::Error NewAmbiguousResourceError(GroupVersionResource partial,
                                         std::vector<GroupVersionResource> resources,
                                         std::vector<GroupVersionKind> kinds);

// A group and kind that several versions serve with nothing to prefer one.
class AmbiguousKindError : public support::ErrorDetail {
 public:
  AmbiguousKindError(GroupVersionKind partial, std::vector<GroupVersionKind> kinds)
      : partial_kind(std::move(partial)), matching_kinds(std::move(kinds)) {}
  GroupVersionKind partial_kind;
  std::vector<GroupVersionKind> matching_kinds;
};
support::Error NewAmbiguousKindError(GroupVersionKind partial, std::vector<GroupVersionKind> kinds);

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
  virtual support::Result<kube::RESTMapping> RESTMapping(
      const GroupKind& gk, const std::vector<std::string>& versions) = 0;
  virtual support::Result<std::vector<kube::RESTMapping>> RESTMappings(
      const GroupKind& gk, const std::vector<std::string>& versions) = 0;
  virtual support::Result<GroupVersionResource> ResourceFor(const GroupVersionResource& input) = 0;
  virtual support::Result<std::string> ResourceSingularizer(const std::string& resource) = 0;
  virtual support::Result<std::vector<GroupVersionResource>> ResourcesFor(
      const GroupVersionResource& input) = 0;
};

}  // namespace kube
