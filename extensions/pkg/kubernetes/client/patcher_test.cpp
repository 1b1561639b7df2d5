/*
 * Runs a Patcher against one object held in memory and checks both its result and the calls it
 * made, in order. A single fakeServer is helper, deleter and back-off clock at once, so patches,
 * reads, deletions and pauses land in one list and no test sits out a real back-off. Errors queued
 * before the call steer the patcher into its retry, replacement and restore paths. Other tests
 * call runDelete, addSourceToErr and addResourceVersion directly.
 */
#include "extensions/pkg/kubernetes/client/patcher.h"

#include <deque>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extensions/pkg/kubernetes/client/apply_annotation.h"
#include "kube/errors/errors.h"
#include "kube/patch/merge_patch.h"
#include "kube/unstructured/json_value.h"
#include "kube/unstructured/unstructured.h"
#include "support/retry.h"

namespace client {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const kube::GroupResource kWidgets{"example.com", "widgets"};

// The 409 answer, which the patcher meets with a fresh read and another patch until its retries
// are used up.
support::Error conflict() {
  return kube::NewConflict(kWidgets, "w", support::Error("the object has been modified"));
}
// A rejection that is not retried: without Force it goes back to the caller, with Force it leads
// straight to the replacement.
support::Error invalid() {
  return kube::NewInvalid({"example.com", "Widget"}, "w",
                          {kube::FieldInvalid("spec.size", "\"big\"", "too big")});
}

// The leading space separates the marker from the body before it, and without a dry run nothing is
// added, so a recorded call then ends with its body.
std::string dryRunText(const std::vector<std::string>& d) {
  return d.empty() ? "" : " dryRun=" + d[0];
}

// One object of a kind as a server would keep it, with every call the patcher makes on it
// written down in order. Scripted errors answer the next calls of their kind.
class fakeServer : public helper, public ResourceDeleter, public BackOffClock {
 public:
  // Empty means the object does not exist: Get then answers not found, which is how a completed
  // deletion shows. Patch dereferences it unchecked, so it must be set whenever a patch is to
  // succeed.
  std::optional<kube::Unstructured> object;
  // Each call takes one error from the front of its queue and succeeds once the queue is empty:
  // with two conflicts queued, the third patch goes through. A call that takes an error leaves
  // `object` as it was.
  std::deque<support::Error> patch_errors, get_errors, create_errors;
  // When false, a deletion is accepted but the object stays readable, so a wait for it to go
  // cannot end well.
  bool delete_removes = true;
  // Unlike the queues this is not used up: while it is set, each deletion fails.
  std::optional<support::Error> delete_error;
  // Runs once the deletion is recorded but before its outcome is decided, so a test can change
  // things while the request is in progress.
  std::function<void()> on_delete;
  std::vector<std::string> calls;
  std::vector<kube::DeleteOptions> deletions;
  std::vector<support::Context> contexts;  // of the reads and creations after a deletion

