/*
 * Brings a live object to a wanted configuration with a three-way merge patch. Patch calls
 * patchSimple, and after a conflict it reads the object again and computes a new patch from that
 * state. If the server still reports a conflict, or calls the object invalid, and Force is set,
 * deleteAndCreate replaces the object and tries to put the old one back when the replacement
 * cannot be created. Outcomes travel in a PatchResult, whose Err tells failure from success.
 */
#include "extensions/pkg/kubernetes/client/patcher.h"

#include <utility>

#include <fmt/format.h>

#include "extensions/pkg/kubernetes/client/apply_annotation.h"
#include "extensions/pkg/kubernetes/client/metadata_accessor.h"
#include "kube/errors/errors.h"
#include "kube/patch/merge_patch.h"
#include "kube/unstructured/json_value.h"
#include "kube/unstructured/unstructured.h"
#include "support/quote.h"
#include "support/retry.h"

namespace client {

namespace {

// Adapts the dynamic client to ResourceDeleter, so that runDelete depends on the interface alone.
// It shares ownership of the client.
class dynamicResourceDeleter : public ResourceDeleter {
 public:
  explicit dynamicResourceDeleter(std::shared_ptr<kube::DynamicClient> c) : c_(std::move(c)) {}
  support::Result<void> Delete(const support::Context& ctx,
                               const kube::GroupVersionResource& resource, const std::string& ns,
                               const std::string& name,
                               const kube::DeleteOptions& options) override {
    return c_->Resource(resource).Namespace(ns).Delete(ctx, name, options);
  }

