// DataProtection: backup settings of a cluster and the state of their credentials.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "intents/pkg/apis/intents/v1alpha1/common_types.h"
#include "kube/codec/codec.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {

using DataProtectionState = std::string;
using DataProtectionCredentialState = std::string;

// One credential entry, used by DataProtectionSpec both as its single CredentialInfo and inside
// its Credentials list. It has to be defined above the spec, because std::optional needs the
// complete type. The struct does not tie its three strings together: any of them may be empty
// while the others are set.
struct CredentialInfo : kube::Copyable<CredentialInfo> {
  std::string ProviderName;
  std::string Name;
  // Held as one string and not as a parsed object, so == compares the text: {"a":1} and {"a": 1}
  // count as different although they mean the same JSON.
  std::string ObjectJSON;

  // Binds each JSON key to a member. The table must stay below the members, since the initializer
  // of a static member can only name what is already declared. The key strings are the stored
  // format: a member can be renamed freely if its pointer here follows, but a changed key no
  // longer matches existing objects.
  static constexpr auto json = kube::fields(
      kube::field("providerName", &CredentialInfo::ProviderName, kube::omitEmpty),
      kube::field("name", &CredentialInfo::Name, kube::omitEmpty),
      kube::field("objectJSON", &CredentialInfo::ObjectJSON, kube::omitEmpty));
  // Compares member by member; the static json table takes no part. A new member joins the
  // comparison by itself, but if its type has no ==, this operator becomes deleted and callers
  // stop compiling.
  bool operator==(const CredentialInfo&) const = default;
};

// Nested by value in DataProtectionStatus, so a status holds one of these even before anything is
// known about the credentials; that case shows as an empty State and three unset optionals.
struct DataProtectionCredentialStatus : kube::Copyable<DataProtectionCredentialStatus> {
  DataProtectionCredentialState State;
  std::optional<kube::Time> LastUpdatedTimestamp;
  std::optional<kube::Time> LastRequestedTimestamp;
  // Optional, so a missing ID and an empty string are different values, and == treats them as
  // different.
  std::optional<std::string> CredentialID;

  // The state key alone lacks omitEmpty; the other three are optional in the struct and marked to
  // be left out when empty.
  static constexpr auto json = kube::fields(
      kube::field("state", &DataProtectionCredentialStatus::State),
      kube::field("lastUpdatedTimestamp", &DataProtectionCredentialStatus::LastUpdatedTimestamp,
                  kube::omitEmpty),
      kube::field("lastRequestedTimestamp", &DataProtectionCredentialStatus::LastRequestedTimestamp,
                  kube::omitEmpty),
      kube::field("credentialID", &DataProtectionCredentialStatus::CredentialID, kube::omitEmpty));
  bool operator==(const DataProtectionCredentialStatus&) const = default;
};

// The optional switches tell "not set" (the installer's default) from an explicit false.
struct DataProtectionSpec : kube::Copyable<DataProtectionSpec> {
  std::optional<bool> UseRestic;
  // The member has the same name as its type, so the type is written with its namespace. Inside
  // this struct the bare name means the member, which is why the next line needs the qualifier
  // too.
  std::optional<v1alpha1::CredentialInfo> CredentialInfo;
  // The elements are optionals, so an entry can be present but empty: a list of one empty entry
  // and one credential has size 2. Test each element before dereferencing it.
  std::vector<std::optional<v1alpha1::CredentialInfo>> Credentials;
  std::optional<bool> EnableAllApiGroupVersionsBackup;
  std::optional<bool> EnableCsiSnapshots;
  // Independent of UseRestic. Each has three states (unset, false, true), so the pair allows nine
  // combinations, and the struct rules none of them out.
  std::optional<bool> UseNodeAgent;

  static constexpr auto json = kube::fields(
      kube::field("useRestic", &DataProtectionSpec::UseRestic, kube::omitEmpty),
      kube::field("credentialInfo", &DataProtectionSpec::CredentialInfo, kube::omitEmpty),
      kube::field("credentials", &DataProtectionSpec::Credentials, kube::omitEmpty),
      kube::field("enableAllApiGroupVersionsBackup",
                  &DataProtectionSpec::EnableAllApiGroupVersionsBackup, kube::omitEmpty),
      kube::field("enableCsiSnapshots", &DataProtectionSpec::EnableCsiSnapshots, kube::omitEmpty),
      kube::field("useNodeAgent", &DataProtectionSpec::UseNodeAgent, kube::omitEmpty));
  bool operator==(const DataProtectionSpec&) const = default;
};

struct DataProtectionStatus : kube::Copyable<DataProtectionStatus> {
  std::string Namespace;
  std::string Version;
  // An alias of std::string: the compiler accepts any text here, and code that branches on the
  // state needs a path for values it does not know.
  DataProtectionState Status;
  std::string Detail;
  DataProtectionCredentialStatus CredentialStatus;
  std::vector<Condition> Conditions;

  // Only conditions is marked omitEmpty. The other five keys are not, so empty strings in them are
  // not subject to that omission.
  static constexpr auto json = kube::fields(
      kube::field("namespace", &DataProtectionStatus::Namespace),
      kube::field("version", &DataProtectionStatus::Version),
      kube::field("status", &DataProtectionStatus::Status),
      kube::field("detail", &DataProtectionStatus::Detail),
      kube::field("credentialStatus", &DataProtectionStatus::CredentialStatus),
      kube::field("conditions", &DataProtectionStatus::Conditions, kube::omitEmpty));
  bool operator==(const DataProtectionStatus&) const = default;
};

// The root object. By Kubernetes convention Spec holds what is wanted and Status what was
// observed, so a change to one should not be written through the other.
struct DataProtection : kube::Kind<DataProtection> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  DataProtectionSpec Spec;
  DataProtectionStatus Status;

  // TypeMeta is inlined, which puts apiVersion and kind at the top level of the object, beside
  // metadata, instead of under a key of their own.
  static constexpr auto json = kube::fields(
      kube::inlined(&DataProtection::TypeMeta),
      kube::field("metadata", &DataProtection::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &DataProtection::Spec, kube::omitEmpty),
      kube::field("status", &DataProtection::Status, kube::omitEmpty));
  bool operator==(const DataProtection&) const = default;
};

struct DataProtectionList : kube::ListKind<DataProtectionList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // Can tell a list that was never set from one that is set but empty. Check it before iterating;
  // == also regards the two as different.
  std::optional<std::vector<DataProtection>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&DataProtectionList::TypeMeta),
      kube::field("metadata", &DataProtectionList::ListMeta, kube::omitEmpty),
      kube::field("items", &DataProtectionList::Items));
  bool operator==(const DataProtectionList&) const = default;
};

}  // namespace intents::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::DataProtection);
// The kind and its list are declared separately, with full names because these lines stand outside
// the namespace. The nested spec and status types get no line of their own here.
KUBE_CODEC_EXTERN(intents::v1alpha1::DataProtectionList);