  support::Result<std::unique_ptr<kube::Object>> Create(
      const support::Context& ctx, const std::string&, bool modify, const kube::Object& obj,
      const kube::CreateOptions* options) override {
    // Recorded before a scripted error is taken, so failed attempts appear in the list too; the
    // restore tests rely on this to see both creations.
    calls.push_back("create " + obj.EncodeObject() + (modify ? "" : " !modify") +
                    dryRunText(options ? options->DryRun : std::vector<std::string>{}));
    contexts.push_back(ctx);
    if (!create_errors.empty()) return pop(create_errors);
    // Encoding and parsing again gives the server a value of its own, whatever concrete type the
    // caller passed in.
    auto u = kube::Unstructured::FromJson(obj.EncodeObject());
    object = *u;
    return copy();
  }
  support::Result<std::unique_ptr<kube::Object>> Get(const support::Context& ctx,
                                                     const std::string&, const std::string&,
                                                     bool) override {
    calls.emplace_back("get");
    // Reads between conflict retries are recorded here as well, so a test that counts contexts
    // must script no conflict.
    contexts.push_back(ctx);
    if (!get_errors.empty()) return pop(get_errors);
    if (!object) return kube::NewNotFound(kWidgets, "w");
    return copy();
  }
  support::Result<std::unique_ptr<kube::Object>> Patch(const support::Context&, const std::string&,
                                                       const std::string&, std::string_view pt,
                                                       std::string_view data,
                                                       const kube::PatchOptions* options) override {
    // The verb comes first, followed by a space, because the tests cut each entry at its first
    // space to compare only the order of operations.
    calls.push_back("patch " + std::string(pt) + " " + std::string(data) +
                    dryRunText(options ? options->DryRun : std::vector<std::string>{}));
    if (!patch_errors.empty()) return pop(patch_errors);
    auto p = kube::ParseJson(data);
    // The patch is really applied, not just recorded, so members it does not mention survive and
    // the tests can check the resulting object.
    object = kube::Unstructured(kube::MergePatch(object->Object(), *p));
    return copy();
  }
  support::Result<void> Delete(const support::Context&, const kube::GroupVersionResource& resource,
                               const std::string& ns, const std::string& name,
                               const kube::DeleteOptions& options) override {
    calls.push_back("delete " + resource.Resource + " " + ns + "/" + name);
    deletions.push_back(options);
    if (on_delete) on_delete();
    // The error is looked at before the removal, so a refused deletion leaves the object in place.
    if (delete_error) return *delete_error;
    if (delete_removes) object.reset();
    return support::Ok();
  }
  // Returns at once and only notes the length in milliseconds: a one-second back-off becomes
  // "sleep 1000ms".
  void Sleep(const support::Context&, support::Clock::duration d) override {
    calls.push_back(
        "sleep " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms");
  }

 private:
  static support::Error pop(std::deque<support::Error>& q) {
    auto e = q.front();
    q.pop_front();
    return e;
  }
  std::unique_ptr<kube::Object> copy() const {
    // The caller owns a separate copy, so a later patch or deletion on the server cannot change a
    // result already handed out.
    return std::make_unique<kube::Unstructured>(*object);
  }
};

// The configuration as the caller wants it, annotated the way apply sends it.
std::string modifiedFrom(std::string_view json) {
  auto u = kube::Unstructured::FromJson(json);
  auto m = GetModifiedConfiguration(*u, true, UnstructuredEncoder());
  return *m;
}

class PatcherTest : public ::testing::Test {
 protected:
  // Also called again inside a test to start over. It replaces the server and the wiring but
  // leaves Force, Cascade, ServerDryRun, Retries and ResourceVersion as they stand.
  void SetUp() override {
    server = std::make_shared<fakeServer>();
    // On the server: the last apply set size 1; someone else added a label since.
    auto live = kube::Unstructured::FromJson(
        R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w","namespace":"ns",
            "resourceVersion":"7","labels":{"other":"x"}},"spec":{"size":1}})");
    // The last applied configuration has neither the "other" label nor the resource version, so
    // the three-way merge takes both for someone else's and must not remove them.
    auto applied = modifiedFrom(R"({"apiVersion":"example.com/v1","kind":"Widget",
        "metadata":{"name":"w","namespace":"ns"},"spec":{"size":1}})");
    // The live object gets the very annotation text that modifiedFrom produces. If the two
    // differed, even an unchanged configuration would yield a patch of the annotation.
    auto original = kube::Unstructured::FromJson(applied);
    (void)setOriginalConfiguration(
        *live, original->GetAnnotations().at(std::string(kLastAppliedConfigAnnotation)));
    server->object = *live;
    patcher.Mapping = {
        {"example.com", "v1", "widgets"}, {"example.com", "v1", "Widget"}, "namespace"};
    patcher.Helper = server;
    patcher.DynamicClient = server;
    patcher.BackOff = server;
    patcher.Timeout = std::chrono::seconds(5);
  }

  PatchResult patch(std::string_view desired) {
    // A copy, because Patch holds `current` by reference while the fake overwrites or clears its
    // own object.
    auto current = server->object;
    return patcher.Patch(ctx, *current, modifiedFrom(desired), "-", "ns", "w");
  }

  // Same identity as the live object, size 2 instead of 1 and no "other" label: the difference is
  // the size and the annotation that records it.
  static constexpr const char* kBigger =
      R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w","namespace":"ns"},"spec":{"size":2}})";

  support::Context ctx = support::Context::Background();
  std::shared_ptr<fakeServer> server;
  Patcher patcher;
};

