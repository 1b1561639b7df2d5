/*
 * Pins down the JSON form and the copy behaviour of the API records. The encode test compares
 * whole strings, the decode tests check which input is accepted, ignored or refused, and the round
 * trip joins both directions through operator==. Two populated fixtures, a Setting and an Inspect,
 * feed the encode, round-trip and deep-copy tests, so a change to either one also means changing
 * the expected JSON. The fixtures are built anew on each call, which lets a test compare an object
 * with a fresh one to show that it was not altered.
 */
#include "intents/pkg/apis/intents/v1alpha1/types.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kube/codec/codec.h"
#include "kube/core/objects.h"
#include "kube/meta/time.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// 2024-05-01T10:00:00Z
const kube::Time kMay1 = kube::Time::FromUnix(1714557600);

// The update time is set on purpose: it encodes as "2024-05-01T10:00:00Z", whereas a Condition
// without one writes "lastUpdateTime":null.
Condition readyCondition() {
  Condition c;
  c.Type = "Ready";
  c.Status = "True";
  c.Reason = "Synced";
  c.LastUpdateTime = kMay1;
  return c;
}

// Fills both levels of optional map entries: one consumer with a report and one without, and
// inside the report one condition with a value and one without. This gives encoding, decoding and
// copying a present and a null entry to handle at each level.
Setting populatedSetting() {
  Setting s;
  s.ObjectMeta.Name = "limits";
  // The embedded config map has its own metadata, so the name has to be set twice and shows up
  // twice in the expected JSON.
  s.Spec.ConfigMap.ObjectMeta.Name = "limits";
  s.Spec.ConfigMap.Data = {{"max", "10"}};
  ConsumerStatus consumer;
  consumer.Name = "agent";
  consumer.Phase = "Applied";
  consumer.ObservedGeneration = 2;
  // Conditions starts out absent, and dereferencing an empty optional is undefined, so the map has
  // to be created before the two entries are added.
  consumer.Conditions.emplace();
  (*consumer.Conditions)["ready"] = readyCondition();
  (*consumer.Conditions)["stale"] = std::nullopt;
  s.Status.ConsumerStatuses["agent"] = consumer;
  // Assigning nullopt creates the key with no value. The expected output is "gone":null, which is
  // not the same as a consumer missing from the map.
  s.Status.ConsumerStatuses["gone"] = std::nullopt;
  return s;
}

// Fills the optional logs and CIS parts, which a zero InspectSpec leaves out, and leaves some
// plain strings empty to show that those are still written, such as "vantorVersion":"".
Inspect populatedInspect() {
  Inspect i;
  i.Spec.InspectionID = "i-1";
  i.Spec.UploadTargetURL = "https://upload.example/i-1?sig=a&b";
  i.Spec.Type = "cis";
  i.Spec.Image.VantorImage = "vantor:1";
  i.Spec.LogsSpec.emplace();
  // The second selector has no value and must keep its place in the list as null instead of being
  // dropped.
  i.Spec.LogsSpec->FieldSelectors = {FieldSelector{.Namespace = "default", .ObjectKind = "Pod"},
                                     std::nullopt};
  i.Spec.LogsSpec->TailLines = 100;
  i.Spec.CISSpec = CisSpec{.CisTargets = {"master", "node"}};
  i.Status.Status = "Running";
  // The event time is a plain number and is written as 1714557600, unlike the condition times,
  // which are written as text.
  i.Status.Events = std::vector<InspectEvent>{
      {.Type = "Normal", .Reason = "Started", .Time = 1714557600}};
  i.Status.Progress = {.TotalTests = 10, .CompletedTests = 4};
  return i;
}

// The encoded text is stored, not the object, because the rows encode records of many different
// types. All encoding therefore happens while the table is built, before the first comparison.
struct EncodeCase {
  std::string name;
  std::string got;
  std::string want;
};

