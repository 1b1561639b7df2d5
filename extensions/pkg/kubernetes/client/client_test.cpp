/*
 * Checks the ownership query without a server, using an object client that decodes a canned
 * listing into whatever list it is given. The fixture wires that client into a handle, and the
 * tests vary the owner's UID, the list type, the options and the canned answer. They look at which
 * items remain and at the options that reached the client, or at the error text and its class. One
 * last test covers building a handle without a configuration.
 */
#include "extensions/pkg/kubernetes/client/client.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kube/core/objects.h"
#include "kube/errors/errors.h"
#include "kube/unstructured/json_value.h"
#include "kube/unstructured/unstructured.h"

namespace client {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// An object client whose List answers with a fixed document and remembers the options.
class listingClient : public kube::ObjectClient {
 public:
  // Must hold valid JSON whenever a listing is meant to succeed: List dereferences the parse
  // result without checking it.
  std::string answer;
  // When set, List returns this error and leaves the list as it was.
  std::optional<support::Error> fail;
  // One entry for each List call, in call order, so its size tells how often the client was
  // reached.
  std::vector<kube::ClientListOptions> lists;

  support::Result<void> List(const support::Context&, kube::ListObject& list,
                             const kube::ClientListOptions& opts) override {
    // Recorded before the failure check, so a listing that fails is counted as well.
    lists.push_back(opts);
    if (fail) return *fail;
    // Decoding through the list's own method lets one answer serve both unstructured and typed
    // lists.
    return list.DecodeObject(*kube::ParseJson(answer));
  }
  support::Result<void> Create(const support::Context&, kube::Object&,
                               const kube::CreateOptions&) override {
    return unused();
  }
  support::Result<void> Delete(const support::Context&, kube::Object&,
                               const kube::DeleteOptions&) override {
    return unused();
  }
  support::Result<void> DeleteAllOf(const support::Context&, kube::Object&,
                                    const kube::DeleteAllOfOptions&) override {
    return unused();
  }
  support::Result<void> Get(const support::Context&, const kube::ObjectKey&, kube::Object&,
                            const kube::GetOptions&) override {
    return unused();
  }
  support::Result<void> Patch(const support::Context&, kube::Object&, const kube::Patch&,
                              const kube::PatchOptions&) override {
    return unused();
  }
  std::shared_ptr<kube::RESTMapper> RESTMapper() override { return nullptr; }
  const kube::Scheme& Scheme() override { return scheme_; }
  std::unique_ptr<kube::StatusWriter> Status() override { return nullptr; }
  support::Result<void> Update(const support::Context&, kube::Object&,
                               const kube::UpdateOptions&) override {
    return unused();
  }

 private:
  // Returned by the operations that the ownership query does not need, so an unexpected call turns
  // into a visible error instead of a silent success.
  static support::Error unused() { return support::Error("not used here"); }
  kube::Scheme scheme_;
};

// Items in listing order; the owner's UID is "owner-uid".
const char* kListing =
    R"({"apiVersion":"v1","kind":"ConfigMapList","metadata":{"resourceVersion":"9"},"items":[
  {"metadata":{"name":"controlled","ownerReferences":[
      {"apiVersion":"v1","kind":"Owner","name":"o","uid":"owner-uid","controller":true}]}},
  {"metadata":{"name":"owned-not-controller","ownerReferences":[
      {"apiVersion":"v1","kind":"Owner","name":"o","uid":"owner-uid"}]}},
  {"metadata":{"name":"other-controller-same-name","ownerReferences":[
      {"apiVersion":"v1","kind":"Owner","name":"o","uid":"other-uid","controller":true}]}},
  {"metadata":{"name":"first-controller-counts","ownerReferences":[
      {"apiVersion":"v1","kind":"Owner","name":"x","uid":"other-uid","controller":true},
      {"apiVersion":"v1","kind":"Owner","name":"o","uid":"owner-uid","controller":true}]}},
  {"metadata":{"name":"controlled-after-a-plain-reference","ownerReferences":[
      {"apiVersion":"v1","kind":"Owner","name":"x","uid":"other-uid","controller":false},
      {"apiVersion":"v1","kind":"Different","name":"y","uid":"owner-uid","controller":true}]}},
  {"metadata":{"name":"no-references"}}
]})";

// Holds a handle over the canned lister and an owner whose UID matches some of the listed items.
// Tests change the owner or the lister before calling the handle.
class GetOwnedResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lister = std::make_shared<listingClient>();
    lister->answer = kListing;
    auto logger = support::Logger::New(2, support::Level::kInfo, support::NewJsonFormatter());
    // The dynamic client is null, which is enough for GetOwnedResources because it uses only the
    // object client. IsNamespaceScoped would dereference the null pointer, so it must not be
    // called on this handle.
    handle = std::make_unique<k8sClient>(lister, nullptr, std::make_shared<kube::RestConfig>(),
                                         logger->AsEntry());
    owner.ObjectMeta.UID = "owner-uid";
  }

  support::Context ctx = support::Context::Background();
  std::shared_ptr<listingClient> lister;
  std::unique_ptr<k8sClient> handle;
  kube::ConfigMap owner;
};

std::vector<std::string> names(const kube::UnstructuredList& l) {
  std::vector<std::string> out;
  out.reserve(l.items.size());
  for (const auto& i : l.items) out.push_back(i.GetName());
  return out;
}