TEST_F(PatcherTest, UnchangedConfigurationSendsNothing) {
  auto r = patch(
      R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w","namespace":"ns"},"spec":{"size":1}})");
  ASSERT_FALSE(r.Err) << r.Err->Message();
  // The computed patch is still reported, as an empty JSON object, although no request is made.
  EXPECT_EQ(r.Patch, "{}");
  EXPECT_TRUE(server->calls.empty());
  ASSERT_TRUE(r.Object);
  EXPECT_EQ(r.Object->EncodeObject(), server->object->EncodeObject());
}

TEST_F(PatcherTest, SendsOnlyTheChangeAsMergePatch) {
  auto r = patch(kBigger);
  ASSERT_FALSE(r.Err) << r.Err->Message();
  ASSERT_EQ(server->calls.size(), 1u);
  EXPECT_THAT(server->calls[0],
              StartsWith("patch application/merge-patch+json {\"metadata\":{\"annotations\":"));
  // The two closing braces end the spec and then the patch itself, so size is the last thing sent
  // and no further member follows.
  EXPECT_THAT(server->calls[0], HasSubstr("\"spec\":{\"size\":2}}"));
  EXPECT_EQ(server->object->GetLabels().at("other"), "x");
  EXPECT_EQ(kube::NestedInt64(server->object->Object(), {"spec", "size"}), 2);
}

TEST_F(PatcherTest, FirstConflictIsRetriedAtOnceTheSecondAfterTheBackOff) {
  // One retry more than needed: two conflicts use up two, and the third patch succeeds.
  patcher.Retries = 3;
  server->patch_errors = {conflict(), conflict()};
  auto r = patch(kBigger);
  ASSERT_FALSE(r.Err) << r.Err->Message();
  std::vector<std::string> ops;
  // "sleep 1000ms" is cut to "sleep"; "get" has no space, so find returns npos and substr keeps
  // the whole word.
  for (const auto& c : server->calls) ops.push_back(c.substr(0, c.find(' ')));
  EXPECT_THAT(ops, ElementsAre("patch", "get", "patch", "sleep", "get", "patch"));
  EXPECT_EQ(server->calls[3], "sleep 1000ms");
}

TEST_F(PatcherTest, ZeroRetriesMeanFiveAndTheValueIsWrittenBack) {
  // More conflicts than the patcher can use: six are taken and four remain, so the run ends at the
  // retry limit and not because a patch got through.
  for (int i = 0; i < 10; ++i) server->patch_errors.push_back(conflict());
  auto r = patch(kBigger);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(kube::IsConflict(*r.Err));
  EXPECT_EQ(patcher.Retries, maxPatchRetry);
  int patches = 0, sleeps = 0, gets = 0;
  for (const auto& c : server->calls) {
    patches += c.starts_with("patch");
    sleeps += c.starts_with("sleep");
    gets += c.starts_with("get");
  }
  // The first attempt and five retries make 6 patches. Each retry reads first, giving 5 gets, and
  // since triesBeforeBackOff is 1 the first retry does not pause, giving 4 sleeps.
  EXPECT_EQ(patches, 6);
  EXPECT_EQ(gets, 5);
  EXPECT_EQ(sleeps, 4);
  EXPECT_EQ(server->deletions.size(), 0u) << "no replacement without Force";
}

TEST_F(PatcherTest, ErrorsOtherThanConflictAndInvalidEndAtOnceWhateverForceSays) {
  const support::Error cases[] = {
      kube::NewForbidden(kWidgets, "w", support::Error("no")),
      kube::NewNotFound(kWidgets, "w"),
      kube::NewServerTimeout(kWidgets, "patch", 1),
  };
  for (const auto& err : cases) {
    // A new server for each case, so that the count of one call below covers this case alone.
    SetUp();
    patcher.Force = true;
    server->patch_errors = {err};
    auto r = patch(kBigger);
    ASSERT_TRUE(r.Err);
    // The message is compared whole: the source "-" must not have been added to it.
    EXPECT_EQ(r.Err->Message(), err.Message());
    EXPECT_EQ(server->calls.size(), 1u) << err.Message();
  }
}

TEST_F(PatcherTest, InvalidWithoutForceIsReturnedAsTheHelperGaveIt) {
  server->patch_errors = {invalid()};
  auto r = patch(kBigger);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(kube::IsInvalid(*r.Err));
  EXPECT_EQ(server->calls.size(), 1u);
}