// Strings are compared exactly, so key order, spacing, escaping and the choice between null, an
// empty value and a missing key are all part of what is checked. Reordering a field table is
// enough to make a row fail.
TEST(IntentsEncode, WritesTheWireForm) {
  const std::vector<EncodeCase> cases = {
      // Keys that differ from the field names.
      {"zero ClusterPolicySpec keeps its snake-case keys", kube::Encode(ClusterPolicySpec{}),
       R"({"policy_id":"","policy_version":""})"},
      {"populated ClusterPolicySpec",
       kube::Encode(ClusterPolicySpec{
           .PolicyID = "p-1",
           .PolicyVersion = "3",
           .Bindings = {RoleBinding{.Subjects = {Subject{.Kind = "User", .Name = "alice"}},
                                    .RoleRef = {.APIGroup = "rbac.authorization.k8s.io",
                                                .Kind = "ClusterRole",
                                                .Name = "view"}}}}),
       R"({"policy_id":"p-1","policy_version":"3","bindings":[{"subjects":[{"kind":"User","name":"alice"}],)"
       R"("roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"ClusterRole","name":"view"}}]})"},
      {"ClusterPolicyStatus generation", kube::Encode(ClusterPolicyStatus{.ObservedGeneration = 3}),
       R"({"observedGeneration":3})"},
      {"ManagedSecretStatus generation", kube::Encode(ManagedSecretStatus{.ObservedGeneration = 3}),
       R"({"observed_generation":3})"},
      {"DetachConfigStatus list key",
       kube::Encode(DetachConfigStatus{.ExtensionStatuses = {{.Name = "metrics", .Status = "Detached"}}}),
       R"({"extensionStatus":[{"name":"metrics","status":"Detached"}]})"},
      {"DataProtectionActionSpec raw", kube::Encode(DataProtectionActionSpec{.RawJson = R"({"a":1})", .Action = "backup"}),
       R"({"raw":"{\"a\":1}","action":"backup","version":""})"},
      {"zero ManagedGitRepositorySpec writes only the interval", kube::Encode(ManagedGitRepositorySpec{}),
       R"({"interval":"0s"})"},
      {"populated ManagedGitRepositorySpec",
       kube::Encode(ManagedGitRepositorySpec{.Url = "https://git.example/repo",
                                             .SecretRef = kube::LocalObjectReference{.Name = "creds"},
                                             .Interval = {1min},
                                             .Reference = GitRepositoryRef{.SemVer = ">=1.0.0"},
                                             .Unmanage = true}),
       R"({"url":"https://git.example/repo","secretRef":{"name":"creds"},"interval":"1m0s",)"
       R"("ref":{"semver":"\u003e=1.0.0"},"unmanage":true})"},
      {"zero ManagedHelmRepositorySpec", kube::Encode(ManagedHelmRepositorySpec{}), R"({"url":"","interval":"0s"})"},
      // Lists and maps without omit-empty, optional records.
      {"zero SyncConfigurationSpec: null lists, zero durations written",
       kube::Encode(SyncConfigurationSpec{}),
       R"({"watchResources":null,"listResources":null,"pollInterval":"0s","resyncInterval":"0s"})"},
      {"populated SyncConfigurationSpec",
       kube::Encode(SyncConfigurationSpec{.WatchResources = std::vector<std::string>{},
                                          .ListResources = std::vector<std::string>{"pods"},
                                          .PollInterval = {30s},
                                          .ResyncInterval = {1h}}),
       R"({"watchResources":[],"listResources":["pods"],"pollInterval":"30s","resyncInterval":"1h0m0s"})"},
      {"zero LogUploadSpec", kube::Encode(LogUploadSpec{}), R"({"labels":null,"uploadPath":""})"},
      {"zero InspectStatus", kube::Encode(InspectStatus{}),
       R"({"status":"","lastModified":"","events":null,"progress":{"totalTests":0,"completedTests":0}})"},
      {"zero InspectSpec leaves out absent logs and CIS specs", kube::Encode(InspectSpec{}),
       R"({"inspectionID":"","uploadTargetURL":"","type":"","image":{"vantorImage":"","vantorVersion":"",)"
       R"("kubeVersion":"","pluginImage":"","distribution":""}})"},
      {"populated Inspect", kube::Encode(populatedInspect()),
       R"({"metadata":{"creationTimestamp":null},"spec":{"inspectionID":"i-1",)"
       R"("uploadTargetURL":"https://upload.example/i-1?sig=a\u0026b","type":"cis",)"
       R"("image":{"vantorImage":"vantor:1","vantorVersion":"","kubeVersion":"","pluginImage":"","distribution":""},)"
       R"("logsSpec":{"fieldSelectors":[{"namespace":"default","objectKind":"Pod"},null],"tailLines":100},)"
       R"("cisSpec":{"cisTargets":["master","node"]}},)"
       R"("status":{"status":"Running","lastModified":"",)"
       R"("events":[{"type":"Normal","reason":"Started","message":"","time":1714557600}],)"
       R"("progress":{"totalTests":10,"completedTests":4}}})"},
      {"zero ConsumerStatus writes null conditions", kube::Encode(ConsumerStatus{}),
       R"({"name":"","phase":"","observedGeneration":0,"message":"","conditions":null})"},
      {"zero SettingStatus", kube::Encode(SettingStatus{}), R"({})"},
      {"populated Setting: maps of optional records",
       kube::Encode(populatedSetting()),
       R"({"metadata":{"name":"limits","creationTimestamp":null},)"
       R"("spec":{"configMap":{"metadata":{"name":"limits","creationTimestamp":null},"data":{"max":"10"}}},)"
       R"("status":{"consumer_statuses":{"agent":{"name":"agent","phase":"Applied","observedGeneration":2,)"
       R"("message":"","conditions":{"ready":{"type":"Ready","status":"True","reason":"Synced",)"
       R"("lastUpdateTime":"2024-05-01T10:00:00Z"},"stale":null}},"gone":null}}})"},
      {"zero DataProtectionSpec", kube::Encode(DataProtectionSpec{}), R"({})"},
      {"DataProtectionSpec: present false is written, absent credential is null",
       kube::Encode(DataProtectionSpec{.UseRestic = false,
                                       .Credentials = {CredentialInfo{.Name = "aws"}, std::nullopt}}),
       R"({"useRestic":false,"credentials":[{"name":"aws"},null]})"},
      {"zero DataProtectionStatus", kube::Encode(DataProtectionStatus{}),
       R"({"namespace":"","version":"","status":"","detail":"","credentialStatus":{"state":""}})"},
      {"DataProtectionCredentialStatus optional time and text",
       kube::Encode(DataProtectionCredentialStatus{.State = "Valid",
                                                   .LastUpdatedTimestamp = kMay1,
                                                   .CredentialID = ""}),
       R"({"state":"Valid","lastUpdatedTimestamp":"2024-05-01T10:00:00Z","credentialID":""})"},
      {"DataProtectionActionStatus optional integers",
       kube::Encode(DataProtectionActionStatus{.Status = "Running", .Total = 0, .Remaining = 5}),
       R"({"status":"Running","total":0,"remaining":5})"},
      // Base64 bytes.
      {"zero GenericPolicySpec", kube::Encode(GenericPolicySpec{}), R"({})"},
      {"GenericPolicySpec resources: bytes, absent, empty",
       kube::Encode(GenericPolicySpec{
           .Resources = {SerializedResource::FromText("kind: Pod\n"), SerializedResource{},
                         SerializedResource{.Bytes = std::vector<uint8_t>{}},
                         SerializedResource{.Bytes = std::vector<uint8_t>{0xfb, 0xff}}}}),
       R"({"resources":["a2luZDogUG9kCg==",null,"","+/8="]})"},
      // uint16 and the integer enum.
      {"zero SampleCounterSpec", kube::Encode(SampleCounterSpec{}),
       R"({"username":"","count":0,"namespace":"","operation":""})"},
      {"largest SampleCounterSpec count", kube::Encode(SampleCounterSpec{.Username = "u", .Count = 65535}),
       R"({"username":"u","count":65535,"namespace":"","operation":""})"},
      {"RoleBindingScope as its number",
       kube::Encode(ManagedPackageInstallSpec{.RoleBindingScope = Namespace}),
       R"({"roleBindingScope":2,"packageRef":{"versionSelection":{}},"inlineValuesRef":{}})"},
      {"zero ManagedPackageInstallStatus", kube::Encode(ManagedPackageInstallStatus{}),
       R"({"applicationStatus":{}})"},
      // Raw JSON, selectors and API status.
      {"zero RemoteResourcePatch", kube::Encode(RemoteResourcePatch{}), R"({"type":"","data":null})"},
      {"zero RemoteResourceActionSpec writes resource, never an absent patch",
       kube::Encode(RemoteResourceActionSpec{}), R"({"resource":null})"},
      {"populated RemoteResourceActionSpec",
       kube::Encode(RemoteResourceActionSpec{
           .Type = "Patch",
           .Resource = {R"({"apiVersion":"v1","kind":"ConfigMap"})"},
           .Patch = RemoteResourcePatch{.Type = "application/merge-patch+json", .Data = {R"({"data":{"k":"v"}})"}}}),
       R"({"type":"Patch","resource":{"apiVersion":"v1","kind":"ConfigMap"},)"
       R"("patch":{"type":"application/merge-patch+json","data":{"data":{"k":"v"}}}})"},
      {"zero RemoteResourceActionStatus", kube::Encode(RemoteResourceActionStatus{}),
       R"({"result":{"error":{"metadata":{}},"resource":null}})"},
      {"RemoteResourceActionResult with an API status",
       [] {
         // A lambda that is called on the spot turns these assignments into the single expression
         // the row needs.
         RemoteResourceActionResult r;
         r.Error.Status = "Failure";
         // The quotes inside the message have to come out escaped, so the expected JSON contains
         // configmaps \"x\" not found.
         r.Error.Message = "configmaps \"x\" not found";
         r.Error.Reason = "NotFound";
         // The code is written as the number 404. The resource is left unset and appears as null
         // after the error.
         r.Error.Code = 404;
         return kube::Encode(r);
       }(),
       R"({"error":{"metadata":{},"status":"Failure","message":"configmaps \"x\" not found",)"
       R"("reason":"NotFound","code":404},"resource":null})"},
      {"zero NamespaceQuotaPolicySpec", kube::Encode(NamespaceQuotaPolicySpec{}),
       R"({"namespaceSelector":{},"policy":null})"},
      {"populated NamespaceQuotaPolicySpec",
       kube::Encode(NamespaceQuotaPolicySpec{.NamespaceSelector = {.MatchLabels = {{"team", "a"}}},
                                             .Policy = {R"({"hard":{"pods":"10"}})"}}),
       R"({"namespaceSelector":{"matchLabels":{"team":"a"}},"policy":{"hard":{"pods":"10"}}})"},
      {"CustomRoleSpec with Kubernetes rules",
       kube::Encode(CustomRoleSpec{.Rules = {kube::PolicyRule{}}, .AggregationRule = kube::AggregationRule{}}),
       R"({"rules":[{"verbs":null}],"aggregationRule":{}})"},
      {"zero ManagedSecretSpec writes the whole secret", kube::Encode(ManagedSecretSpec{}),
       R"({"secret":{"metadata":{"creationTimestamp":null}}})"},
      {"Condition without update time", kube::Encode(Condition{}),
       R"({"type":"","status":"","lastUpdateTime":null})"},
      {"zero ManagedHelmReleaseSpec writes its records", kube::Encode(ManagedHelmReleaseSpec{}),
       R"({"chartRef":{},"inlineConfigRef":{},"interval":"0s"})"},
      {"zero ScheduleSpec", kube::Encode(ScheduleSpec{}),
       R"({"rate":"","scheduleID":"","inspectionSpec":{"type":"","image":{"vantorImage":"","vantorVersion":"",)"
       R"("kubeVersion":"","pluginImage":"","distribution":""}}})"},
      {"zero ScheduleStatus", kube::Encode(ScheduleStatus{}),
       R"({"lastScheduledRun":"","inspectionID":"","status":"","numQueued":0})"},
      // Kinds whose spec or status has no fields.
      {"zero SampleTrackerCleanup", kube::Encode(SampleTrackerCleanup{}),
       R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{"state":""}})"},
      {"zero GenericPolicy", kube::Encode(GenericPolicy{}),
       R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{}})"},
      {"zero SyncConfiguration", kube::Encode(SyncConfiguration{}),
       R"({"metadata":{"creationTimestamp":null},"spec":{"watchResources":null,"listResources":null,)"
       R"("pollInterval":"0s","resyncInterval":"0s"},"status":{}})"},
      {"list kind with absent items", kube::Encode(ManagedSecretList{}), R"({"metadata":{},"items":null})"},
  };
  // The trace adds the row's name to a failure, and EXPECT_EQ lets the remaining rows run, so one
  // run reports all the rows that differ.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Checks both ends of the range and the inputs that a careless conversion would accept: narrowing
