// The Kubernetes meta records and kinds: everything of records.h and object.h, plus the kinds
// every API group shares (Status, the request options, WatchEvent) and the discovery documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kube/codec/codec.h"
#include "kube/meta/object.h"
#include "kube/meta/quantity.h"
#include "kube/meta/records.h"
#include "kube/meta/time.h"

namespace kube {

// URL query parameters, in byte order of their keys (as Go's url.Values sends them).
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------------------------
// Status

inline constexpr std::string_view kStatusSuccess = "Success";
// The value sets in this header are plain strings, so a value without a constant can be held as
// well. The constants are string_views: one can be assigned to a std::string field, but
// std::string s = kStatusFailure does not compile, because that conversion is explicit.
inline constexpr std::string_view kStatusFailure = "Failure";

using StatusReason = std::string;
using CauseType = std::string;

struct StatusCause : Copyable<StatusCause> {
  // Travels under the key "reason", so the C++ name and the JSON key differ here.
  CauseType Type;
  std::string Message;
  std::string Field;

  bool operator==(const StatusCause&) const = default;
  // This initializer is not compiled in the context of the complete class, so json must stand
  // below the fields it names. The same holds for the other structs here.
  static constexpr auto json = fields(field("reason", &StatusCause::Type, omitEmpty),
                                      field("message", &StatusCause::Message, omitEmpty),
                                      field("field", &StatusCause::Field, omitEmpty));
};

struct StatusDetails : Copyable<StatusDetails> {
  std::string Name;
  std::string Group;
  std::string Kind;
  // The type is written kube::UID because the field takes over the name UID inside the struct; a
  // class may not use a name first for the type and then for its own member. The TypeMeta fields
  // below are qualified for the same reason.
  kube::UID UID;
  std::vector<StatusCause> Causes;
  // The wait in seconds the server suggests before a retry; 0 means no suggestion and is left out
  // of the JSON.
  int32_t RetryAfterSeconds = 0;

  bool operator==(const StatusDetails&) const = default;
  static constexpr auto json = fields(
      field("name", &StatusDetails::Name, omitEmpty),
      field("group", &StatusDetails::Group, omitEmpty),
      field("kind", &StatusDetails::Kind, omitEmpty), field("uid", &StatusDetails::UID, omitEmpty),
      field("causes", &StatusDetails::Causes, omitEmpty),
      field("retryAfterSeconds", &StatusDetails::RetryAfterSeconds, omitEmpty));
};

// The API server's answer to a request that returns no object: a failure, or the success of a
// delete.
struct Status : PlainKind<Status> {
  kube::TypeMeta TypeMeta;
  // A record rather than an optional, so "metadata" is written even when nothing in it is set,
  // despite omitEmpty (see Time::EncodeJson for the rule). Details, an optional, leaves no key
  // when absent.
  kube::ListMeta ListMeta;
  // A field may share the name of its class only while the class declares no constructor, so
  // giving Status a constructor would mean renaming this field.
  std::string Status;  // kStatusSuccess or kStatusFailure
  std::string Message;
  StatusReason Reason;
  std::optional<StatusDetails> Details;
  // The HTTP status code of the answer, such as 404 or 409; 0 means unset.
  int32_t Code = 0;

  // Inside the class, Status alone names the string field, so the parameter type needs kube::. In
  // front of ::, as in &Status::Code, lookup ignores fields and finds the class.
  bool operator==(const kube::Status&) const = default;
  static constexpr auto json = fields(
      inlined(&Status::TypeMeta), field("metadata", &Status::ListMeta, omitEmpty),
      field("status", &Status::Status, omitEmpty), field("message", &Status::Message, omitEmpty),
      field("reason", &Status::Reason, omitEmpty), field("details", &Status::Details, omitEmpty),
      field("code", &Status::Code, omitEmpty));
};

// ---------------------------------------------------------------------------------------------
// Request options. Each travels as URL query parameters (ToQuery: the keys of its JSON form,
// empty values of omit-empty fields left out, present optional values kept even when zero, lists
// as one parameter per element) and, for DeleteOptions, also as a body.

using ResourceVersionMatch = std::string;
inline constexpr std::string_view kResourceVersionMatchNotOlderThan = "NotOlderThan";
// Both constants qualify ResourceVersion: Exact asks for the list at just that version,
// NotOlderThan for one at least as fresh.
inline constexpr std::string_view kResourceVersionMatchExact = "Exact";

// Serves lists and watches alike: Watch turns the same request into a stream of WatchEvents. Limit
// and Continue page through a list, while AllowWatchBookmarks and SendInitialEvents concern a
// watch.
struct ListOptions : PlainKind<ListOptions> {
  kube::TypeMeta TypeMeta;
  std::string LabelSelector;
  std::string FieldSelector;
  bool Watch = false;
  bool AllowWatchBookmarks = false;
  // Empty and "0" are different requests. An empty string sends no parameter; "0" is not empty, so
  // it is sent and lets the server answer with any version it has cached.
  std::string ResourceVersion;
  kube::ResourceVersionMatch ResourceVersionMatch;
  // Optional so that 0 can be told from unset: 0 is sent as timeoutSeconds=0, while Limit, a plain
  // number, is left out at 0.
  std::optional<int64_t> TimeoutSeconds;
  int64_t Limit = 0;
  // The token from the previous page's list metadata. With Limit 500, a list of 1200 objects takes
  // three requests, and the second and third carry the token of the page before.
  std::string Continue;
  // Has three states: unset sends nothing, while true and false are both sent.
  std::optional<bool> SendInitialEvents;