TEST_F(PatcherTest, InvalidWithForceReplacesTheObjectAtOnce) {
  patcher.Force = true;
  patcher.Cascade = true;
  server->patch_errors = {invalid()};
  // Kept in a variable because the result's Patch is compared with this exact text further down.
  auto modified = modifiedFrom(kBigger);
  auto current = server->object;
  auto r = patcher.Patch(ctx, *current, modified, "-", "ns", "w");
  ASSERT_FALSE(r.Err) << r.Err->Message();
  std::vector<std::string> ops;
  for (const auto& c : server->calls) ops.push_back(c.substr(0, c.find(' ')));
  // No read comes between the patch and the deletion, as an invalid patch is not tried again. The
  // get after the deletion finds the object gone, which ends the wait.
  EXPECT_THAT(ops, ElementsAre("patch", "delete", "get", "create"));
  EXPECT_EQ(server->calls[1], "delete widgets ns/w");
  EXPECT_EQ(r.Patch, modified);
  ASSERT_TRUE(r.Object);
  EXPECT_EQ(
      kube::NestedInt64(static_cast<kube::Unstructured&>(*r.Object).Object(), {"spec", "size"}), 2);
  ASSERT_EQ(server->deletions.size(), 1u);
  EXPECT_EQ(server->deletions[0].PropagationPolicy, "Foreground");
  // GracePeriod is still -1 here, so no period is sent and the server's default applies.
  EXPECT_FALSE(server->deletions[0].GracePeriodSeconds.has_value());
  EXPECT_TRUE(server->deletions[0].DryRun.empty());
}

TEST_F(PatcherTest, ConflictOutlastingTheRetriesWithForceReplacesFromTheLastRead) {
  patcher.Force = true;
  patcher.Retries = 1;
  server->patch_errors = {conflict(), conflict()};
  auto r = patch(kBigger);
  ASSERT_FALSE(r.Err) << r.Err->Message();
  std::vector<std::string> ops;
  for (const auto& c : server->calls) ops.push_back(c.substr(0, c.find(' ')));
  // The first get serves the single retry, the second is the wait for the deletion. There is no
  // sleep, because the only retry is made at once.
  EXPECT_THAT(ops, ElementsAre("patch", "get", "patch", "delete", "get", "create"));
}

TEST_F(PatcherTest, FailedReadBetweenRetriesIsReturnedUnchanged) {
  server->patch_errors = {conflict()};
  server->get_errors = {kube::NewForbidden(kWidgets, "w", support::Error("no reads"))};
  auto r = patch(kBigger);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(kube::IsForbidden(*r.Err));
  // Nothing of the failed first attempt, neither its patch nor an object, is left in the result.
  EXPECT_TRUE(r.Patch.empty());
  EXPECT_FALSE(r.Object);
}

TEST_F(PatcherTest, FailedCreationRestoresThePreviousObject) {
  patcher.Force = true;
  server->patch_errors = {invalid()};
  // A single error, so the creation of the new configuration fails and the next one, the restore,
  // succeeds.
  server->create_errors = {invalid()};
  auto r = patch(kBigger);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(kube::IsInvalid(*r.Err));
  ASSERT_TRUE(r.Object) << "the restored object comes with the creation error";
  auto& restored = static_cast<kube::Unstructured&>(*r.Object);
  EXPECT_EQ(kube::NestedInt64(restored.Object(), {"spec", "size"}), 1);
  EXPECT_EQ(restored.GetLabels().at("other"), "x");
  // A server refuses a creation that carries a resource version; the restore must not send one.
  EXPECT_EQ(restored.GetResourceVersion(), "");
  ASSERT_EQ(server->calls.size(), 5u);
  // The plain quotes match only the spec: inside the annotation the configuration is a JSON
  // string, where the same text has its quotes escaped.
  EXPECT_THAT(server->calls[3], HasSubstr("\"size\":2"));
  EXPECT_THAT(server->calls[4], HasSubstr("\"size\":1"));
}

TEST_F(PatcherTest, FailedRestoreSaysWhatItFollowed) {
  patcher.Force = true;
  server->patch_errors = {invalid()};
  // The first error meets the creation and the second the restore; the final message must carry
  // both, and there is no object to return.
  server->create_errors = {support::Error("creation refused"), support::Error("restore refused")};
  auto r = patch(kBigger);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "restore object when creation refused occurred: restore refused");
  EXPECT_FALSE(r.Object);
}

