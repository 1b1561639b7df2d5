// The patcher: brings one object on the API server to a desired configuration by a three-way JSON
// merge patch, retrying on conflicts and, when told to force, replacing the object.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kube/discovery/rest_mapper.h"
#include "kube/dynamic/dynamic_client.h"
#include "kube/meta/object.h"
#include "kube/meta/types.h"
#include "support/context.h"
#include "support/error.h"

namespace client {

// Retries when the patcher's Retries is 0.
inline constexpr int maxPatchRetry = 5;
// The pause before a conflict retry, once triesBeforeBackOff retries have been made at once.
inline constexpr std::chrono::seconds backOffPeriod{1};
inline constexpr int triesBeforeBackOff = 1;

// How the patcher reads, patches and creates the objects of one kind. Errors must keep the API
// status of the server's answer classifiable (conflict, invalid, not found): the patcher decides
// by it.
class helper {
 public:
  virtual ~helper() = default;
  virtual support::Result<std::unique_ptr<kube::Object>> Create(
      const support::Context& ctx, const std::string& ns, bool modify, const kube::Object& obj,
      const kube::CreateOptions* options) = 0;
  virtual support::Result<std::unique_ptr<kube::Object>> Get(const support::Context& ctx,
                                                             const std::string& ns,
                                                             const std::string& name,
                                                             bool export_) = 0;
  virtual support::Result<std::unique_ptr<kube::Object>> Patch(
      const support::Context& ctx, const std::string& ns, const std::string& name,
      std::string_view pt, std::string_view data, const kube::PatchOptions* options) = 0;
};

// The part of a dynamic client the patcher deletes through. An interface of its own so that a
// test can see the deletions a forced replacement makes.
class ResourceDeleter {
 public:
  virtual ~ResourceDeleter() = default;
  // DELETE of {collection}/{name}; an empty `ns` adds no namespace segment.
  virtual support::Result<void> Delete(const support::Context& ctx,
                                       const kube::GroupVersionResource& resource,
                                       const std::string& ns, const std::string& name,
                                       const kube::DeleteOptions& options) = 0;
};

// Deletes through the facility's dynamic client.
std::shared_ptr<ResourceDeleter> NewResourceDeleter(std::shared_ptr<kube::DynamicClient> c);

// The clock of the pause between conflict retries.
class BackOffClock {
 public:
  virtual ~BackOffClock() = default;
  // Pauses for `d`, or until `ctx` ends: the read that follows then fails with its error, so a
  // cancelled caller does not sit the pause out.
  virtual void Sleep(const support::Context& ctx, support::Clock::duration d) = 0;
};

// The system clock.
std::shared_ptr<BackOffClock> SystemBackOffClock();

// What a patch produced. After a forced replacement `Patch` is the modified configuration and
// `Object` the created (or restored) object; `Object` may be set even when `Err` is.
struct PatchResult {
  std::string Patch;                     // the bytes sent or computed; empty when none
  std::unique_ptr<kube::Object> Object;  // null when none
  std::optional<support::Error> Err;
};

struct Patcher {
  bool Overwrite = false;  // carried for callers; nothing here reads it
  // A patch still in conflict after the retries, or rejected as invalid, is followed by deleting
  // the object and creating it anew.
  bool Force = false;
  // Propagation of that deletion: "Foreground" when true, "Orphan" when false.
  bool Cascade = false;
  // Every write of the patcher as a server-side dry run.
  bool ServerDryRun = false;
  // Seconds; negative: the server's default.
  int64_t GracePeriod = -1;
  // Conflict retries; 0 stands for maxPatchRetry, which Patch writes back.
  int Retries = 0;
  // The bound of a forced replacement: the wait for the deletion, the deadline of the creations.
  support::Clock::duration Timeout{};
  // When present, the patch carries it, so that the server refuses it once the object changed.
  std::optional<std::string> ResourceVersion;
  kube::RESTMapping Mapping;
  std::shared_ptr<helper> Helper;
  std::shared_ptr<ResourceDeleter> DynamicClient;
  std::shared_ptr<BackOffClock> BackOff;
  std::optional<std::string> OpenapiSchema;  // nothing here reads it

  // Sends the patch that turns `current` into `modified` (the desired configuration's encoding,
  // normally carrying its own last-applied annotation). `source` names where the configuration
  // came from, for error texts only. When nothing is to change, nothing is sent and `Object` is a
  // copy of `current`.
  PatchResult Patch(const support::Context& ctx, const kube::Object& current,
                    const std::string& modified, const std::string& source, const std::string& ns,
                    const std::string& name);

  // One attempt.
  PatchResult patchSimple(const support::Context& ctx, const kube::Object& obj,
                          const std::string& modified, const std::string& source,
                          const std::string& ns, const std::string& name);

  // Deletes the object, waits for it to go and creates it from `modified`, or brings `original`
  // back when that creation fails. Runs under a deadline of its own once the deletion is sent.
  PatchResult deleteAndCreate(const support::Context& ctx, const kube::Object& original,
                              const std::string& modified, const std::string& ns,
                              const std::string& name);

  support::Result<void> deleteObject(const support::Context& ctx, const std::string& ns,
                                     const std::string& name);
};

support::Result<void> runDelete(const support::Context& ctx, const std::string& ns,
                                const std::string& name, const kube::RESTMapping& mapping,
                                ResourceDeleter& c, bool cascade, int64_t gracePeriod,
                                bool serverDryRun);

// Names the configuration's source in an error. An API status error stays one (same status,
// message "error when <verb> \"<source>\": <message>"); others are wrapped with
// "failed for <verb> \"<source>\"". An empty source returns `err` itself.
support::Error addSourceToErr(std::string_view verb, std::string_view source,
                              const support::Error& err);

// The patch with metadata.resourceVersion set to `rv` (removed when `rv` is empty).
support::Result<std::string> addResourceVersion(std::string_view patch, std::string_view rv);

}  // namespace client