// to 16 bits would turn 65536 into 0, 70000 into 4464 and -1 into 65535.
TEST(IntentsDecode, SampleCounterCountIsAnUnsigned16BitNumber) {
  struct Case {
    std::string json;
    bool ok;
    // Read only in rows where ok is true; in the failing rows the 0 is a filler.
    uint16_t want;
  };
  // The null row expects success with 0: null leaves the field at its default and is not treated
  // as a wrong type.
  const std::vector<Case> cases = {
      {R"({"count":65535})", true, 65535}, {R"({"count":0})", true, 0},
      {R"({"count":null})", true, 0},      {R"({"count":70000})", false, 0},
      {R"({"count":65536})", false, 0},    {R"({"count":-1})", false, 0},
      {R"({"count":1.5})", false, 0},      {R"({"count":"7"})", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = kube::Decode<SampleCounterSpec>(c.json);
    // A fatal check, because the code below reads either the value or the error according to c.ok,
    // and the result has to hold the matching one. A mismatch ends the test, so later rows are not
    // tried.
    ASSERT_EQ(s.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(s->Count, c.want);
    } else {
      // The error has to name the key, so that a user can find the bad field in a larger object.
      EXPECT_THAT(s.error().Message(), HasSubstr("count"));
    }
  }
}

// Covers the decoding side of SerializedResource through the spec that holds a list of them: first
// the accepted forms, then the refused ones.
TEST(IntentsDecode, SerializedResources) {
  // The literal is raw, so \n reaches the JSON parser as an escape and becomes a real line break
  // inside the base64 text. The last element must still decode to "hello", which shows that line
  // breaks are skipped.
  auto g = kube::Decode<GenericPolicySpec>(R"({"resources":["aGVsbG8=",null,"","aGVs\nbG8="]})");
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  // Fatal, since the lines below index the elements 0 to 3.
  ASSERT_EQ(g->Resources.size(), 4u);
  EXPECT_EQ(g->Resources[0], SerializedResource::FromText("hello"));
  // A null element has no bytes, while "" in the next element has bytes of length zero. The two
  // are checked separately because IsEmptyJson() is true for both.
  EXPECT_FALSE(g->Resources[1].Bytes.has_value());
  ASSERT_TRUE(g->Resources[2].Bytes.has_value());
  EXPECT_TRUE(g->Resources[2].Bytes->empty());
  EXPECT_EQ(g->Resources[3], SerializedResource::FromText("hello"));

  // In order: padding missing, a character outside the alphabet, data after the padding, a number
  // in place of a string, and a single string in place of the list.
  for (const char* bad : {R"({"resources":["aGVsbG8"]})", R"({"resources":["aGV*bG8="]})",
                          R"({"resources":["aGVsbG8=aGVs"]})", R"({"resources":[17]})",
                          R"({"resources":"aGVsbG8="})"}) {
    SCOPED_TRACE(bad);
    auto r = kube::Decode<GenericPolicySpec>(bad);
    ASSERT_FALSE(r.has_value());
    // Only the name of the list is required in the message, so the test does not fix the rest of
    // the wording.
    EXPECT_THAT(r.error().Message(), HasSubstr("resources"));
  }
}

// A key counts only when it is spelled exactly as in the field table, including case. Other
// spellings are skipped without an error, so a mistyped key shows up as a default value and not as
// a failed decode.
TEST(IntentsDecode, KeysMatchExactly) {
  // Even "PolicyID", the name of the C++ member, is ignored; only "policy_id" sets it. The wrong
  // keys come first and carry a different value, so a loose match would be noticed.
  auto cp = kube::Decode<ClusterPolicySpec>(
      R"({"policyID":"wrong","PolicyID":"wrong","policy_id":"p"})");
  ASSERT_TRUE(cp.has_value());
  EXPECT_EQ(cp->PolicyID, "p");

  // ManagedSecretStatus uses the snake-case key, while ClusterPolicyStatus writes the same member
  // as "observedGeneration". The first decode succeeds and leaves the generation at 0, and only
  // the second sets it to 5.
  auto ms = kube::Decode<ManagedSecretStatus>(R"({"observedGeneration":5})");
  ASSERT_TRUE(ms.has_value());
  EXPECT_EQ(ms->ObservedGeneration, 0);
  ms = kube::Decode<ManagedSecretStatus>(R"({"observed_generation":5})");
  ASSERT_TRUE(ms.has_value());
  EXPECT_EQ(ms->ObservedGeneration, 5);

  // "CISSpec" and "cisSpec" differ only in case, which is enough for the first to be ignored and
  // the optional to stay absent.
  auto spec = kube::Decode<InspectSpec>(R"({"CISSpec":{"cisTargets":["x"]}})");
  ASSERT_TRUE(spec.has_value());
  EXPECT_FALSE(spec->CISSpec.has_value());
  spec = kube::Decode<InspectSpec>(R"({"cisSpec":{"cisTargets":["x"]}})");
  ASSERT_TRUE(spec.has_value());
  ASSERT_TRUE(spec->CISSpec.has_value());
  EXPECT_EQ(spec->CISSpec->CisTargets, std::vector<std::string>{"x"});

  // The member is called Reference but its key is "ref". The tag under "reference" must not leak
  // in, so Tag is expected to be empty while SemVer is "1.x".
  auto repo = kube::Decode<ManagedGitRepositorySpec>(
      R"({"reference":{"tag":"v1"},"ref":{"semver":"1.x"}})");
  ASSERT_TRUE(repo.has_value());
  ASSERT_TRUE(repo->Reference.has_value());
  EXPECT_EQ(repo->Reference->SemVer, "1.x");
  EXPECT_EQ(repo->Reference->Tag, "");
}

// Follows null through optional lists, maps of optional records and raw JSON, and checks that it
// is neither dropped nor turned into an empty value.
TEST(IntentsDecode, AbsentAndEmptyStayApart) {
  // One list is null and the other is [], so a decoder that treats them alike fails one of the
  // checks below.
  auto sync = kube::Decode<SyncConfigurationSpec>(R"({"watchResources":null,"listResources":[]})");
  ASSERT_TRUE(sync.has_value());
  EXPECT_FALSE(sync->WatchResources.has_value());
  ASSERT_TRUE(sync->ListResources.has_value());
  EXPECT_TRUE(sync->ListResources->empty());

  // Nulls at two depths: consumer "a" has no report, and consumer "b" has a report in which
  // condition "x" has no value. Both keys must survive, hence the expected size of 2.
  auto status = kube::Decode<SettingStatus>(
      R"({"consumer_statuses":{"a":null,"b":{"conditions":{"x":null}}}})");
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  ASSERT_EQ(status->ConsumerStatuses.size(), 2u);
  EXPECT_FALSE(status->ConsumerStatuses.at("a").has_value());
  const auto& b = status->ConsumerStatuses.at("b");
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b->Conditions.has_value());
  // The count comes before at(), which would throw if the key had been dropped.
  ASSERT_EQ(b->Conditions->count("x"), 1u);
  EXPECT_FALSE(b->Conditions->at("x").has_value());

  auto ra = kube::Decode<RemoteResourceActionSpec>(
      R"({"resource":{"b":1,"a":[true,null]},"patch":null})");
  ASSERT_TRUE(ra.has_value()) << ra.error().Message();
  // Raw holds the parsed value written out again in compact form with its keys sorted, so "a" now
  // precedes "b". The null inside the array is kept, while the null given for the patch means no
  // patch.
  EXPECT_EQ(ra->Resource.Raw, R"({"a":[true,null],"b":1})");
  EXPECT_FALSE(ra->Patch.has_value());
}