TEST_F(PatcherTest, ObjectThatOutlivesTheTimeoutIsNotCreatedAnew) {
  patcher.Force = true;
  // Short, because the test has to wait until this time has run out.
  patcher.Timeout = std::chrono::milliseconds(50);
  server->patch_errors = {invalid()};
  server->delete_removes = false;
  auto r = patch(kBigger);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "timed out waiting for the condition");
  // While the old object exists its name is taken, so a creation must not even be attempted.
  for (const auto& c : server->calls) EXPECT_FALSE(c.starts_with("create")) << c;
}

TEST_F(PatcherTest, FailedDeletionEndsTheReplacement) {
  patcher.Force = true;
  server->patch_errors = {invalid()};
  server->delete_error = kube::NewForbidden(kWidgets, "w", support::Error("no deletes"));
  auto r = patch(kBigger);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(kube::IsForbidden(*r.Err));
  // The patch and the deletion only: after a refused deletion there is neither a wait nor a
  // creation.
  EXPECT_EQ(server->calls.size(), 2u);
}

TEST_F(PatcherTest, ReplacementIsNotInterruptedByTheCallersCancellation) {
  auto [caller, cancel] = support::WithCancel(support::Context::Background());
  patcher.Force = true;
  server->patch_errors = {invalid()};
  // It fires before Delete returns, so the wait and the creation both happen with the caller's
  // context already cancelled.
  server->on_delete = cancel;  // the caller gives up while the deletion is under way
  auto current = server->object;
  auto r = patcher.Patch(caller, *current, modifiedFrom(kBigger), "-", "ns", "w");
  ASSERT_FALSE(r.Err) << r.Err->Message();
  // One context from the read that finds the object gone, one from the creation.
  ASSERT_EQ(server->contexts.size(), 2u);
  for (const auto& c : server->contexts) {
    EXPECT_NE(c, caller);
    EXPECT_TRUE(c.Deadline().has_value());
  }
  // The replacement's context ends when the replacement does.
  EXPECT_TRUE(server->contexts[1].IsDone());
}

TEST_F(PatcherTest, DeleteOptionsFollowGracePeriodCascadeAndDryRun) {
  struct Case {
    int64_t grace;
    bool cascade;
    bool dry_run;
    // No value and 0 are different requests: -1 must leave the field unset, while 0 must be sent
    // as a period of zero seconds.
    std::optional<int64_t> want_grace;
    std::string want_policy;
  } cases[] = {
      {-1, true, false, std::nullopt, "Foreground"},
      {0, true, false, 0, "Foreground"},
      {30, false, false, 30, "Orphan"},
      {-1, false, true, std::nullopt, "Orphan"},
  };
  for (const auto& c : cases) {
    fakeServer deleter;
    auto r = runDelete(ctx, "ns", "w", patcher.Mapping, deleter, c.cascade, c.grace, c.dry_run);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(deleter.deletions.size(), 1u);
    const auto& o = deleter.deletions[0];
    EXPECT_EQ(o.GracePeriodSeconds, c.want_grace) << c.grace;
    EXPECT_EQ(o.PropagationPolicy, c.want_policy);
    EXPECT_EQ(o.DryRun, c.dry_run ? std::vector<std::string>{"All"} : std::vector<std::string>{});
  }
}

TEST_F(PatcherTest, ServerDryRunReachesEveryWrite) {
  patcher.Force = true;
  patcher.ServerDryRun = true;
  server->patch_errors = {invalid()};
  // Failing the first creation brings in the restore, so that each kind of write the patcher makes
  // occurs in one run.
  server->create_errors = {invalid()};
  auto r = patch(kBigger);
  ASSERT_TRUE(r.Err);
  int writes = 0;
  for (const auto& c : server->calls) {
    if (c.starts_with("patch") || c.starts_with("create")) {
      ++writes;
      EXPECT_TRUE(c.ends_with(" dryRun=All")) << c;
    }
  }
  // The patch, the creation and the restore. The deletion is checked apart, as its options are
  // kept in `deletions` and not in the call text.
  EXPECT_EQ(writes, 3);
  ASSERT_EQ(server->deletions.size(), 1u);
  EXPECT_EQ(server->deletions[0].DryRun, std::vector<std::string>{"All"});
}

