/*
 * Checks the process-wide scheme from the outside: what it holds after its first use, and that
 * concurrent callers share one instance. The first test follows the scheme in each direction, from
 * a kind to a new object, from a C++ object to its kind, and from JSON to a typed list. The second
 * calls ProcessScheme from several threads and compares the addresses they got.
 */
#include "kube/core/scheme.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kube/core/objects.h"
#include "kube/core/pod.h"
#include "kube/core/rbac.h"

namespace kube {
namespace {

TEST(ProcessSchemeTest, HoldsTheBuiltinKinds) {
  Scheme& s = ProcessScheme();
  auto core = s.KnownKinds(kCoreV1);
  // An assertion rather than an expectation, because the loop below indexes core[0] to core[9].
  // The bound is a minimum since PodLogOptions is registered for core/v1 as well, behind these
  // ten.
  ASSERT_GE(core.size(), 10u);
  std::vector<std::string> first;
  for (size_t i = 0; i < 10; ++i) first.push_back(core[i].Kind);
  EXPECT_EQ(first, (std::vector<std::string>{"Pod", "PodList", "Namespace", "NamespaceList",
                                             "ConfigMap", "ConfigMapList", "Secret", "SecretList",
                                             "ServiceAccount", "ServiceAccountList"}));
  // Status is not in the type list that AddBuiltinKinds gives for core/v1, so it can only come
  // from AddMetaKinds; ListOptions below checks the same for RBAC.
  EXPECT_TRUE(s.Recognizes(kCoreV1.WithKind("Status")));
  EXPECT_TRUE(s.Recognizes(kRbacV1.WithKind("RoleBinding")));
  EXPECT_TRUE(s.Recognizes(kRbacV1.WithKind("RoleList")));
  EXPECT_TRUE(s.Recognizes(kRbacV1.WithKind("ListOptions")));
  EXPECT_TRUE(s.Recognizes(kAppsV1.WithKind("Deployment")));
  // Recognition is per group version: Pod is registered under core/v1 only, so the same kind name
  // under the RBAC group must be refused.
  EXPECT_FALSE(s.Recognizes(kRbacV1.WithKind("Pod")));

  auto obj = s.New(kCoreV1.WithKind("Pod"));
  ASSERT_TRUE(obj.has_value());
  // The cast proves that the concrete C++ type was created, and the next check that the new object
  // already carries its kind without the caller setting it.
  ASSERT_NE(dynamic_cast<Pod*>(obj->get()), nullptr);
  EXPECT_EQ((*obj)->GetObjectKind().Kind, "Pod");

  // The object is default-constructed and the test sets no kind on it, so the answer has to come
  // from its C++ type.
  RoleBinding rb;
  auto kind = s.ObjectKinds(rb);
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(*kind, kRbacV1.WithKind("RoleBinding"));

  // The apiVersion "v1" has no group part and so means the core group. The item carries neither
  // kind nor apiVersion, so its type must follow from the list's type.
  auto list = s.Decode(
      R"({"kind":"ConfigMapList","apiVersion":"v1","items":[{"data":{"a":"b"}}]})");
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  auto* cms = dynamic_cast<ConfigMapList*>(list->get());
  ASSERT_NE(cms, nullptr);
  ASSERT_EQ(cms->Items.size(), 1u);
  EXPECT_EQ(cms->Items[0].Data.at("a"), "b");
}

TEST(ProcessSchemeTest, FirstUseFromManyThreadsGivesOneScheme) {
  // One slot per thread, sized up front: each thread writes only its own element and the vector
  // never reallocates, so the writes need no lock.
  std::vector<Scheme*> seen(8, nullptr);
  {
    // The inner scope ends the life of the jthreads, whose destructors join. Only after that is it
    // certain that every slot has been written and can be read below.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      // The index is captured by value because the loop goes on changing i while the threads run;
      // seen is captured by reference and outlives them.
      threads.emplace_back([&seen, i] {
        Scheme& s = ProcessScheme();
        EXPECT_TRUE(s.Recognizes(kCoreV1.WithKind("Pod")));
        seen[i] = &s;
      });
    }
  }
  // A slot left at nullptr would fail here too, so this also shows that every thread got as far as
  // storing its result.
  for (Scheme* s : seen) EXPECT_EQ(s, &ProcessScheme());
}

}  // namespace
}  // namespace kube