// A value of the wrong type has to fail the decode instead of leaving a default behind, also when
// it is nested below "spec".
TEST(IntentsDecode, WrongTypesFail) {
  // Each row pairs an input with the key its error must mention. A duration is refused both as
  // text that does not parse and as a bare number, and the last row gives a list where a record is
  // expected.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"spec":{"pollInterval":"soon"}})", "pollInterval"},
      {R"({"spec":{"pollInterval":30}})", "pollInterval"},
      {R"({"spec":{"watchResources":"pods"}})", "watchResources"},
      {R"({"status":[]})", "status"},
  };
  for (const auto& [json, key] : cases) {
    SCOPED_TRACE(json);
    auto s = kube::Decode<SyncConfiguration>(json);
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().Message(), HasSubstr(key));
  }
  // No coercion from text to bool: "yes" is an error and does not count as true.
  auto d = kube::Decode<DataProtectionSpec>(R"({"useRestic":"yes"})");
  ASSERT_FALSE(d.has_value());
  EXPECT_THAT(d.error().Message(), HasSubstr("useRestic"));
  // 4294967296 is 2 to the power of 32, one more than 32 bits can hold. Cut down to 32 bits it
  // would become 0, so the range has to be checked before the number is stored in the enum.
  auto r = kube::Decode<ManagedPackageInstallSpec>(R"({"roleBindingScope":4294967296})");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("roleBindingScope"));
}