TEST_F(PatcherTest, ResourceVersionTravelsInThePatch) {
  patcher.ResourceVersion = "7";
  auto r = patch(kBigger);
  ASSERT_FALSE(r.Err);
  EXPECT_THAT(r.Patch, HasSubstr("\"resourceVersion\":\"7\""));
  EXPECT_THAT(server->calls[0], HasSubstr("\"resourceVersion\":\"7\""));
}

TEST_F(PatcherTest, ChangedIdentityFailsWithoutARequest) {
  auto r = patch(
      R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"other","namespace":"ns"}})");
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(
      r.Err->Message(),
      StartsWith("failed for at least one of apiVersion, kind and name was changed \"-\": "));
  // The error stays classifiable although the source was wrapped around it.
  EXPECT_TRUE(kube::IsPreconditionFailed(*r.Err));
  EXPECT_TRUE(server->calls.empty());
}

TEST_F(PatcherTest, UnreadableAnnotationIsReportedWithTheSource) {
  // The annotation's value is a number where a string is required, so the last applied
  // configuration cannot be read.
  auto current = kube::Unstructured::FromJson(
      R"({"kind":"Widget","metadata":{"annotations":{"a":1}}})");
  auto r = patcher.Patch(ctx, *current, "{}", "widget.yaml", "ns", "w");
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(r.Err->Message(), StartsWith("failed for retrieving original configuration from: {"));
  EXPECT_THAT(r.Err->Message(), HasSubstr(" \"widget.yaml\": "));
}

TEST(AddSourceToErrTest, EmptySourceReturnsTheVeryError) {
  auto err = conflict();
  auto got = addSourceToErr("patching", "", err);
  EXPECT_EQ(got.Message(), err.Message());
  EXPECT_EQ(got.Detail(), err.Detail());
}

TEST(AddSourceToErrTest, StatusErrorsKeepTheirStatusUnderANewMessage) {
  auto err = conflict();
  auto got = addSourceToErr("patching", "a \"b\"", err);
  EXPECT_TRUE(kube::IsConflict(got));
  EXPECT_EQ(got.Message(), "error when patching \"a \\\"b\\\"\": " + err.Message());
  const kube::Status* status = kube::OwnStatus(got);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->Code, 409);
  // The details must come through unchanged, since only the message is rewritten.
  EXPECT_EQ(status->Details, kube::OwnStatus(err)->Details);
}

TEST(AddSourceToErrTest, OtherErrorsAreWrappedAndStayClassifiable) {
  EXPECT_EQ(addSourceToErr("patching", "f\n", support::Error("boom")).Message(),
            "failed for patching \"f\\n\": boom");
  // Wrapped status errors are wrapped again, not rebuilt: the test is on the error itself.
  auto wrapped = support::Wrap(conflict(), "context");
  auto got = addSourceToErr("patching", "-", wrapped);
  EXPECT_THAT(got.Message(), StartsWith("failed for patching \"-\": context: "));
  EXPECT_TRUE(kube::IsConflict(got));
}

TEST(AddResourceVersionTest, Cases) {
  // The cases cover a patch without metadata, one whose labels must be kept, and an empty version
  // that removes the member but leaves "metadata":{}. The null must survive, because in a merge
  // patch it means deletion.
  struct Case {
    const char* patch;
    const char* rv;
    const char* want;
  } cases[] = {
      {R"({"spec":{"a":1}})", "42", R"({"metadata":{"resourceVersion":"42"},"spec":{"a":1}})"},
      {R"({"metadata":{"labels":{"x":"<"}}})", "5",
       R"({"metadata":{"labels":{"x":"\u003c"},"resourceVersion":"5"}})"},
      {R"({"metadata":{"resourceVersion":"3"},"spec":null})", "", R"({"metadata":{},"spec":null})"},
  };
  for (const auto& c : cases) {
    auto got = addResourceVersion(c.patch, c.rv);
    ASSERT_TRUE(got.has_value()) << c.patch;
    EXPECT_EQ(*got, c.want);
  }
  // Three inputs that cannot take a version: broken JSON, a patch that is no object, and metadata
  // that is no object.
  EXPECT_FALSE(addResourceVersion("{", "1").has_value());
  EXPECT_FALSE(addResourceVersion("[1]", "1").has_value());
  EXPECT_FALSE(addResourceVersion(R"({"metadata":"x"})", "1").has_value());
}

}  // namespace
}  // namespace client