  QueryParams ToQuery() const;

  bool operator==(const ListOptions&) const = default;
  static constexpr auto json = fields(
      inlined(&ListOptions::TypeMeta),
      field("labelSelector", &ListOptions::LabelSelector, omitEmpty),
      field("fieldSelector", &ListOptions::FieldSelector, omitEmpty),
      field("watch", &ListOptions::Watch, omitEmpty),
      field("allowWatchBookmarks", &ListOptions::AllowWatchBookmarks, omitEmpty),
      field("resourceVersion", &ListOptions::ResourceVersion, omitEmpty),
      field("resourceVersionMatch", &ListOptions::ResourceVersionMatch, omitEmpty),
      field("timeoutSeconds", &ListOptions::TimeoutSeconds, omitEmpty),
      field("limit", &ListOptions::Limit, omitEmpty),
      field("continue", &ListOptions::Continue, omitEmpty),
      field("sendInitialEvents", &ListOptions::SendInitialEvents, omitEmpty));
};

struct GetOptions : PlainKind<GetOptions> {
  kube::TypeMeta TypeMeta;
  std::string ResourceVersion;

  QueryParams ToQuery() const;

  bool operator==(const GetOptions&) const = default;
  static constexpr auto json = fields(
      inlined(&GetOptions::TypeMeta),
      field("resourceVersion", &GetOptions::ResourceVersion, omitEmpty));
};

using DeletionPropagation = std::string;
inline constexpr std::string_view kDeletePropagationOrphan = "Orphan";
inline constexpr std::string_view kDeletePropagationBackground = "Background";
// Orphan leaves the dependents in place, Background removes the owner first and the dependents
// afterwards, and Foreground keeps the owner until the dependents that block its deletion are
// gone.
inline constexpr std::string_view kDeletePropagationForeground = "Foreground";

// The only dry-run value the API knows.
inline constexpr std::string_view kDryRunAll = "All";

// Conditions the server checks before it deletes; an unset field is not checked. A UID keeps the
// request from removing a newer object that was created under the same name.
struct Preconditions : Copyable<Preconditions> {
  std::optional<kube::UID> UID;
  std::optional<std::string> ResourceVersion;

  bool operator==(const Preconditions&) const = default;
  static constexpr auto json = fields(
      field("uid", &Preconditions::UID, omitEmpty),
      field("resourceVersion", &Preconditions::ResourceVersion, omitEmpty));
};

struct DeleteOptions : PlainKind<DeleteOptions> {
  kube::TypeMeta TypeMeta;
  std::optional<int64_t> GracePeriodSeconds;
  std::optional<kube::Preconditions> Preconditions;
  // The older way to choose what PropagationPolicy chooses. The server refuses a request with
  // both, and ToQuery sends whichever are set, so the caller must pick one.
  std::optional<bool> OrphanDependents;
  std::optional<DeletionPropagation> PropagationPolicy;
  std::vector<std::string> DryRun;

  // Preconditions have no query form; they travel only in the body.
  QueryParams ToQuery() const;

  bool operator==(const DeleteOptions&) const = default;
  static constexpr auto json = fields(
      inlined(&DeleteOptions::TypeMeta),
      field("gracePeriodSeconds", &DeleteOptions::GracePeriodSeconds, omitEmpty),
      field("preconditions", &DeleteOptions::Preconditions, omitEmpty),
      field("orphanDependents", &DeleteOptions::OrphanDependents, omitEmpty),
      field("propagationPolicy", &DeleteOptions::PropagationPolicy, omitEmpty),
      field("dryRun", &DeleteOptions::DryRun, omitEmpty));
};

// fieldValidation values.
inline constexpr std::string_view kFieldValidationIgnore = "Ignore";
inline constexpr std::string_view kFieldValidationWarn = "Warn";
// For unknown or duplicate fields in the sent object, Ignore drops them silently, Warn accepts the
// request with a warning and Strict fails it.
inline constexpr std::string_view kFieldValidationStrict = "Strict";

struct CreateOptions : PlainKind<CreateOptions> {
  kube::TypeMeta TypeMeta;
  std::vector<std::string> DryRun;
  // The name under which the server records who owns the fields this request sets.
  std::string FieldManager;
  std::string FieldValidation;

