// core/v1 records besides the pod: namespaces, config maps, secrets, service accounts, and the
// references between objects.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kube/codec/codec.h"
#include "kube/core/bytes.h"
#include "kube/core/pod.h"
#include "kube/meta/object.h"
#include "kube/meta/types.h"

namespace kube {

// A reference to any object, possibly to a field inside it.
struct ObjectReference : Copyable<ObjectReference> {
  // Plain text, so a reference can name a kind this program has no record for.
  std::string Kind;
  std::string Namespace;
  std::string Name;
  // Tells an object from a later one created under the same name; the name alone cannot.
  std::string UID;
  std::string APIVersion;
  std::string ResourceVersion;
  // Narrows the reference to a part of the object, for example "spec.containers{web}" for the
  // container called web.
  std::string FieldPath;

  // Each key is optional on the wire, so a reference holding just a name encodes to a single key,
  // and readers must cope with any of the others being blank.
  static constexpr auto json = fields(
      field("kind", &ObjectReference::Kind, omitEmpty),
      field("namespace", &ObjectReference::Namespace, omitEmpty),
      field("name", &ObjectReference::Name, omitEmpty),
      field("uid", &ObjectReference::UID, omitEmpty),
      field("apiVersion", &ObjectReference::APIVersion, omitEmpty),
      field("resourceVersion", &ObjectReference::ResourceVersion, omitEmpty),
      field("fieldPath", &ObjectReference::FieldPath, omitEmpty));
  bool operator==(const ObjectReference&) const = default;
};

struct NamespaceSpec {
  // While this list has entries the server keeps a deleted namespace in its terminating phase;
  // each owner removes its own entry when its cleanup is done.
  std::vector<std::string> Finalizers;

  static constexpr auto json = fields(field("finalizers", &NamespaceSpec::Finalizers, omitEmpty));
  bool operator==(const NamespaceSpec&) const = default;
};

// Has no last-update time, unlike DeploymentCondition; the one timestamp marks when Status last
// changed.
struct NamespaceCondition {
  std::string Type;
  std::string Status;
  Time LastTransitionTime;
  std::string Reason;
  std::string Message;

  // Type and status are written even when blank, since a condition means nothing without them; the
  // rest may drop out.
  static constexpr auto json = fields(
      field("type", &NamespaceCondition::Type), field("status", &NamespaceCondition::Status),
      field("lastTransitionTime", &NamespaceCondition::LastTransitionTime, omitEmpty),
      field("reason", &NamespaceCondition::Reason, omitEmpty),
      field("message", &NamespaceCondition::Message, omitEmpty));
  bool operator==(const NamespaceCondition&) const = default;
};

struct NamespaceStatus {
  std::string Phase;  // "Active" or "Terminating"
  std::vector<NamespaceCondition> Conditions;

  static constexpr auto json = fields(field("phase", &NamespaceStatus::Phase, omitEmpty),
                                      field("conditions", &NamespaceStatus::Conditions, omitEmpty));
  bool operator==(const NamespaceStatus&) const = default;
};

struct Namespace : Kind<Namespace> {
  // Qualified because the member shares its type's name. The same holds for ObjectMeta and
  // ListMeta in the records below.
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  NamespaceSpec Spec;
  NamespaceStatus Status;

  // The inlined TypeMeta puts kind and apiVersion at the top level of the object, next to
  // metadata, rather than under a key of their own.
  static constexpr auto json = fields(
      inlined(&Namespace::TypeMeta), field("metadata", &Namespace::ObjectMeta, omitEmpty),
      field("spec", &Namespace::Spec, omitEmpty), field("status", &Namespace::Status, omitEmpty));
  bool operator==(const Namespace&) const = default;
};

struct NamespaceList : ListKind<NamespaceList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  std::vector<Namespace> Items;

  // Items stays in the output even when the list is empty, so a reader finds the key either way.
  static constexpr auto json = fields(inlined(&NamespaceList::TypeMeta),
                                      field("metadata", &NamespaceList::ListMeta, omitEmpty),
                                      field("items", &NamespaceList::Items));
  bool operator==(const NamespaceList&) const = default;
};

struct ConfigMap : Kind<ConfigMap> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  // Three states: unset, false and true. Once the server has stored true, it refuses changes to
  // the data and also refuses to turn the flag back.
  std::optional<bool> Immutable;
  // Being a std::map, it is walked in key order, so the encoded text does not depend on the order
  // of insertion: "b" then "a" comes out as "a" then "b". The API accepts a key in this map or in
  // BinaryData, not in both.
  std::map<std::string, std::string> Data;
  std::map<std::string, Bytes> BinaryData;  // base64 on the wire

  static constexpr auto json = fields(inlined(&ConfigMap::TypeMeta),
                                      field("metadata", &ConfigMap::ObjectMeta, omitEmpty),
                                      field("immutable", &ConfigMap::Immutable, omitEmpty),
                                      field("data", &ConfigMap::Data, omitEmpty),
                                      field("binaryData", &ConfigMap::BinaryData, omitEmpty));
  // Compares the decoded bytes of BinaryData, not their base64 text, so two inputs that differ
  // only in line breaks inside the base64 are equal.
  bool operator==(const ConfigMap&) const = default;
};

