/*
 * Reads the API server's discovery documents and joins them into one picture of its groups,
 * versions and resources. ServerGroups merges /api and /apis into one group list;
 * ServerGroupsAndResources flattens that list into group versions and fetches their resource lists
 * in parallel through ServerResourcesForGroupVersion. Errors of single group versions are gathered
 * into one aggregated error beside the usable results, while a failure to read the groups or an
 * ended context fails the whole call. ToAPIGroupResources then regroups the flat lists by group
 * and version, and GetAPIGroupResources chains the two steps.
 */
#include "kube/discovery/discovery_client.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "kube/codec/codec.h"
#include "kube/errors/errors.h"
#include "kube/rest/url.h"

namespace kube {

namespace {

// GET of one discovery document, decoded into T. Each request has its own time limit.
template <class T>
support::Result<T> getDocument(RestClient& rest, const support::Context& ctx, std::string path) {
  // The limit is derived from the caller's context, so whichever ends first stops the request. It
  // covers only Do: cancel runs as soon as that returns, on success and failure alike, and
  // decoding happens afterwards.
  auto [req_ctx, cancel] = support::WithTimeout(ctx, DiscoveryClient::kRequestTimeout);
  Request req;
  req.path = std::move(path);
  auto resp = rest.Do(req_ctx, req);
  cancel();
  // The request error is passed on unwrapped, and isAbsentDocument looks at it to tell a missing
  // document from a real failure. Decoding errors get the path added, because they would not
  // otherwise say which document was malformed.
  if (!resp) return resp.error();
  T out;
  if (auto r = DecodeInto(resp->body, out); !r) {
    return support::Wrap(r.error(), fmt::format("decode {}", req.path));
  }
  return out;
}

// An old or locked-down server may not offer one of the two group documents at all.
bool isAbsentDocument(const support::Error& err) { return IsNotFound(err) || IsForbidden(err); }

}  // namespace

// Builds the text from the map first and only then moves the map into the error detail, so the
// order of these steps matters. Two failures render as "<prefix>apps/v1: <err>,
// metrics.k8s.io/v1beta1: <err>".
support::Error NewGroupDiscoveryFailedError(std::map<GroupVersion, support::Error> groups) {
  std::vector<std::string> parts;
  parts.reserve(groups.size());
  for (const auto& [gv, err] : groups)
    parts.push_back(fmt::format("{}: {}", gv.String(), err.Message()));
  // Sorts the rendered text, so the message order does not depend on how GroupVersion itself
  // compares.
  std::sort(parts.begin(), parts.end());
  std::string text = "unable to retrieve the complete list of server APIs: ";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += ", ";
    text += parts[i];
  }
  return support::Error(std::move(text),
                        std::make_shared<const GroupDiscoveryFailedError>(std::move(groups)));
}

bool IsGroupDiscoveryFailedError(const support::Error& err) {
  return err.As<GroupDiscoveryFailedError>() != nullptr;
}

std::shared_ptr<DiscoveryClient> DiscoveryClient::New(std::shared_ptr<RestClient> rest) {
  return std::make_shared<DiscoveryClient>(std::move(rest));
}

// Either document may be absent without failing the call; if both are, the result is an empty list
// and not an error. Any other error, such as a timeout, ends the call at once, and after a failed
// /api the /apis document is not requested.
support::Result<APIGroupList> DiscoveryClient::ServerGroups(const support::Context& ctx) {
  APIVersions core;
  if (auto v = getDocument<APIVersions>(*rest_, ctx, "/api"); v) {
    core = std::move(*v);
  } else if (!isAbsentDocument(v.error())) {
    return v.error();
  }
  APIGroupList list;
  if (auto g = getDocument<APIGroupList>(*rest_, ctx, "/apis"); g) {
    list = std::move(*g);
  } else if (!isAbsentDocument(g.error())) {
    return g.error();
  }
  // /api lists bare versions and not groups, so a group is made up for it. With Versions {"v1"} it
  // gets an empty name, one entry whose GroupVersion and Version are both "v1", and that entry as
  // the preferred version. Without versions no core group is added, which also keeps the front()
  // call below valid.
  if (!core.Versions.empty()) {
    APIGroup group;
    for (const std::string& v : core.Versions) {
      GroupVersionForDiscovery gv;
      gv.GroupVersion = v;
      gv.Version = v;
      group.Versions.push_back(std::move(gv));
    }
    group.PreferredVersion = group.Versions.front();
    group.ServerAddressByClientCIDRs = core.ServerAddressByClientCIDRs;
    // Inserted at the front because callers are promised the core group first; the order of the
    // named groups stays as the server sent it.
    list.Groups.insert(list.Groups.begin(), std::move(group));
  }
  return list;
}

// An empty or unparsable group version is refused before any request is sent. For groups other
// than core, a 404 or 403 is returned as an error like any other.
support::Result<APIResourceList> DiscoveryClient::ServerResourcesForGroupVersion(
    const support::Context& ctx, const std::string& group_version) {
  if (group_version.empty()) return support::Error("groupVersion shouldn't be empty");
  auto gv = ParseGroupVersion(group_version);
  if (!gv) return gv.error();
  std::string path = GroupVersionPath(gv->Group, gv->Version);
  auto list = getDocument<APIResourceList>(*rest_, ctx, std::move(path));
  if (!list) {
    // A server that keeps its core resources to itself still has a core group.
    if (group_version == "v1" && isAbsentDocument(list.error())) {
      APIResourceList empty;
      empty.GroupVersion = group_version;
      return empty;
    }
    return list.error();
  }
  // ToAPIGroupResources looks lists up by this field, so a list left without it would not be
  // matched to its version.
  if (list->GroupVersion.empty()) list->GroupVersion = group_version;
  return list;
}

