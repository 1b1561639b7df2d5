/*
 * Checks the two written forms of PodLogOptions: the URL query, made by ToQuery and then
 * EncodeQuery, and the JSON, made by Encode and read back by Decode. The query cases run from one
 * table, each on fresh options, and compare the whole text, so order, escaping and left-out
 * members are tested together.
 */
#include "kube/core/pod_log_options.h"

#include <gtest/gtest.h>

#include <functional>

namespace kube {
namespace {

TEST(PodLogOptionsTest, QueryAsTheGoClientSendsIt) {
  // The +02:00 offset and the .75 are there to be lost: 12:20:30.75 at +02:00 is 10:20:30 in UTC,
  // and the query carries no fraction.
  auto since = ParseRFC3339("2024-05-01T12:20:30.75+02:00");
  ASSERT_TRUE(since.has_value());
  struct Case {
    std::string name;
    std::function<void(PodLogOptions&)> set;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"nothing set", [](PodLogOptions&) {}, ""},
      {"follow with tail lines",
       [](PodLogOptions& o) {
         o.Container = "agent";
         o.Follow = true;
         o.TailLines = 200;
       },
       "container=agent&follow=true&tailLines=200"},
      {"since time in UTC, whole seconds",
       [&](PodLogOptions& o) {
         o.Container = "agent";
         o.Follow = true;
         o.SinceTime = *since;
       },
       "container=agent&follow=true&sinceTime=2024-05-01T10%3A20%3A30Z"},
      {"a present zero is sent",
       [](PodLogOptions& o) {
         // Set in the opposite order to the expected text, since ToQuery fixes the order itself.
         // It tests whether the optional is present, not its value, so 0 goes out.
         o.TailLines = 0;
         o.SinceSeconds = 0;
       },
       "sinceSeconds=0&tailLines=0"},
      {"every member, ordered by name, without kind",
       [](PodLogOptions& o) {
         // Filled in only to show that kind and apiVersion stay out of the query.
         o.TypeMeta = {"PodLogOptions", "v1"};
         o.Container = "c";
         o.Follow = true;
         o.Previous = true;
         o.SinceSeconds = 60;
         o.Timestamps = true;
         o.TailLines = 10;
         o.LimitBytes = 4096;
         o.InsecureSkipTLSVerifyBackend = true;
         o.Stream = "Stderr";
       },
       "container=c&follow=true&insecureSkipTLSVerifyBackend=true&limitBytes=4096&"
       "previous=true&sinceSeconds=60&stream=Stderr&tailLines=10&timestamps=true"},
      {"escaping", [](PodLogOptions& o) { o.Container = "a b/c"; }, "container=a+b%2Fc"},
  };
  for (const auto& c : cases) {
    PodLogOptions o;
    c.set(o);
    EXPECT_EQ(EncodeQuery(o.ToQuery()), c.query) << c.name;
  }
}

TEST(PodLogOptionsTest, JsonForm) {
  PodLogOptions o;
  o.Container = "agent";
  o.Follow = true;
  o.TailLines = 5;
  // False flags and absent optionals leave no key, and numbers are bare here, unlike the text they
  // become in the query.
  EXPECT_EQ(Encode(o), R"({"container":"agent","follow":true,"tailLines":5})");
  auto back = Decode<PodLogOptions>(Encode(o));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, o);
  // Copies are independent: the tail-lines value is not shared.
  PodLogOptions copy = o;
  copy.TailLines = 7;
  EXPECT_EQ(o.TailLines, 5);
}

}  // namespace
}  // namespace kube
