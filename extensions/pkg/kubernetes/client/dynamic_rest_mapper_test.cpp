/*
 * Checks when a lookup in dynamicRestMapper reads discovery again and what it returns afterwards,
 * without real waiting. The fixture's build() makes a mapper over a fake discovery, with a sleep
 * that only records its length and delegates that count the calls reaching them. Tests then
 * compare the waits, the discovery fetches and the delegate calls, and may use the during_sleep
 * hook to change the fake between a miss and the reload after it. Construction itself fetches
 * once, so the fetch count starts at one, not zero.
 */
#include "extensions/pkg/kubernetes/client/dynamic_rest_mapper.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kube/config/klog.h"
#include "kube/discovery/discovery_rest_mapper.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Discovery whose answer the test changes: the core group with pods and namespaces, plus
// example.com/v1 widgets once `widgets` is set.
class fakeDiscovery : public kube::DiscoveryInterface {
 public:
  std::atomic<bool> widgets{false};
  std::atomic<bool> fail{false};
  std::atomic<int> fetches{0};

  support::Result<kube::APIGroupList> ServerGroups(const support::Context&) override {
    return support::Error("not used");
  }
  support::Result<kube::APIResourceList> ServerResourcesForGroupVersion(
      const support::Context&, const std::string&) override {
    return support::Error("not used");
  }
  support::Result<kube::GroupsAndResources> ServerGroupsAndResources(
      const support::Context&) override {
    // Counted before the failure check, so `fetches` is the number of attempts, including those
    // that fail.
    ++fetches;
    if (fail) return support::Error("Get \"https://api/apis\": connection refused");
    kube::GroupsAndResources d;
    kube::APIGroup core;
    // The group's Name stays empty, which is the core group's name in Kubernetes; tests therefore
    // look up {"", "Pod"}.
    core.Versions = {version("v1", "v1")};
    core.PreferredVersion = version("v1", "v1");
    d.Groups.push_back(core);
    kube::APIResourceList v1;
    v1.GroupVersion = "v1";
    v1.APIResources = {resource("pods", "pod", true, "Pod"),
                       resource("namespaces", "namespace", false, "Namespace")};
    d.Resources.push_back(v1);
    // Read once per answer, so the group and its resource list appear or disappear together even
    // while another thread flips the flag.
    if (widgets) {
      kube::APIGroup g;
      g.Name = "example.com";
      g.Versions = {version("example.com/v1", "v1")};
      g.PreferredVersion = version("example.com/v1", "v1");
      d.Groups.push_back(g);
      kube::APIResourceList l;
      l.GroupVersion = "example.com/v1";
      l.APIResources = {resource("widgets", "widget", true, "Widget")};
      d.Resources.push_back(l);
    }
    return d;
  }

 private:
  static kube::GroupVersionForDiscovery version(std::string gv, std::string v) {
    kube::GroupVersionForDiscovery d;
    d.GroupVersion = std::move(gv);
    d.Version = std::move(v);
    return d;
  }
  static kube::APIResource resource(std::string name, std::string singular, bool namespaced,
                                    std::string kind) {
    kube::APIResource r;
    r.Name = std::move(name);
    r.SingularName = std::move(singular);
    r.Namespaced = namespaced;
    r.Kind = std::move(kind);
    r.Verbs = {"get", "list"};
    return r;
  }
};

// The facility's mapper, counting the lookups that reach it.
class countingMapper : public kube::RESTMapper {
 public:
  // Holds a reference to the caller's counter: a reload replaces this object, yet the count runs
  // on across delegates. The counter must outlive the mapper.
  countingMapper(std::shared_ptr<kube::RESTMapper> inner, std::atomic<int>& calls)
      : inner_(std::move(inner)), calls_(calls) {}
  support::Result<kube::GroupVersionKind> KindFor(const kube::GroupVersionResource& r) override {
    ++calls_;
    return inner_->KindFor(r);
  }
  support::Result<std::vector<kube::GroupVersionKind>> KindsFor(
      const kube::GroupVersionResource& r) override {
    ++calls_;
    return inner_->KindsFor(r);
  }
  support::Result<kube::RESTMapping> RESTMapping(const kube::GroupKind& gk,
                                                 const std::vector<std::string>& v) override {
    ++calls_;
    return inner_->RESTMapping(gk, v);
  }
  support::Result<std::vector<kube::RESTMapping>> RESTMappings(
      const kube::GroupKind& gk, const std::vector<std::string>& v) override {
    ++calls_;
    return inner_->RESTMappings(gk, v);
  }
  support::Result<kube::GroupVersionResource> ResourceFor(
      const kube::GroupVersionResource& r) override {
    ++calls_;
    return inner_->ResourceFor(r);
  }
  support::Result<std::string> ResourceSingularizer(const std::string& r) override {
    ++calls_;
    return inner_->ResourceSingularizer(r);
  }
  support::Result<std::vector<kube::GroupVersionResource>> ResourcesFor(
      const kube::GroupVersionResource& r) override {
    ++calls_;
    return inner_->ResourcesFor(r);
  }

