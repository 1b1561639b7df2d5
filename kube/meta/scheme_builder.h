// How an API group registers its kinds in a scheme: an ordered list of registration functions,
// filled once at start-up and applied to any scheme on demand. It belongs with the scheme, so
// that API groups (which stand above the client library) build on it and nothing here knows them.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "kube/meta/scheme.h"
#include "kube/meta/types.h"
#include "support/error.h"

namespace kube {

// Registers something in a scheme; reports success or why not.
using RegistrationFunc = std::function<support::Result<void>(Scheme&)>;

// Runs `funcs` in order. The first error is returned unchanged and the functions after it are
// not run; what ran before stays registered.
inline support::Result<void> ApplyInOrder(const std::vector<RegistrationFunc>& funcs,
                                          Scheme& scheme) {
  for (const RegistrationFunc& fn : funcs) {
    if (auto r = fn(scheme); !r) return r;
  }
  return support::Ok();
}

// One API group version and the functions that register its kinds.
class SchemeBuilder {
 public:
  explicit SchemeBuilder(kube::GroupVersion group_version)
      : group_version_(std::move(group_version)) {}

  const kube::GroupVersion& GroupVersion() const { return group_version_; }
  const std::vector<RegistrationFunc>& Funcs() const { return funcs_; }

  SchemeBuilder& Register(RegistrationFunc fn) {
    funcs_.push_back(std::move(fn));
    return *this;
  }

  // Appends one function that registers Kinds, in the order given, as kinds of this builder's
  // group version (each under its own record name), then the meta kinds every API group carries
  // (watch event, request options, status and discovery documents).
  template <class... Kinds>
  SchemeBuilder& RegisterKinds() {
    return Register([gv = group_version_](Scheme& scheme) -> support::Result<void> {
      if (auto r = scheme.AddKnownTypes<Kinds...>(gv); !r) return r;
      return scheme.AddMetaKinds(gv);
    });
  }

  // Applies every registration function to `scheme` with the first-error rule of ApplyInOrder.
  support::Result<void> AddToScheme(Scheme& scheme) const { return ApplyInOrder(funcs_, scheme); }

 private:
  kube::GroupVersion group_version_;
  std::vector<RegistrationFunc> funcs_;
};

}  // namespace kube
