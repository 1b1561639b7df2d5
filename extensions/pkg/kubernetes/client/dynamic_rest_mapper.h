// A REST mapper that notices kinds installed after it was built: a kind lookup that finds nothing
// waits, reads discovery again and asks once more, a few times with a growing wait.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kube/config/rest_config.h"
#include "kube/discovery/discovery_client.h"
#include "kube/discovery/rest_mapper.h"
#include "support/context.h"
#include "support/error.h"

namespace client {

// Reloads allowed per lookup.
inline constexpr int dynamicRestMapperMaxRetries = 3;
// The wait before the n-th reload of a lookup is n times this.
inline constexpr std::chrono::milliseconds unitBackoffRetryTime{500};

// What the mapper's tests replace; production uses the defaults.
struct DynamicRestMapperOptions {
  // The pause before a reload; default: the calling thread sleeps.
  std::function<void(support::Clock::duration)> sleep;
  // Builds a delegate from discovery data; default: kube::NewDiscoveryRESTMapper.
  std::function<std::shared_ptr<kube::RESTMapper>(const std::vector<kube::APIGroupResources>&)>
      newMapper;
};

class dynamicRestMapper : public kube::RESTMapper {
 public:
  dynamicRestMapper(std::shared_ptr<kube::DiscoveryInterface> client, int maxRetries,
                    DynamicRestMapperOptions options);

  // Reads discovery (without holding `mux`) and puts a mapper built from it in place. On failure
  // the delegate stays as it was.
  support::Result<void> reload(const support::Context& ctx);
  // Whether the lookup that failed with `err` (null: it succeeded) should be made again: only a
  // no-kind-match error of the lookup itself, with retries left, after a wait and a successful
  // reload. A failed reload goes to the facility's global error handlers.
  bool reloadOnError(const support::Error* err, int remainingRetries);

  support::Result<kube::GroupVersionKind> KindFor(
      const kube::GroupVersionResource& resource) override;
  support::Result<std::vector<kube::GroupVersionKind>> KindsFor(
      const kube::GroupVersionResource& resource) override;
  support::Result<kube::RESTMapping> RESTMapping(const kube::GroupKind& gk,
                                                 const std::vector<std::string>& versions) override;
  support::Result<std::vector<kube::RESTMapping>> RESTMappings(
      const kube::GroupKind& gk, const std::vector<std::string>& versions) override;
  support::Result<kube::GroupVersionResource> ResourceFor(
      const kube::GroupVersionResource& input) override;
  support::Result<std::string> ResourceSingularizer(const std::string& resource) override;
  support::Result<std::vector<kube::GroupVersionResource>> ResourcesFor(
      const kube::GroupVersionResource& input) override;

  // The discovery client the delegates are built from.
  std::shared_ptr<kube::DiscoveryInterface> client;
  // Replaced whole by each reload, never changed in place; lookups take one snapshot and finish
  // on it.
  class Slot {
   public:
    std::shared_ptr<kube::RESTMapper> load() const {
      std::lock_guard lock(mu_);
      return current_;
    }
    void store(std::shared_ptr<kube::RESTMapper> next) {
      std::lock_guard lock(mu_);
      current_.swap(next);
    }  // the old delegate goes after the lock, when `next` does

   private:
    // A plain lock rather than std::atomic<std::shared_ptr>: libstdc++ 12's releases its
    // internal lock after a read with a relaxed store, which ThreadSanitizer reports as a race
    // with the next replacement.
    mutable std::mutex mu_;
    std::shared_ptr<kube::RESTMapper> current_;
  };
  Slot delegate;
  int maxRetries;
  // Held while a new delegate is built and put in place.
  std::mutex mux;

 private:
  template <class T, class Lookup>
  support::Result<T> withReload(const Lookup& lookup);

  DynamicRestMapperOptions options_;
};

// A mapper over `client` whose first delegate comes from a discovery made now.
support::Result<std::shared_ptr<dynamicRestMapper>> newDynamicRESTMapper(
    const support::Context& ctx, std::shared_ptr<kube::DiscoveryInterface> client, int maxRetries,
    DynamicRestMapperOptions options = {});

// The same over a discovery client of its own for `cfg`.
support::Result<std::shared_ptr<dynamicRestMapper>> newDynamicRESTMapper(
    const support::Context& ctx, const kube::RestConfig& cfg, int maxRetries);

}  // namespace client