 private:
  std::shared_ptr<kube::RESTMapper> inner_;
  std::atomic<int>& calls_;
};

// The errors handed to the facility's global handlers, from the moment a test starts watching.
struct handledErrors {
  // Registers one handler per process, on the first call; errors handled before that are not
  // recorded. The object is not deleted, since the handler keeps a raw pointer to it.
  static handledErrors& get() {
    static handledErrors* h = [] {
      auto* h = new handledErrors;
      kube::AddErrorHandler([h](const support::Error& e) {
        std::lock_guard lock(h->mu);
        h->messages.push_back(e.Message());
      });
      return h;
    }();
    return *h;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(messages, {});
  }
  std::mutex mu;
  std::vector<std::string> messages;
};

// The callbacks given to the mapper capture the fixture, so a mapper must not be used after its
// test ends.
class DynamicRestMapperTest : public ::testing::Test {
 protected:
  std::shared_ptr<dynamicRestMapper> build(int maxRetries = dynamicRestMapperMaxRetries) {
    DynamicRestMapperOptions options;
    options.sleep = [this](support::Clock::duration d) {
      {
        std::lock_guard lock(mu);
        sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      }
      // Called after `mu` is released, so a hook may take the lock itself. With several lookups
      // running, more than one thread can be in the hook at once.
      if (during_sleep) during_sleep();
    };
    options.newMapper = [this](const std::vector<kube::APIGroupResources>& groups) {
      return std::make_shared<countingMapper>(kube::NewDiscoveryRESTMapper(groups), delegate_calls);
    };
    auto m = newDynamicRESTMapper(support::Context::Background(), discovery, maxRetries, options);
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    // Installs the handler before the test can cause a failed reload, and drops messages left by
    // earlier tests in the same process.
    handledErrors::get().take();
    return m ? *m : nullptr;
  }

  std::shared_ptr<fakeDiscovery> discovery = std::make_shared<fakeDiscovery>();
  std::atomic<int> delegate_calls{0};
  std::mutex mu;
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void()> during_sleep;
};

// Both kinds are in the first discovery answer, so the single fetch is the one made by
// construction. `namespaced` true becomes scope "namespace", false becomes "root".
TEST_F(DynamicRestMapperTest, KnownKindIsAnsweredFromMemory) {
  auto m = build();
  auto pod = m->RESTMapping({"", "Pod"}, {"v1"});
  ASSERT_TRUE(pod.has_value());
  EXPECT_EQ(pod->Scope, "namespace");
  EXPECT_EQ(pod->Resource.Resource, "pods");
  auto ns = m->RESTMapping({"", "Namespace"}, {"v1"});
  ASSERT_TRUE(ns.has_value());
  EXPECT_EQ(ns->Scope, "root");
  EXPECT_EQ(discovery->fetches, 1);
  EXPECT_TRUE(sleeps.empty());
}

