// rbac.authorization.k8s.io/v1: roles, bindings and the rules they grant.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kube/codec/codec.h"
#include "kube/meta/object.h"
#include "kube/meta/types.h"

namespace kube {

// One grant: the verbs allowed on the listed resources or URLs. Verbs has no omitEmpty, so its key
// is written even when there is nothing in it, while the other lists vanish when empty. With Verbs
// {"get"} and Resources {"pods"} the JSON holds just those two keys.
struct PolicyRule : Copyable<PolicyRule> {
  std::optional<std::vector<std::string>> Verbs;  // absent is written null, as the API has it
  // The core API group is named by the empty string, so {""} is a list of one element and is
  // written, whereas an empty list is left out.
  std::vector<std::string> APIGroups;
  std::vector<std::string> Resources;
  // Narrows the rule to objects of these names; empty means no narrowing by name.
  std::vector<std::string> ResourceNames;
  std::vector<std::string> NonResourceURLs;

  static constexpr auto json = fields(
      field("verbs", &PolicyRule::Verbs), field("apiGroups", &PolicyRule::APIGroups, omitEmpty),
      field("resources", &PolicyRule::Resources, omitEmpty),
      field("resourceNames", &PolicyRule::ResourceNames, omitEmpty),
      field("nonResourceURLs", &PolicyRule::NonResourceURLs, omitEmpty));
  // Compares lists element by element in order, so {"get","list"} and {"list","get"} are unequal
  // though they grant the same. Absent verbs also differ from a present empty list.
  bool operator==(const PolicyRule&) const = default;
};

// The cluster roles whose rules a cluster role takes in.
struct AggregationRule : Copyable<AggregationRule> {
  std::vector<LabelSelector> ClusterRoleSelectors;

  static constexpr auto json = fields(
      field("clusterRoleSelectors", &AggregationRule::ClusterRoleSelectors, omitEmpty));
};

// Who a binding grants to. Kind and name are written even when empty; the group and namespace only
// when set, so a ServiceAccount "agent" in "ops" gives kind, name and namespace.
struct Subject : Copyable<Subject> {
  std::string Kind;  // "User", "Group" or "ServiceAccount"
  // Empty for a ServiceAccount, which belongs to the core group.
  std::string APIGroup;
  std::string Name;
  // Needed for a ServiceAccount; users and groups have no namespace.
  std::string Namespace;

  static constexpr auto json = fields(
      field("kind", &Subject::Kind), field("apiGroup", &Subject::APIGroup, omitEmpty),
      field("name", &Subject::Name), field("namespace", &Subject::Namespace, omitEmpty));
  bool operator==(const Subject&) const = default;
};

// Points a binding at its role. There is no namespace here: a Role is looked up in the namespace
// of the binding itself. No field has omitEmpty, so all three keys are written even when empty.
struct RoleRef : Copyable<RoleRef> {
  std::string APIGroup;
  // "Role" or "ClusterRole".
  std::string Kind;
  std::string Name;

  static constexpr auto json = fields(field("apiGroup", &RoleRef::APIGroup),
                                      field("kind", &RoleRef::Kind), field("name", &RoleRef::Name));
  bool operator==(const RoleRef&) const = default;
};

struct Role : Kind<Role> {
  // The type is qualified because the member has the same name and hides it inside the struct. The
  // other kinds here do likewise.
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  // Absent and empty are kept apart: without omitEmpty, no value is written as null and a present
  // empty list as [].
  std::optional<std::vector<PolicyRule>> Rules;

  static constexpr auto json = fields(inlined(&Role::TypeMeta),
                                      field("metadata", &Role::ObjectMeta, omitEmpty),
                                      field("rules", &Role::Rules));
  bool operator==(const Role&) const = default;
};

struct RoleList : ListKind<RoleList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // Has no omitEmpty, so a list without roles still writes its items key.
  std::vector<Role> Items;

  static constexpr auto json = fields(inlined(&RoleList::TypeMeta),
                                      field("metadata", &RoleList::ListMeta, omitEmpty),
                                      field("items", &RoleList::Items));
  bool operator==(const RoleList&) const = default;
};