  QueryParams ToQuery() const;

  bool operator==(const CreateOptions&) const = default;
  static constexpr auto json = fields(
      inlined(&CreateOptions::TypeMeta), field("dryRun", &CreateOptions::DryRun, omitEmpty),
      field("fieldManager", &CreateOptions::FieldManager, omitEmpty),
      field("fieldValidation", &CreateOptions::FieldValidation, omitEmpty));
};

// Has the same fields as CreateOptions but is a type of its own, with its own json and ToQuery. A
// parameter shared by creates, updates and patches has to be changed in each of the three.
struct UpdateOptions : PlainKind<UpdateOptions> {
  kube::TypeMeta TypeMeta;
  std::vector<std::string> DryRun;
  std::string FieldManager;
  std::string FieldValidation;

  QueryParams ToQuery() const;

  bool operator==(const UpdateOptions&) const = default;
  static constexpr auto json = fields(
      inlined(&UpdateOptions::TypeMeta), field("dryRun", &UpdateOptions::DryRun, omitEmpty),
      field("fieldManager", &UpdateOptions::FieldManager, omitEmpty),
      field("fieldValidation", &UpdateOptions::FieldValidation, omitEmpty));
};

struct PatchOptions : PlainKind<PatchOptions> {
  kube::TypeMeta TypeMeta;
  std::vector<std::string> DryRun;
  // Meant for server-side apply, where true takes over fields that another manager owns. Optional
  // because a present false is sent as force=false, which differs from sending nothing.
  std::optional<bool> Force;
  std::string FieldManager;
  std::string FieldValidation;

  QueryParams ToQuery() const;

  bool operator==(const PatchOptions&) const = default;
  static constexpr auto json = fields(
      inlined(&PatchOptions::TypeMeta), field("dryRun", &PatchOptions::DryRun, omitEmpty),
      field("force", &PatchOptions::Force, omitEmpty),
      field("fieldManager", &PatchOptions::FieldManager, omitEmpty),
      field("fieldValidation", &PatchOptions::FieldValidation, omitEmpty));
};

// ---------------------------------------------------------------------------------------------
// Watch events

inline constexpr std::string_view kWatchEventAdded = "ADDED";
inline constexpr std::string_view kWatchEventModified = "MODIFIED";
inline constexpr std::string_view kWatchEventDeleted = "DELETED";
// A bookmark reports progress only: its object carries a resourceVersion from which a later watch
// can resume, not a change to an object.
inline constexpr std::string_view kWatchEventBookmark = "BOOKMARK";
inline constexpr std::string_view kWatchEventError = "ERROR";

// One line of a watch stream: the event type and the object as JSON text (a Status for ERROR).
struct WatchEvent : PlainKind<WatchEvent> {
  // Not listed in json, so it has no part in the event's JSON form, though operator== still
  // compares it.
  kube::TypeMeta TypeMeta;
  std::string Type;
  // Held undecoded because the type to decode it into depends on Type: a Status for ERROR, the
  // watched kind otherwise.
  RawExtension Object;

  bool operator==(const WatchEvent&) const = default;
  static constexpr auto json = fields(field("type", &WatchEvent::Type),
                                      field("object", &WatchEvent::Object));
};

// ---------------------------------------------------------------------------------------------
// Discovery documents

struct ServerAddressByClientCIDR : Copyable<ServerAddressByClientCIDR> {
  std::string ClientCIDR;
  std::string ServerAddress;

  bool operator==(const ServerAddressByClientCIDR&) const = default;
  static constexpr auto json = fields(
      field("clientCIDR", &ServerAddressByClientCIDR::ClientCIDR),
      field("serverAddress", &ServerAddressByClientCIDR::ServerAddress));
};

// The version appears twice: for the apps group, GroupVersion is "apps/v1" and Version is "v1".
struct GroupVersionForDiscovery : Copyable<GroupVersionForDiscovery> {
  std::string GroupVersion;
  std::string Version;

  bool operator==(const GroupVersionForDiscovery&) const = default;
  static constexpr auto json = fields(
      field("groupVersion", &GroupVersionForDiscovery::GroupVersion),
      field("version", &GroupVersionForDiscovery::Version));
};

// The answer of /api: the core group's versions.
struct APIVersions : PlainKind<APIVersions> {
  kube::TypeMeta TypeMeta;
  std::vector<std::string> Versions;
  // Lacks omitEmpty, so the key is written even when the list is empty; APIGroup leaves the same
  // key out.
  std::vector<ServerAddressByClientCIDR> ServerAddressByClientCIDRs;

