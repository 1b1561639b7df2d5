/*
 * Answers REST mapping questions from a replaceable snapshot of the server's discovery data and
 * refreshes it when a kind is not found. Each lookup passes a small callable to withReload, which
 * asks the current delegate and, on a no-match error, lets reloadOnError wait, reload and allow
 * another try. Other errors go straight back to the caller. The delegate is the state shared
 * between threads: reload swaps in a whole new one, while lookups hold on to the one they loaded.
 * A first reload must succeed before lookups can work, which the factory functions see to.
 */
#include "extensions/pkg/kubernetes/client/dynamic_rest_mapper.h"

#include <thread>
#include <utility>

#include "kube/config/klog.h"
#include "kube/discovery/discovery_rest_mapper.h"
#include "kube/rest/rest_client.h"

namespace client {

// Reads nothing from the server: the delegate stays empty until reload runs. Options left unset
// get the real sleep and the discovery-backed mapper.
dynamicRestMapper::dynamicRestMapper(std::shared_ptr<kube::DiscoveryInterface> client,
                                     int maxRetries, DynamicRestMapperOptions options)
    : client(std::move(client)), maxRetries(maxRetries), options_(std::move(options)) {
  if (!options_.sleep) {
    // A pause between tries, not a wait for an event: the lookups have no context to end it.
    options_.sleep = [](support::Clock::duration d) { std::this_thread::sleep_for(d); };
  }
  if (!options_.newMapper) options_.newMapper = kube::NewDiscoveryRESTMapper;
}

support::Result<void> dynamicRestMapper::reload(const support::Context& ctx) {
  auto groups = kube::GetAPIGroupResources(ctx, *client);
  if (!groups) return groups.error();
  // Taken only after discovery has finished, so the network calls do not run under the lock. A
  // failed discovery has already returned, leaving the previous delegate in use.
  std::lock_guard lock(mux);
  delegate.store(options_.newMapper(*groups));
  return support::Ok();
}

// Returns true only if a new delegate is in place and asking again makes sense; a null `err` means
// the lookup succeeded.
bool dynamicRestMapper::reloadOnError(const support::Error* err, int remainingRetries) {
  if (remainingRetries <= 0) return false;
  if (err == nullptr || !kube::IsNoKindMatch(*err)) return false;
  // The wait grows by one unit per try: with maxRetries 3, remainingRetries of 3, 2 and 1 give 1,
  // 2 and 3 units.
  options_.sleep((maxRetries - remainingRetries + 1) * unitBackoffRetryTime);
  // The reload's own error is only reported here; the caller of the lookup gets the no-match error
  // that led to it.
  if (auto r = reload(support::Context::Background()); !r) {
    kube::HandleError(r.error());
    return false;
  }
  return true;
}

// Asks at most maxRetries + 1 times: with 2, that is a lookup, then up to two rounds of reload and
// lookup. The delegate is loaded afresh for each, so a retry sees the new data.
template <class T, class Lookup>
support::Result<T> dynamicRestMapper::withReload(const Lookup& lookup) {
  // One snapshot per call, so that a reload on another thread cannot change it under us.
  auto ask = [&]() -> support::Result<T> {
    auto current = delegate.load();
    if (!current) return support::Error("the REST mapper has read no discovery data yet");
    return lookup(*current);
  };
  support::Result<T> r = ask();
  int remaining = maxRetries;
  while (reloadOnError(r ? nullptr : &r.error(), remaining)) {
    r = ask();
    --remaining;
  }
  return r;
}

// Capturing by reference is fine here and in the lookups below, as withReload runs the callable
// before it returns.
support::Result<kube::GroupVersionKind> dynamicRestMapper::KindFor(
    const kube::GroupVersionResource& resource) {
  return withReload<kube::GroupVersionKind>(
      [&](kube::RESTMapper& m) { return m.KindFor(resource); });
}

support::Result<std::vector<kube::GroupVersionKind>> dynamicRestMapper::KindsFor(
    const kube::GroupVersionResource& resource) {
  return withReload<std::vector<kube::GroupVersionKind>>(
      [&](kube::RESTMapper& m) { return m.KindsFor(resource); });
}

support::Result<kube::RESTMapping> dynamicRestMapper::RESTMapping(
    const kube::GroupKind& gk, const std::vector<std::string>& versions) {
  return withReload<kube::RESTMapping>(
      [&](kube::RESTMapper& m) { return m.RESTMapping(gk, versions); });
}

support::Result<std::vector<kube::RESTMapping>> dynamicRestMapper::RESTMappings(
    const kube::GroupKind& gk, const std::vector<std::string>& versions) {
  return withReload<std::vector<kube::RESTMapping>>(
      [&](kube::RESTMapper& m) { return m.RESTMappings(gk, versions); });
}

support::Result<kube::GroupVersionResource> dynamicRestMapper::ResourceFor(
    const kube::GroupVersionResource& input) {
  return withReload<kube::GroupVersionResource>(
      [&](kube::RESTMapper& m) { return m.ResourceFor(input); });
}

support::Result<std::string> dynamicRestMapper::ResourceSingularizer(const std::string& resource) {
  return withReload<std::string>(
      [&](kube::RESTMapper& m) { return m.ResourceSingularizer(resource); });
}

support::Result<std::vector<kube::GroupVersionResource>> dynamicRestMapper::ResourcesFor(
    const kube::GroupVersionResource& input) {
  return withReload<std::vector<kube::GroupVersionResource>>(
      [&](kube::RESTMapper& m) { return m.ResourcesFor(input); });
}

support::Result<std::shared_ptr<dynamicRestMapper>> newDynamicRESTMapper(
    const support::Context& ctx, std::shared_ptr<kube::DiscoveryInterface> client, int maxRetries,
    DynamicRestMapperOptions options) {
  auto mapper = std::make_shared<dynamicRestMapper>(std::move(client), maxRetries,
                                                    std::move(options));
  // Reads discovery at once under the caller's context, so a mapper that is handed out already has
  // a delegate.
  if (auto r = mapper->reload(ctx); !r) return r.error();
  return mapper;
}

support::Result<std::shared_ptr<dynamicRestMapper>> newDynamicRESTMapper(
    const support::Context& ctx, const kube::RestConfig& cfg, int maxRetries) {
  auto rest = kube::RestClient::New(cfg);
  if (!rest) return rest.error();
  return newDynamicRESTMapper(ctx, kube::DiscoveryClient::New(*rest), maxRetries);
}

}  // namespace client
