// The scheme: which record stands for which group, version and kind, so that JSON from the API
// server becomes a typed object and a typed object knows its kind.
//
//   scheme.AddKnownTypes<Extension, ExtensionList>({"clusters.zelto.tessaly.com", "v1alpha1"});
//   scheme.AddMetaKinds({"clusters.zelto.tessaly.com", "v1alpha1"});
//
// A record's kind name is its unqualified C++ name, or its `static constexpr std::string_view
// kKind` when it declares one (see object.h). Registering the same kind with the same record
// again succeeds and changes nothing; the same kind with another record fails.
//
// Registration happens at start-up; afterwards any number of threads may read the scheme at once
// (reads and writes are guarded, so late registration is safe too).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "kube/meta/object.h"
#include "kube/meta/types.h"
#include "support/error.h"

namespace kube {

// The error detail of a kind or type the scheme does not know; IsNotRegisteredError finds it
// through wraps.
class NotRegisteredError : public support::ErrorDetail {
 public:
  explicit NotRegisteredError(GroupVersionKind gvk) : gvk_(std::move(gvk)) {}
  const GroupVersionKind& Kind() const { return gvk_; }

 private:
  GroupVersionKind gvk_;
};

bool IsNotRegisteredError(const support::Error& err);

// The version of the unversioned kinds (Status and the discovery documents).
inline const GroupVersion kUnversioned{"", "v1"};

class Scheme {
 public:
  using Factory = std::function<std::unique_ptr<Object>()>;

  // `name` appears in error texts ("... in scheme \"<name>\"").
  explicit Scheme(std::string name = "scheme") : name_(std::move(name)) {}
  Scheme(const Scheme&) = delete;
  Scheme& operator=(const Scheme&) = delete;

  const std::string& Name() const { return name_; }

  // Registers each record as a kind of `gv` named by KindNameOf, in the order given.
  template <class... Ts>
  support::Result<void> AddKnownTypes(const GroupVersion& gv) {
    support::Result<void> r;
    (void)((r = add<Ts>(gv.WithKind(KindNameOf<Ts>()))).has_value() && ...);
    return r;
  }

  // Registers the record T under a kind name of the caller's choice.
  template <class T>
  support::Result<void> AddKnownTypeWithName(const GroupVersionKind& gvk) {
    return add<T>(gvk);
  }

  // Registers a kind made by `factory`; `type` is the C++ type of the objects it makes.
  support::Result<void> AddKnownTypeWithName(const GroupVersionKind& gvk, std::type_index type,
                                             Factory factory);

  // The kinds every API group carries: WatchEvent and the option kinds under `gv`, and the
  // unversioned Status, APIVersions, APIGroupList, APIGroup and APIResourceList.
  support::Result<void> AddMetaKinds(const GroupVersion& gv);

  // The kinds of `gv` in the order they were first registered.
  std::vector<GroupVersionKind> KnownKinds(const GroupVersion& gv) const;
  // Every registered kind, in registration order.
  std::vector<GroupVersionKind> AllKinds() const;
  // Every group version that has a kind, in the order of their first registration.
  std::vector<GroupVersion> AllGroupVersions() const;

  bool Recognizes(const GroupVersionKind& gvk) const;

  // A new zero object of the kind, its kind and apiVersion set. Fails with
  // `no kind "<Kind>" is registered for version "<group/version>" in scheme "<name>"`.
  support::Result<std::unique_ptr<Object>> New(const GroupVersionKind& gvk) const;

  // The kind of the object's record. A record registered under several kinds answers with the
  // one its TypeMeta names when that is one of them, else with the first registered. Fails with
  // `no kind is registered for the type <record name> in scheme "<name>"`.
  support::Result<GroupVersionKind> ObjectKinds(const Object& obj) const;
  // Every kind the object's record is registered under, in registration order.
  std::vector<GroupVersionKind> AllObjectKinds(const Object& obj) const;

  // A new object of the kind the document's apiVersion and kind name. Fails when either is
  // missing ("Object 'Kind' is missing in '<json>'"), the kind is not registered, or the
  // document does not decode into the record.
  support::Result<std::unique_ptr<Object>> Decode(std::string_view json) const;

  // Decodes the document into `into`. A document that names a kind (apiVersion and kind) must
  // name one that `into`'s record is registered under, when it is registered at all.
  support::Result<void> DecodeInto(std::string_view json, Object& into) const;

 private:
  struct Entry {
    GroupVersionKind gvk;
    std::type_index type;
    Factory factory;
  };

  template <class T>
  support::Result<void> add(const GroupVersionKind& gvk) {
    static_assert(std::is_base_of_v<Object, T>,
                  "a registered record must derive from kube::Object "
                  "(through kube::Kind, kube::ListKind or kube::PlainKind)");
    return AddKnownTypeWithName(gvk, std::type_index(typeid(T)),
                                [] { return std::unique_ptr<Object>(std::make_unique<T>()); });
  }

  const Entry* findLocked(const GroupVersionKind& gvk) const;
  std::vector<GroupVersionKind> kindsOfLocked(std::type_index type) const;

  std::string name_;
  mutable std::shared_mutex mu_;
  std::vector<Entry> entries_;                       // registration order
  std::map<GroupVersionKind, size_t> by_kind_;       // index into entries_
  std::multimap<std::type_index, size_t> by_type_;   // index into entries_, in order
};

}  // namespace kube