struct ConfigMapList : ListKind<ConfigMapList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  std::vector<ConfigMap> Items;

  static constexpr auto json = fields(inlined(&ConfigMapList::TypeMeta),
                                      field("metadata", &ConfigMapList::ListMeta, omitEmpty),
                                      field("items", &ConfigMapList::Items));
  bool operator==(const ConfigMapList&) const = default;
};

// Secret types.
using SecretType = std::string;
// These are views while SecretType is a std::string: comparing the two works directly, but
// initializing a string from one takes an explicit std::string(...). A type outside this list is
// still held as it came.
inline constexpr std::string_view SecretTypeOpaque = "Opaque";
inline constexpr std::string_view SecretTypeServiceAccountToken =
    "kubernetes.io/service-account-token";
inline constexpr std::string_view SecretTypeDockerConfigJson = "kubernetes.io/dockerconfigjson";
inline constexpr std::string_view SecretTypeTLS = "kubernetes.io/tls";

// Its values never go into a log line; callers print names only.
struct Secret : Kind<Secret> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  // Works as in ConfigMap: unset is not the same as false.
  std::optional<bool> Immutable;
  std::map<std::string, Bytes> Data;  // base64 on the wire
  std::map<std::string, std::string> StringData;  // write-only: the server merges it into Data
  SecretType Type;

  // The two maps differ on the wire: "hi" under Data is sent as "aGk=", under StringData as "hi".
  // Putting text that is already base64 into Data would encode it twice.
  static constexpr auto json = fields(
      inlined(&Secret::TypeMeta), field("metadata", &Secret::ObjectMeta, omitEmpty),
      field("immutable", &Secret::Immutable, omitEmpty), field("data", &Secret::Data, omitEmpty),
      field("stringData", &Secret::StringData, omitEmpty), field("type", &Secret::Type, omitEmpty));
  // StringData takes part in the comparison, so a secret built with it differs from the one read
  // back, where the server has moved those values into Data.
  bool operator==(const Secret&) const = default;
};

struct SecretList : ListKind<SecretList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  std::vector<Secret> Items;

  static constexpr auto json = fields(inlined(&SecretList::TypeMeta),
                                      field("metadata", &SecretList::ListMeta, omitEmpty),
                                      field("items", &SecretList::Items));
  bool operator==(const SecretList&) const = default;
};

// Has neither spec nor status: its lists and the flag sit at the top level of the object.
struct ServiceAccount : Kind<ServiceAccount> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  // Full references, whereas ImagePullSecrets holds bare names that are looked up in the account's
  // own namespace.
  std::vector<ObjectReference> Secrets;
  std::vector<LocalObjectReference> ImagePullSecrets;
  // Unset leaves the server's default, which mounts the token; an explicit false turns that off. A
  // pod's own setting of the same name takes precedence.
  std::optional<bool> AutomountServiceAccountToken;

  static constexpr auto json = fields(
      inlined(&ServiceAccount::TypeMeta), field("metadata", &ServiceAccount::ObjectMeta, omitEmpty),
      field("secrets", &ServiceAccount::Secrets, omitEmpty),
      field("imagePullSecrets", &ServiceAccount::ImagePullSecrets, omitEmpty),
      field("automountServiceAccountToken", &ServiceAccount::AutomountServiceAccountToken,
            omitEmpty));
  bool operator==(const ServiceAccount&) const = default;
};

struct ServiceAccountList : ListKind<ServiceAccountList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  std::vector<ServiceAccount> Items;

  static constexpr auto json = fields(inlined(&ServiceAccountList::TypeMeta),
                                      field("metadata", &ServiceAccountList::ListMeta, omitEmpty),
                                      field("items", &ServiceAccountList::Items));
  bool operator==(const ServiceAccountList&) const = default;
};

}  // namespace kube

// Encoded and decoded by the copy compiled in scheme.cpp.
KUBE_CODEC_EXTERN(kube::Namespace);
// These lines stand outside the namespace and therefore name each kind in full. A kind and its
// list are separate codecs: a new pair needs two lines here and two matching instantiations.
KUBE_CODEC_EXTERN(kube::NamespaceList);
KUBE_CODEC_EXTERN(kube::ConfigMap);
KUBE_CODEC_EXTERN(kube::ConfigMapList);
KUBE_CODEC_EXTERN(kube::Secret);
KUBE_CODEC_EXTERN(kube::SecretList);
KUBE_CODEC_EXTERN(kube::ServiceAccount);
KUBE_CODEC_EXTERN(kube::ServiceAccountList);