// Trace: the first delegate misses (call 1), the 500 ms wait sets `widgets`, the reload makes
// fetch 2, and the new delegate answers (call 2).
TEST_F(DynamicRestMapperTest, KindInstalledLaterIsFoundAfterOneReload) {
  auto m = build();
  during_sleep = [this] { discovery->widgets = true; };  // the definition lands during the wait
  auto got = m->RESTMapping({"example.com", "Widget"}, {"v1"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Resource, (kube::GroupVersionResource{"example.com", "v1", "widgets"}));
  EXPECT_THAT(sleeps, ElementsAre(500ms));
  EXPECT_EQ(discovery->fetches, 2);
  EXPECT_EQ(delegate_calls, 2);
}

TEST_F(DynamicRestMapperTest, KindThatNeverExistsFailsAfterThreeGrowingWaits) {
  auto m = build();
  for (bool plural : {false, true}) {
    // Resetting drops the construction's fetch and the previous pass's counts. Three retries then
    // give four lookups with a reload between neighbours: 3 fetches, and waits of 1, 2 and 3 times
    // 500 ms.
    sleeps.clear();
    delegate_calls = 0;
    discovery->fetches = 0;
    support::Error err("none");
    if (plural) {
      auto got = m->RESTMappings({"example.com", "Gadget"}, {"v1"});
      ASSERT_FALSE(got.has_value());
      err = got.error();
    } else {
      auto got = m->RESTMapping({"example.com", "Gadget"}, {"v1"});
      ASSERT_FALSE(got.has_value());
      err = got.error();
    }
    EXPECT_TRUE(kube::IsNoKindMatch(err)) << err.Message();
    EXPECT_EQ(delegate_calls, 4);
    EXPECT_EQ(discovery->fetches, 3);
    EXPECT_THAT(sleeps, ElementsAre(500ms, 1000ms, 1500ms));
  }
}

TEST_F(DynamicRestMapperTest, FailedReloadIsReportedAndTheLookupKeepsItsOwnError) {
  auto m = build();
  auto before = m->delegate.load();
  // Set after build(), whose own fetch must succeed. The failed reload ends the lookup at once:
  // one wait and one delegate call, though two retries were left.
  discovery->fail = true;
  auto got = m->RESTMapping({"example.com", "Gadget"}, {"v1"});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(kube::IsNoKindMatch(got.error()));
  EXPECT_THAT(sleeps, ElementsAre(500ms));
  EXPECT_EQ(delegate_calls, 1);
  EXPECT_THAT(handledErrors::get().take(),
              ElementsAre("Get \"https://api/apis\": connection refused"));
  // Compares pointers; `before` keeps the old delegate alive, so a replacement could not pass by
  // reusing its address.
  EXPECT_EQ(m->delegate.load(), before) << "the old delegate stays in use";
  EXPECT_TRUE(m->RESTMapping({"", "Pod"}, {"v1"}).has_value());
}

TEST_F(DynamicRestMapperTest, ZeroRetriesNeverReload) {
  auto m = build(0);
  EXPECT_FALSE(m->RESTMapping({"example.com", "Gadget"}, {}).has_value());
  EXPECT_EQ(delegate_calls, 1);
  EXPECT_EQ(discovery->fetches, 1);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(DynamicRestMapperTest, ResourceLookupsNeverReload) {
  auto m = build();
  const kube::GroupVersionResource gadgets{"", "", "gadgets"};
  EXPECT_FALSE(m->KindFor(gadgets).has_value());
  EXPECT_FALSE(m->KindsFor(gadgets).has_value());
  EXPECT_FALSE(m->ResourceFor(gadgets).has_value());
  EXPECT_FALSE(m->ResourcesFor(gadgets).has_value());
  // One delegate call for each of the four misses; checked before ResourceSingularizer, which
  // would add a fifth.
  EXPECT_EQ(delegate_calls, 4);
  EXPECT_EQ(discovery->fetches, 1);
  EXPECT_TRUE(sleeps.empty());
  auto singular = m->ResourceSingularizer("pods");
  ASSERT_TRUE(singular.has_value());
  EXPECT_EQ(*singular, "pod");
}

TEST_F(DynamicRestMapperTest, OnlyTheLookupsOwnNoKindMatchCausesAReload) {
  auto m = build();
  auto nokind = kube::NewNoKindMatchError({"example.com", "Gadget"}, {"v1"});
  EXPECT_TRUE(m->reloadOnError(&nokind, 1));
  // An error that only wraps a no-kind-match is refused even with retries left: the outer error
  // itself must be one.
  auto wrapped = support::Wrap(nokind, "mapping");
  EXPECT_FALSE(m->reloadOnError(&wrapped, 3));
  auto other = support::Error("boom");
  EXPECT_FALSE(m->reloadOnError(&other, 3));
  EXPECT_FALSE(m->reloadOnError(nullptr, 3));
  EXPECT_FALSE(m->reloadOnError(&nokind, 0));
  // One entry for five calls, because the four refused ones return before waiting. The wait number
  // is 3 - 1 + 1 = 3, hence 3 times 500 ms.
  EXPECT_THAT(sleeps, ElementsAre(1500ms)) << "remaining 1 of 3 is the third wait";
}

TEST_F(DynamicRestMapperTest, ConstructionFailsWhenDiscoveryFails) {
  discovery->fail = true;
  auto m = newDynamicRESTMapper(support::Context::Background(), discovery, 3);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "Get \"https://api/apis\": connection refused");
}

// Lookups on several threads while others reload: each lookup works on one consistent delegate.
TEST_F(DynamicRestMapperTest, LookupsAndReloadsOnSeveralThreads) {
  auto m = build();
  // Flips the kind at each wait, so a reload can add it or take it away. Which lookups succeed
  // depends on timing, so the test asks only for at least one hit.
  during_sleep = [this] { discovery->widgets = !discovery->widgets; };
  std::atomic<int> found{0};
  {
    // std::jthread joins in its destructor, so the end of this block waits for the workers before
    // `found` is read.
    std::vector<std::jthread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          if (m->RESTMapping({"example.com", "Widget"}, {"v1"})) ++found;
          // Pods are in the discovery answer whether or not `widgets` is set, so this lookup must
          // succeed on whichever delegate is in place.
          EXPECT_TRUE(m->RESTMapping({"", "Pod"}, {}).has_value());
        }
      });
    }
  }
  EXPECT_GT(found, 0);
}

}  // namespace
}  // namespace client