// Works in four steps: read the groups, fetch every group version, retry the failures once, then
// sort the outcomes into Resources and Failed. The position in gvs identifies a group version
// throughout: results[i] belongs to gvs[i].
support::Result<GroupsAndResources> DiscoveryClient::ServerGroupsAndResources(
    const support::Context& ctx) {
  auto groups = ServerGroups(ctx);
  if (!groups) return groups.error();

  std::vector<std::string> gvs;
  for (const APIGroup& g : groups->Groups) {
    for (const GroupVersionForDiscovery& v : g.Versions) gvs.push_back(v.GroupVersion);
  }

  // One request per group version, a few at a time: a cluster may serve dozens of them.
  std::vector<std::optional<support::Result<APIResourceList>>> results(gvs.size());
  // Fetches the group versions at the given positions and returns when all are done. Each worker
  // claims the next entry of which through the atomic counter, so with distinct positions no two
  // workers write the same slot of results and no lock is needed. For which = {4, 9}, one claim
  // gets 0 and fills results[4], another gets 1 and fills results[9], and a claim of 2 or more
  // ends its worker.
  auto fetch = [&](const std::vector<size_t>& which) {
    std::atomic<size_t> next{0};
    auto worker = [&] {
      for (size_t i = next++; i < which.size(); i = next++) {
        results[which[i]] = ServerResourcesForGroupVersion(ctx, gvs[which[i]]);
      }
    };
    // Declared after next and worker, so the jthreads are destroyed, and thereby joined, before
    // the counter and the lambda they refer to go away.
    std::vector<std::jthread> workers;
    size_t n = std::min(which.size(), kMaxParallelRequests);
    // Starts at 1 because the calling thread is itself a worker: 20 group versions give n = 8,
    // that is 7 new threads plus the caller. With a single entry no thread is started, and with
    // none nothing runs.
    for (size_t i = 1; i < n; ++i) workers.emplace_back(worker);
    if (n > 0) worker();
  };
  std::vector<size_t> all(gvs.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  fetch(all);
  // A group version that failed gets one more try: aggregated APIs often fail for a moment.
  std::vector<size_t> failed;
  for (size_t i = 0; i < results.size(); ++i) {
    // The star opens the optional, which is filled for each index because the first fetch covered
    // them all; the negation then tests the Result inside.
    if (!*results[i]) failed.push_back(i);
  }
  // The retry overwrites the slots of the failed group versions, so a second failure reports the
  // newer error. It is skipped once the context has ended, as that makes the whole call fail just
  // below.
  if (!failed.empty() && !ctx.IsDone()) fetch(failed);
  // A discovery cut short by its caller is no partial answer: the missing group versions were
  // never asked about.
  if (auto err = ctx.Err()) return *err;

  GroupsAndResources out;
  std::map<GroupVersion, support::Error> failures;
  // Walks by index and not by completion time, so Resources keeps the server's group and version
  // order however the parallel requests finished.
  for (size_t i = 0; i < results.size(); ++i) {
    auto& r = *results[i];
    if (r) {
      out.Resources.push_back(std::move(*r));
    } else {
      auto gv = ParseGroupVersion(gvs[i]);
      // A group version string that does not parse is kept whole as the version of an empty group,
      // so its failure is still recorded. If two entries share a key, emplace keeps the first
      // error.
      failures.emplace(gv ? *gv : GroupVersion{"", gvs[i]}, r.error());
    }
  }
  out.Groups = std::move(groups->Groups);
  // Partial failure still returns a success value, so callers that need completeness must look at
  // Failed themselves.
  if (!failures.empty()) out.Failed = NewGroupDiscoveryFailedError(std::move(failures));
  return out;
}

std::vector<APIGroupResources> ToAPIGroupResources(const GroupsAndResources& discovered) {
  std::map<std::string, const APIResourceList*> by_gv;
  // The map holds pointers into discovered, which outlives them here; the resources are copied
  // into the result further down. Should two lists name the same group version, the first one
  // wins.
  for (const APIResourceList& list : discovered.Resources) by_gv.emplace(list.GroupVersion, &list);
  std::vector<APIGroupResources> out;
  out.reserve(discovered.Groups.size());
  for (const APIGroup& group : discovered.Groups) {
    APIGroupResources gr;
    gr.Group = group;
    for (const GroupVersionForDiscovery& v : group.Versions) {
      auto it = by_gv.find(v.GroupVersion);
      // A version without a list stays in gr.Group.Versions but gets no entry in
      // VersionedResources, so readers must look it up rather than assume it is there.
      if (it == by_gv.end()) continue;
      // The lookup above uses the full name, such as "apps/v1", while the result is keyed by the
      // bare version "v1", which is unambiguous within one group.
      gr.VersionedResources[v.Version] = it->second->APIResources;
    }
    out.push_back(std::move(gr));
  }
  return out;
}

support::Result<std::vector<APIGroupResources>> GetAPIGroupResources(const support::Context& ctx,
                                                                     DiscoveryInterface& client) {
  auto discovered = client.ServerGroupsAndResources(ctx);
  if (!discovered) return discovered.error();
  return ToAPIGroupResources(*discovered);
}

}  // namespace kube