  bool operator==(const APIVersions&) const = default;
  static constexpr auto json = fields(
      inlined(&APIVersions::TypeMeta), field("versions", &APIVersions::Versions),
      field("serverAddressByClientCIDRs", &APIVersions::ServerAddressByClientCIDRs));
};

// Serves both as a document of its own and as an element of APIGroupList, so each element there
// has its own TypeMeta.
struct APIGroup : PlainKind<APIGroup> {
  kube::TypeMeta TypeMeta;
  std::string Name;
  std::vector<GroupVersionForDiscovery> Versions;
  // One of Versions, the one the server prefers clients to use. It is a copy, not an index, and
  // nothing here checks that it occurs in the list.
  GroupVersionForDiscovery PreferredVersion;
  std::vector<ServerAddressByClientCIDR> ServerAddressByClientCIDRs;

  bool operator==(const APIGroup&) const = default;
  static constexpr auto json = fields(
      inlined(&APIGroup::TypeMeta), field("name", &APIGroup::Name),
      field("versions", &APIGroup::Versions),
      field("preferredVersion", &APIGroup::PreferredVersion, omitEmpty),
      field("serverAddressByClientCIDRs", &APIGroup::ServerAddressByClientCIDRs, omitEmpty));
};

// The answer of /apis: every named group.
struct APIGroupList : PlainKind<APIGroupList> {
  kube::TypeMeta TypeMeta;
  std::vector<APIGroup> Groups;

  bool operator==(const APIGroupList&) const = default;
  static constexpr auto json = fields(inlined(&APIGroupList::TypeMeta),
                                      field("groups", &APIGroupList::Groups));
};

// One resource or subresource; a subresource has a slash in Name, as in "deployments/scale".
struct APIResource : Copyable<APIResource> {
  std::string Name;
  std::string SingularName;
  // Written even when false, so a cluster-scoped resource says so explicitly.
  bool Namespaced = false;
  // Group and Version are empty when they equal those of the enclosing list. They are set when the
  // kind comes from elsewhere: deployments/scale in apps/v1 has group autoscaling, version v1 and
  // kind Scale.
  std::string Group;
  std::string Version;
  std::string Kind;
  std::vector<std::string> Verbs;
  std::vector<std::string> ShortNames;
  std::vector<std::string> Categories;
  std::string StorageVersionHash;

  bool operator==(const APIResource&) const = default;
  static constexpr auto json = fields(
      field("name", &APIResource::Name), field("singularName", &APIResource::SingularName),
      field("namespaced", &APIResource::Namespaced), field("group", &APIResource::Group, omitEmpty),
      field("version", &APIResource::Version, omitEmpty), field("kind", &APIResource::Kind),
      field("verbs", &APIResource::Verbs), field("shortNames", &APIResource::ShortNames, omitEmpty),
      field("categories", &APIResource::Categories, omitEmpty),
      field("storageVersionHash", &APIResource::StorageVersionHash, omitEmpty));
};

// The answer of /api/v1 or /apis/<group>/<version>: the resources of one group version.
struct APIResourceList : PlainKind<APIResourceList> {
  kube::TypeMeta TypeMeta;
  std::string GroupVersion;
  // Travels under the key "resources". Entries with an empty Group or Version take theirs from
  // GroupVersion above, so an entry taken out of the list needs that value kept with it.
  std::vector<APIResource> APIResources;

  bool operator==(const APIResourceList&) const = default;
  static constexpr auto json = fields(inlined(&APIResourceList::TypeMeta),
                                      field("groupVersion", &APIResourceList::GroupVersion),
                                      field("resources", &APIResourceList::APIResources));
};

}  // namespace kube

// Encoded and decoded by the copy compiled in types.cpp.
KUBE_CODEC_EXTERN(kube::Status);
// Only the top-level kinds are listed. Nested records such as StatusDetails or APIResource have no
// line of their own here or in types.cpp.
KUBE_CODEC_EXTERN(kube::ListOptions);
KUBE_CODEC_EXTERN(kube::GetOptions);
KUBE_CODEC_EXTERN(kube::DeleteOptions);
KUBE_CODEC_EXTERN(kube::CreateOptions);
KUBE_CODEC_EXTERN(kube::UpdateOptions);
KUBE_CODEC_EXTERN(kube::PatchOptions);
KUBE_CODEC_EXTERN(kube::WatchEvent);
KUBE_CODEC_EXTERN(kube::APIVersions);
KUBE_CODEC_EXTERN(kube::APIGroup);
KUBE_CODEC_EXTERN(kube::APIGroupList);
KUBE_CODEC_EXTERN(kube::APIResourceList);