// Of six items two stay. A reference without the controller flag does not count, nor does a
// controller with another UID. With two controller references the first decides, so
// "first-controller-counts" is dropped. A plain reference ahead of the controller is skipped, and
// the differing kind and name in the last match play no part.
TEST_F(GetOwnedResourcesTest, KeepsOnlyWhatTheOwnerControls) {
  kube::UnstructuredList list;
  ASSERT_TRUE(handle->GetOwnedResources(ctx, &owner, &list).has_value());
  EXPECT_THAT(names(list), ElementsAre("controlled", "controlled-after-a-plain-reference"));
  // No option: every namespace, no selectors.
  ASSERT_EQ(lister->lists.size(), 1u);
  EXPECT_EQ(lister->lists[0].Namespace, "");
  EXPECT_EQ(lister->lists[0].LabelSelector, "");
}

// A typed list takes the other path, through its JSON form and back. The resource version "9"
// shows that the list's own metadata comes through that round trip.
TEST_F(GetOwnedResourcesTest, TypedListsAreFilteredToo) {
  kube::ConfigMapList list;
  ASSERT_TRUE(handle->GetOwnedResources(ctx, &owner, &list).has_value());
  ASSERT_EQ(list.Items.size(), 2u);
  EXPECT_EQ(list.Items[0].ObjectMeta.Name, "controlled");
  EXPECT_EQ(list.Items[1].ObjectMeta.Name, "controlled-after-a-plain-reference");
  EXPECT_EQ(list.ListMeta.ResourceVersion, "9");
}

// Runs both filtering paths with no index to keep: the result is an empty list and success, not an
// error.
TEST_F(GetOwnedResourcesTest, NothingControlledLeavesAnEmptyList) {
  owner.ObjectMeta.UID = "stranger";
  kube::UnstructuredList list;
  ASSERT_TRUE(handle->GetOwnedResources(ctx, &owner, &list).has_value());
  EXPECT_TRUE(list.items.empty());
  kube::ConfigMapList typed;
  ASSERT_TRUE(handle->GetOwnedResources(ctx, &owner, &typed).has_value());
  EXPECT_TRUE(typed.Items.empty());
}

// The same list is used for both calls. Only the options that reached the lister matter here: the
// first call passes namespace and selector on, the second falls back to defaults.
TEST_F(GetOwnedResourcesTest, TheOneOptionIsUsedAndANullOneIsNone) {
  kube::ClientListOptions options{.Namespace = "ns", .LabelSelector = "app=web"};
  kube::UnstructuredList list;
  ASSERT_TRUE(handle->GetOwnedResources(ctx, &owner, &list, {&options}).has_value());
  ASSERT_TRUE(handle->GetOwnedResources(ctx, &owner, &list, {nullptr}).has_value());
  ASSERT_EQ(lister->lists.size(), 2u);
  EXPECT_EQ(lister->lists[0].Namespace, "ns");
  EXPECT_EQ(lister->lists[0].LabelSelector, "app=web");
  EXPECT_EQ(lister->lists[1].Namespace, "");
}

// Each case expects the message of the first check it fails. The first case breaks three rules at
// once, with two options, no owner and no list, and must report the options; this pins the order
// of the checks.
TEST_F(GetOwnedResourcesTest, ArgumentChecksComeFirstAndInOrder) {
  kube::ClientListOptions a, b;
  kube::UnstructuredList list;
  kube::Unstructured single;
  struct Case {
    const kube::Object* owner;
    kube::Object* list;
    std::vector<const kube::ClientListOptions*> options;
    std::string want;
  } cases[] = {
      {nullptr, nullptr, {&a, &b}, "method cannot accept more than one ListOption"},
      {nullptr, &list, {}, "nil owner instance passed"},
      {&owner, nullptr, {}, "nil owned-list passed"},
      {&owner, &single, {}, "owned-list must be of type list, got kube::Unstructured"},
  };
  for (const auto& c : cases) {
    auto r = handle->GetOwnedResources(ctx, c.owner, c.list, c.options);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The lister records even failed calls, so an empty record shows that no request was attempted.
  EXPECT_TRUE(lister->lists.empty()) << "nothing is listed after a failed check";
}

// Covers the two failures that can come before filtering: an owner whose metadata is a string, so
// no UID can be read, and a listing that returns an error.
TEST_F(GetOwnedResourcesTest, FailuresKeepTheirCauseClassifiable) {
  kube::UnstructuredList list;
  auto bad_owner = kube::Unstructured::FromJson(R"({"metadata":"x"})");
  auto r = handle->GetOwnedResources(ctx, &*bad_owner, &list);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), StartsWith("accessing owner meta: "));

  // A Kubernetes status error is used so that the test can recognise its class again after
  // wrapping.
  lister->fail = kube::NewNotFound({"", "configmaps"}, "");
  r = handle->GetOwnedResources(ctx, &owner, &list);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), StartsWith("listing objects: "));
  EXPECT_TRUE(kube::IsNotFound(r.error()));
}

// The first item already matches when the second one fails. Since matches are only noted as
// indexes until the walk ends, the list still has both items.
TEST_F(GetOwnedResourcesTest, ItemWithoutMetadataStopsTheWalkAndLeavesTheListing) {
  lister->answer = R"({"items":[
      {"metadata":{"name":"a","ownerReferences":[{"uid":"owner-uid","controller":true}]}},
      {"metadata":"broken"}]})";
  kube::UnstructuredList list;
  auto r = handle->GetOwnedResources(ctx, &owner, &list);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), StartsWith("accessing object meta, type kube::Unstructured: "));
  EXPECT_EQ(list.items.size(), 2u);
}

// Uses the overload without a context, which forwards to the other one; the null check there comes
// before any connection is made.
TEST(NewK8SClientTest, AbsentConfigurationFailsAtOnce) {
  auto logger = support::Logger::New(2, support::Level::kInfo, support::NewJsonFormatter());
  auto c = NewK8SClient(nullptr, logger->AsEntry());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "no API client configuration was provided");
}

}  // namespace
}  // namespace client