// Decoding the encoded text must give back an equal object. This finds fields that are written
// under one key and read under another, or whose null and empty forms are mixed up on the way
// back.
TEST(IntentsDecode, RoundTripsPopulatedKinds) {
  const Setting setting = populatedSetting();
  auto s = kube::Decode<Setting>(kube::Encode(setting));
  // Fatal, because the comparison below dereferences the result; the decode error is printed to
  // explain a failure.
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(*s, setting);

  const Inspect inspect = populatedInspect();
  auto i = kube::Decode<Inspect>(kube::Encode(inspect));
  ASSERT_TRUE(i.has_value()) << i.error().Message();
  EXPECT_EQ(*i, inspect);

  ManagedGitRepository repo;
  // Ninety seconds is not a whole number of minutes, so the text form has to carry the seconds as
  // well.
  repo.Spec.Interval = {90s};
  repo.Spec.Reference = GitRepositoryRef{.Branch = "main"};
  repo.Status.Conditions = {readyCondition()};
  auto r = kube::Decode<ManagedGitRepository>(kube::Encode(repo));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, repo);
}

// Each part changes a copy at several depths and then checks the source, since a copy that shared
// a map, a vector or an optional record would show the change there too.
TEST(IntentsDeepCopy, CopiesShareNothing) {
  const Setting source = populatedSetting();
  std::unique_ptr<Setting> copy = source.DeepCopy();
  // The edits reach different layers: removing a map entry, changing a condition inside a report,
  // filling an entry that was null, and overwriting a value in the embedded config map.
  copy->Status.ConsumerStatuses.erase("gone");
  (*copy->Status.ConsumerStatuses.at("agent")->Conditions)["ready"]->Status = "False";
  (*copy->Status.ConsumerStatuses.at("agent")->Conditions)["stale"] = Condition{};
  copy->Spec.ConfigMap.Data["max"] = "20";
  // Comparing with a newly built fixture covers the whole object, not just the members edited
  // above.
  EXPECT_EQ(source, populatedSetting());

  GenericPolicySpec policy{
      .Resources = {SerializedResource::FromText("abc"), SerializedResource{}}};
  GenericPolicySpec policy_copy;
  // This form writes into an object the caller already has, in contrast to DeepCopy(), which
  // returns a new one in a unique_ptr.
  policy.DeepCopyInto(policy_copy);
  // Changes one byte in place and, on the next line, gives bytes to the element that had none; the
  // source must keep "abc" and its absent element.
  policy_copy.Resources[0].Bytes->at(0) = 'X';
  policy_copy.Resources[1].Bytes.emplace();
  EXPECT_EQ(policy.Resources[0], SerializedResource::FromText("abc"));
  EXPECT_FALSE(policy.Resources[1].Bytes.has_value());

  const DataProtectionSpec dp{.UseRestic = true,
                              .Credentials = {CredentialInfo{.Name = "a"}, std::nullopt}};
  std::unique_ptr<DataProtectionSpec> dp_copy = dp.DeepCopy();
  *dp_copy->UseRestic = false;
  // Covers optionals inside a list: one is changed through its value and the other goes from
  // absent to present. The source must still hold "a" and the empty slot.
  dp_copy->Credentials[0]->Name = "b";
  dp_copy->Credentials[1] = CredentialInfo{};
  EXPECT_EQ(dp.UseRestic, true);
  EXPECT_EQ(dp.Credentials[0]->Name, "a");
  EXPECT_FALSE(dp.Credentials[1].has_value());

  // The generic copy keeps the dynamic type and every member.
  const Inspect inspect = populatedInspect();
  // The copy comes back as a pointer to the base class, so the cast checks that a real Inspect was
  // made and not a sliced base object. Ownership stays with object; as_inspect only borrows it.
  std::unique_ptr<kube::Object> object = inspect.DeepCopyObject();
  auto* as_inspect = dynamic_cast<Inspect*>(object.get());
  ASSERT_NE(as_inspect, nullptr);
  EXPECT_EQ(*as_inspect, inspect);

  // The null is held in a typed variable because a bare nullptr would not say which record type is
  // meant. Copying a null pointer gives null back.
  const SerializedResource* none = nullptr;
  EXPECT_EQ(kube::DeepCopy(none), nullptr);
}

// The name comes from the type itself, so default objects whose TypeMeta has not been filled in
// already report it. A list kind reports its own name, including the "List" ending.
TEST(IntentsObject, KindNamesAreTheRecordNames) {
  EXPECT_EQ(ClusterPolicy{}.KindName(), "ClusterPolicy");
  EXPECT_EQ(SyncConfigurationList{}.KindName(), "SyncConfigurationList");
  EXPECT_EQ(kube::KindNameOf<Extension>(), "Extension");  // a nested record, never registered
}

}  // namespace
}  // namespace intents::v1alpha1