// Grants a role's rules to the subjects within the binding's namespace.
struct RoleBinding : Kind<RoleBinding> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  // Unlike the rules of a Role, an empty list is left out of the JSON, so absent and empty
  // subjects cannot be told apart after decoding.
  std::vector<Subject> Subjects;
  // Written even when it is unset, since the API requires the key.
  kube::RoleRef RoleRef;

  static constexpr auto json = fields(inlined(&RoleBinding::TypeMeta),
                                      field("metadata", &RoleBinding::ObjectMeta, omitEmpty),
                                      field("subjects", &RoleBinding::Subjects, omitEmpty),
                                      field("roleRef", &RoleBinding::RoleRef));
  bool operator==(const RoleBinding&) const = default;
};

struct RoleBindingList : ListKind<RoleBindingList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  std::vector<RoleBinding> Items;

  static constexpr auto json = fields(inlined(&RoleBindingList::TypeMeta),
                                      field("metadata", &RoleBindingList::ListMeta, omitEmpty),
                                      field("items", &RoleBindingList::Items));
  bool operator==(const RoleBindingList&) const = default;
};

// Rules that belong to no namespace, so they can also cover cluster-wide resources and
// non-resource URLs.
struct ClusterRole : Kind<ClusterRole> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  // Follows the same null and [] distinction as in Role. With an aggregation rule set, the control
  // plane fills this list in and overwrites manual changes.
  std::optional<std::vector<PolicyRule>> Rules;
  // Absent for an ordinary cluster role, and then its key is not written.
  std::optional<kube::AggregationRule> AggregationRule;

  static constexpr auto json = fields(
      inlined(&ClusterRole::TypeMeta), field("metadata", &ClusterRole::ObjectMeta, omitEmpty),
      field("rules", &ClusterRole::Rules),
      field("aggregationRule", &ClusterRole::AggregationRule, omitEmpty));
  bool operator==(const ClusterRole&) const = default;
};

struct ClusterRoleList : ListKind<ClusterRoleList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  std::vector<ClusterRole> Items;

  static constexpr auto json = fields(inlined(&ClusterRoleList::TypeMeta),
                                      field("metadata", &ClusterRoleList::ListMeta, omitEmpty),
                                      field("items", &ClusterRoleList::Items));
  bool operator==(const ClusterRoleList&) const = default;
};

// Has the same members and JSON keys as RoleBinding, but grants across the whole cluster, so its
// reference has to name a ClusterRole.
struct ClusterRoleBinding : Kind<ClusterRoleBinding> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  std::vector<Subject> Subjects;
  kube::RoleRef RoleRef;

  static constexpr auto json = fields(inlined(&ClusterRoleBinding::TypeMeta),
                                      field("metadata", &ClusterRoleBinding::ObjectMeta, omitEmpty),
                                      field("subjects", &ClusterRoleBinding::Subjects, omitEmpty),
                                      field("roleRef", &ClusterRoleBinding::RoleRef));
  bool operator==(const ClusterRoleBinding&) const = default;
};

struct ClusterRoleBindingList : ListKind<ClusterRoleBindingList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  std::vector<ClusterRoleBinding> Items;

  static constexpr auto json = fields(
      inlined(&ClusterRoleBindingList::TypeMeta),
      field("metadata", &ClusterRoleBindingList::ListMeta, omitEmpty),
      field("items", &ClusterRoleBindingList::Items));
  bool operator==(const ClusterRoleBindingList&) const = default;
};

}  // namespace kube

// Encoded and decoded by the copy compiled in scheme.cpp.
KUBE_CODEC_EXTERN(kube::Role);
// Each kind and list declared here needs its matching instantiation in scheme.cpp, or the program
// fails to link where the codec is used. Rules, subjects and role references have no line of their
// own, being written as parts of these kinds.
KUBE_CODEC_EXTERN(kube::RoleList);
KUBE_CODEC_EXTERN(kube::RoleBinding);
KUBE_CODEC_EXTERN(kube::RoleBindingList);
KUBE_CODEC_EXTERN(kube::ClusterRole);
KUBE_CODEC_EXTERN(kube::ClusterRoleList);
KUBE_CODEC_EXTERN(kube::ClusterRoleBinding);
KUBE_CODEC_EXTERN(kube::ClusterRoleBindingList);
