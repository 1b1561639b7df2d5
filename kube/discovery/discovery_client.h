// Discovery: which API groups, versions and resources the API server serves.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kube/meta/types.h"
#include "kube/rest/rest_client.h"
#include "support/context.h"
#include "support/error.h"

namespace kube {

// The group versions whose resource lists could not be read, each with its error. Carried by
// the aggregated error of a server-wide discovery; found through wraps.
class GroupDiscoveryFailedError : public support::ErrorDetail {
 public:
  explicit GroupDiscoveryFailedError(std::map<GroupVersion, support::Error> groups)
      : Groups(std::move(groups)) {}
  std::map<GroupVersion, support::Error> Groups;
};

// "unable to retrieve the complete list of server APIs: apps/v1: <err>, metrics.k8s.io/v1beta1:
// <err>" (group versions in byte order).
support::Error NewGroupDiscoveryFailedError(std::map<GroupVersion, support::Error> groups);
bool IsGroupDiscoveryFailedError(const support::Error& err);

// What a server-wide discovery found: every group (the core group first, as "" with the versions
// of /api), and one resource list per group version that could be read, in group order. When
// some group versions failed, `Failed` holds the aggregated error naming them
// (GroupDiscoveryFailedError); everything else is still complete.
struct GroupsAndResources {
  std::vector<APIGroup> Groups;
  std::vector<APIResourceList> Resources;
  std::optional<support::Error> Failed;
};

// One group as a REST mapper needs it: the group with its versions in the server's order of
// preference, and the resources of each version that discovery could read (keyed by version).
struct APIGroupResources {
  APIGroup Group;
  std::map<std::string, std::vector<APIResource>> VersionedResources;
};

// The discovery operations, as an interface so that callers can stand in their own.
class DiscoveryInterface {
 public:
  virtual ~DiscoveryInterface() = default;

  // The core group (from /api) followed by the named groups (from /apis). A server that answers
  // 404 or 403 to one of the two documents just has no groups there.
  virtual support::Result<APIGroupList> ServerGroups(const support::Context& ctx) = 0;

  // The resources of one group version ("v1" for the core group, "apps/v1"). Subresources
  // ("pods/status") are part of the list.
  virtual support::Result<APIResourceList> ServerResourcesForGroupVersion(
      const support::Context& ctx, const std::string& group_version) = 0;

  // Groups and, for every version of every group, its resources. Fails when the groups cannot
  // be read or `ctx` ends; a group version that cannot be read (after one more try) is reported
  // in `Failed`.
  virtual support::Result<GroupsAndResources> ServerGroupsAndResources(
      const support::Context& ctx) = 0;
};

// Discovery through a RestClient. Thread-safe; holds no state besides the client.
class DiscoveryClient : public DiscoveryInterface {
 public:
  // Each discovery request gives up after this long even when the caller's context lives on,
  // so that a server that accepts and never answers cannot stall a discovery for ever.
  static constexpr auto kRequestTimeout = std::chrono::seconds(32);
  // The most group versions read at once.
  static constexpr size_t kMaxParallelRequests = 8;

  static std::shared_ptr<DiscoveryClient> New(std::shared_ptr<RestClient> rest);
  explicit DiscoveryClient(std::shared_ptr<RestClient> rest) : rest_(std::move(rest)) {}

  support::Result<APIGroupList> ServerGroups(const support::Context& ctx) override;
  support::Result<APIResourceList> ServerResourcesForGroupVersion(
      const support::Context& ctx, const std::string& group_version) override;
  support::Result<GroupsAndResources> ServerGroupsAndResources(
      const support::Context& ctx) override;

  const std::shared_ptr<RestClient>& RESTClient() const { return rest_; }

 private:
  std::shared_ptr<RestClient> rest_;
};

// Groups with their resources per version, the input of NewDiscoveryRESTMapper.
std::vector<APIGroupResources> ToAPIGroupResources(const GroupsAndResources& discovered);

// One server-wide discovery made into the input of NewDiscoveryRESTMapper. Group versions that
// could not be read are left out rather than failing the whole (a broken aggregated API must not
// keep every other kind from being mapped); only a failure to read the groups is an error.
support::Result<std::vector<APIGroupResources>> GetAPIGroupResources(const support::Context& ctx,
                                                                     DiscoveryInterface& client);

}  // namespace kube
