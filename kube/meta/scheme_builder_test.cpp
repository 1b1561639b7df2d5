/*
 * Checks that a builder applied to a scheme runs its functions in the order they were added and
 * stops at the first failure.
 */
#include "kube/meta/scheme_builder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kube/meta/scheme.h"
#include "kube/meta/types.h"
#include "support/error.h"

namespace kube {
namespace {

const GroupVersion kExample{"example.com", "v1"};

TEST(SchemeBuilder, RunsInOrderAndReturnsTheFirstErrorUnchanged) {
  const support::Error failure = support::Error::Sentinel("registration refused");
  std::vector<std::string> ran;
  SchemeBuilder builder(kExample);
  builder.Register([&](Scheme&) -> support::Result<void> {
    ran.push_back("first");
    return support::Ok();
  });
  builder.Register([&](Scheme&) -> support::Result<void> {
    ran.push_back("second");
    return failure;
  });
  builder.Register([&](Scheme&) -> support::Result<void> {
    ran.push_back("third");
    return support::Ok();
  });

  Scheme scheme;
  auto r = builder.AddToScheme(scheme);
  ASSERT_FALSE(r.has_value());
  // Is compares against the sentinel itself, so this holds the builder to passing the error on
  // rather than making a new one with the same text.
  EXPECT_TRUE(r.error().Is(failure));
  EXPECT_EQ(r.error().Message(), "registration refused");
  // "third" is absent because ApplyInOrder returns as soon as the second function fails.
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace kube