 private:
  std::shared_ptr<kube::DynamicClient> c_;
};

class systemBackOffClock : public BackOffClock {
 public:
  // The outcome of the wait is dropped: a wait that fails does not end the retry loop in Patch,
  // whose next read gets the same context.
  void Sleep(const support::Context& ctx, support::Clock::duration d) override {
    (void)support::Sleep(ctx, d);
  }
};

PatchResult failed(support::Error err, std::string patch = {}) {
  PatchResult r;
  r.Patch = std::move(patch);
  r.Err = std::move(err);
  return r;
}

// The object as a diagnostic shows it: its JSON form.
std::string describe(const kube::Object& obj) { return obj.EncodeObject(); }

}  // namespace

std::shared_ptr<ResourceDeleter> NewResourceDeleter(std::shared_ptr<kube::DynamicClient> c) {
  return std::make_shared<dynamicResourceDeleter>(std::move(c));
}

std::shared_ptr<BackOffClock> SystemBackOffClock() {
  static const auto clock = std::make_shared<systemBackOffClock>();
  return clock;
}

// Names the source in an error while keeping its kind. A status error stays one, with only the
// message changed in a copy, so checks on its reason or code still work; other errors are wrapped.
// With verb "patching" and source "a.yaml", a status message "x" becomes: error when patching
// "a.yaml": x. An empty source returns the error unchanged.
support::Error addSourceToErr(std::string_view verb, std::string_view source,
                              const support::Error& err) {
  if (source.empty()) return err;
  if (const kube::Status* status = kube::OwnStatus(err)) {
    kube::Status s = *status;
    s.Message = fmt::format("error when {} {}: {}", verb, support::Quote(source), status->Message);
    return kube::NewStatusError(std::move(s));
  }
  return support::Wrap(err, fmt::format("failed for {} {}", verb, support::Quote(source)));
}

support::Result<std::string> addResourceVersion(std::string_view patch, std::string_view rv) {
  auto doc = kube::ParseJson(patch);
  if (!doc) return doc.error();
  if (!doc->is_object()) {
    return support::Errorf(
        "json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
        doc->type_name());
  }
  // A resource version in a patch makes the server answer with a conflict if the live object has
  // moved on. An empty one removes the field instead of writing "", which leaves the patch without
  // that check.
  if (rv.empty()) {
    kube::RemoveNestedField(*doc, {"metadata", "resourceVersion"});
  } else if (auto r = kube::SetNestedField(*doc, std::string(rv), {"metadata", "resourceVersion"});
             !r) {
    return r.error();
  }
  return kube::EncodeJson(*doc);
}

support::Result<void> runDelete(const support::Context& ctx, const std::string& ns,
                                const std::string& name, const kube::RESTMapping& mapping,
                                ResourceDeleter& c, bool cascade, int64_t gracePeriod,
                                bool serverDryRun) {
  kube::DeleteOptions options;
  // A negative period leaves the field unset, so the server's default applies; zero is sent as a
  // real value and asks for immediate deletion.
  if (gracePeriod >= 0) options.GracePeriodSeconds = gracePeriod;
  if (serverDryRun) options.DryRun = {std::string(kube::kDryRunAll)};
  // Foreground keeps the owner until its blocking dependents are deleted; orphan leaves the
  // dependents in place.
  options.PropagationPolicy = std::string(cascade ? kube::kDeletePropagationForeground
                                                  : kube::kDeletePropagationOrphan);
  return c.Delete(ctx, mapping.Resource, ns, name, options);
}

support::Result<void> Patcher::deleteObject(const support::Context& ctx, const std::string& ns,
                                            const std::string& name) {
  // Checked here because runDelete takes the deleter by reference and cannot receive a null one.
  if (!DynamicClient) return support::Error("patcher has no dynamic client to delete with");
  return runDelete(ctx, ns, name, Mapping, *DynamicClient, Cascade, GracePeriod, ServerDryRun);
}

PatchResult Patcher::patchSimple(const support::Context& ctx, const kube::Object& obj,
                                 const std::string& modified, const std::string& source,
                                 const std::string& ns, const std::string& name) {
  auto current = UnstructuredEncoder()(obj);
  if (!current) {
    return failed(
        addSourceToErr(fmt::format("serializing current configuration from: {}", describe(obj)),
                       source, current.error()));
  }
  auto original = GetOriginalConfiguration(obj);
  if (!original) {
    return failed(
        addSourceToErr(fmt::format("retrieving original configuration from: {}", describe(obj)),
                       source, original.error()));
  }

  // Fields in the original but not in the modified configuration are deleted, while fields found
  // only in the current object are kept. Original {a:1, b:2}, modified {a:1} and current {a:1,
  // b:2, c:3} give {b:null}.
  auto patch = kube::CreateThreeWayMergePatch(*original, modified, *current);
  if (!patch) {
    if (kube::IsPreconditionFailed(patch.error())) {
      return failed(addSourceToErr("at least one of apiVersion, kind and name was changed", source,
                                   patch.error()));
    }
    return failed(
        addSourceToErr(fmt::format("creating patch with original: {}, modified: {}, current: {}",
                                   *original, modified, *current),
                       source, patch.error()));
  }

  // Nothing to change: no request is sent and the result holds a copy of the object passed in.
  // This must come before the resource version is added, since the patch would then no longer
  // equal "{}".
  if (*patch == "{}") {
    PatchResult r;
    r.Patch = std::move(*patch);
    r.Object = obj.DeepCopyObject();
    return r;
  }

  if (ResourceVersion) {
    auto with_rv = addResourceVersion(*patch, *ResourceVersion);
    if (!with_rv) {
      return failed(addSourceToErr("insert resourceVersion in patch", source, with_rv.error()));
    }
    patch = std::move(with_rv);
  }

  kube::PatchOptions options;
  if (ServerDryRun) options.DryRun = {std::string(kube::kDryRunAll)};

  PatchResult r;
  auto patched = Helper->Patch(ctx, ns, name, kube::kMergePatchType, *patch, &options);
  // Moved only after the request, which reads the same string. It is set on failure too, so the
  // caller can show what was sent.
  r.Patch = std::move(*patch);
  if (patched) {
    r.Object = std::move(*patched);
  } else {
    r.Err = patched.error();
  }
  return r;
}

PatchResult Patcher::Patch(const support::Context& ctx, const kube::Object& current,
                           const std::string& modified, const std::string& source,
                           const std::string& ns, const std::string& name) {
  PatchResult result = patchSimple(ctx, current, modified, source, ns, name);
  // Zero stands for the default limit. The member itself is changed, so later calls on this
  // Patcher use that limit as well.
  if (Retries == 0) Retries = maxPatchRetry;

  // The object last read: the caller's until a conflict makes us read it again.
  std::unique_ptr<kube::Object> reread;
  // Only conflicts are retried; success or another error ends the loop. The first attempt is not
  // counted, so a limit of 5 allows up to 6 patch requests.
  for (int i = 1; i <= Retries && result.Err && kube::IsConflict(*result.Err); ++i) {
    // The first triesBeforeBackOff retries go out at once and later ones wait. If it were 1, retry
    // 1 would not wait and retry 2 would.
    if (i > triesBeforeBackOff) {
      (BackOff ? BackOff : SystemBackOffClock())->Sleep(ctx, backOffPeriod);
    }
    // The patch is a difference against the live object, so after a conflict it has to be computed
    // from a new read. A failed read ends the whole call with that error and an empty Patch.
    auto got = Helper->Get(ctx, ns, name, false);
    if (!got) return failed(got.error());
    reread = std::move(*got);
    result = patchSimple(ctx, *reread, modified, source, ns, name);
  }

  // An invalid result, such as a change to an immutable field, gets here without retries, because
  // reading again would not help. The newest state read is handed over, since it is what a restore
  // would recreate.
  if (result.Err && (kube::IsConflict(*result.Err) || kube::IsInvalid(*result.Err)) && Force) {
    return deleteAndCreate(ctx, reread ? *reread : current, modified, ns, name);
  }
  return result;
}

// Deletes the object, waits until it is gone, then creates the modified one. Patch in the result
// is the full modified configuration, not a difference.
PatchResult Patcher::deleteAndCreate(const support::Context& ctx, const kube::Object& original,
                                     const std::string& modified, const std::string& ns,
                                     const std::string& name) {
  if (auto r = deleteObject(ctx, ns, name); !r) return failed(r.error(), modified);

  // Once the object is gone it must come back, whatever happens to the caller's context: the
  // replacement runs to its own deadline.
  auto [replace_ctx, cancel] = support::WithTimeout(support::Context::Background(), Timeout);
  // Runs the cancel function on whichever return is taken, releasing the timeout's resources.
  struct cancelOnReturn {
    support::CancelFunc& f;
    ~cancelOnReturn() { f(); }
  } cancel_on_return{cancel};

  // A delete request can return while the object still exists, for instance while finalizers run,
  // and a create would then be refused as a duplicate. The first check is immediate, later ones
  // follow at one-second intervals; only not-found counts as gone, and another read error stops
  // the wait.
  auto gone = support::PollImmediate(replace_ctx, std::chrono::seconds(1), Timeout,
                                     [&]() -> support::Result<bool> {
                                       auto got = Helper->Get(replace_ctx, ns, name, false);
                                       if (got) return false;
                                       if (kube::IsNotFound(got.error())) return true;
                                       return got.error();
                                     });
  if (!gone) {
    // A read cut short by the replacement's own deadline means the object outlived the wait.
    auto ctx_err = replace_ctx.Err();
    if (ctx_err && ctx_err->Is(support::DeadlineExceeded())) {
      return failed(support::ErrWaitTimeout(), modified);
    }
    return failed(gone.error(), modified);
  }

  auto desired = kube::Unstructured::FromJson(modified);
  if (!desired) return failed(desired.error(), modified);

  kube::CreateOptions options;
  if (ServerDryRun) options.DryRun = {std::string(kube::kDryRunAll)};

  PatchResult r;
  r.Patch = modified;
  auto created = Helper->Create(replace_ctx, ns, true, *desired, &options);
  if (created) {
    r.Object = std::move(*created);
    return r;
  }
  // The server refuses to create an object that carries a resource version, and the object as
  // last read carries one: without it the restore could never succeed and the object would stay
  // deleted.
  support::Result<std::unique_ptr<kube::Object>> restored = support::Error("not restored");
  if (auto previous = ToUnstructured(original); previous) {
    previous->SetResourceVersion("");
    restored = Helper->Create(replace_ctx, ns, true, *previous, &options);
  } else {
    restored = Helper->Create(replace_ctx, ns, true, original, &options);
  }
  if (!restored) {
    // Both failures are reported: the restore error is wrapped in a message that carries the
    // create error's text.
    r.Err = support::Wrap(restored.error(), fmt::format("restore object when {} occurred",
                                                        created.error().Message()));
    return r;
  }
  // After a successful restore, Object and Err are both set: the old object is back, but the
  // requested change failed. Callers must therefore judge by Err, not by the presence of Object.
  r.Object = std::move(*restored);
  r.Err = created.error();
  return r;
}

}  // namespace client
