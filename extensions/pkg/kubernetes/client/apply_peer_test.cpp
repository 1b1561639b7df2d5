// kubectl as the oracle of client-side apply: the same configurations applied in turn by kubectl
// to one kube-sim and by this library to another must send the same last-applied annotations and
// the same merge-patch bodies, byte for byte, as each simulator's journal records them.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "extensions/pkg/kubernetes/client/apply_annotation.h"
#include "extensions/pkg/kubernetes/client/dynamic_client.h"
#include "extensions/pkg/kubernetes/client/sim_fixture.h"
#include "kube/unstructured/json_value.h"
#include "test/process/subprocess.h"

namespace client {
namespace {

using nlohmann::json;
using testing::kWidgets;

const std::string kWidget = std::string(kWidgets) + "/w";
const std::string kKey(kLastAppliedConfigAnnotation);

// What one apply sent: the body of the creation or of the patch, if any.
struct Sent {
  std::string method;  // "POST", "PATCH" or "" when nothing was written
  std::string body;
  std::string content_type;
};

// Widget configurations applied in turn: additions, changes, removals, nested maps, lists,
// numbers, non-ASCII text and the characters the stored encoding escapes.
const char* kSteps[] = {
    R"({"apiVersion":"example.com/v1","kind":"Widget",
        "metadata":{"name":"w","namespace":"ns","labels":{"app":"web"},"annotations":{"note":"<b>&é"}},
        "spec":{"size":1,"tags":["a","b"],"nested":{"x":{"y":1,"z":"é"}},"text":"line\u2028sep"}})",
    R"({"apiVersion":"example.com/v1","kind":"Widget",
        "metadata":{"name":"w","namespace":"ns","labels":{"app":"web"},"annotations":{"note":"<b>&é"}},
        "spec":{"size":2,"ratio":0.25,"tags":["a","b","c"],"nested":{"x":{"y":1,"z":"é","w":true}},"text":"line\u2028sep"}})",
    R"({"apiVersion":"example.com/v1","kind":"Widget",
        "metadata":{"name":"w","namespace":"ns","labels":{"tier":"front"},"annotations":{"note":"α<β>"}},
        "spec":{"size":2,"ratio":0.25,"nested":{"x":{"z":"é","w":true}},"text":"line\u2028sep"}})",
    // Unchanged: neither client sends anything.
    R"({"apiVersion":"example.com/v1","kind":"Widget",
        "metadata":{"name":"w","namespace":"ns","labels":{"tier":"front"},"annotations":{"note":"α<β>"}},
        "spec":{"size":2,"ratio":0.25,"nested":{"x":{"z":"é","w":true}},"text":"line\u2028sep"}})",
    R"({"apiVersion":"example.com/v1","kind":"Widget",
        "metadata":{"name":"w","namespace":"ns","labels":{"tier":"front"}},
        "spec":{"size":3,"ratio":1e21,"text":"quote \" backslash \\ emoji 😀 nul-free \u0001","list":[{"k":"v"},null,1.5]}})",
    // Back to nested maps and a list of maps, after someone else added a field (step marker below).
    R"({"apiVersion":"example.com/v1","kind":"Widget",
        "metadata":{"name":"w","namespace":"ns","labels":{"tier":"front"}},
        "spec":{"size":3,"nested":{"a":{"b":{"c":"d"}}},"list":[{"k":"v2"}]}})",
    // Null members at every depth: in nested maps, in a map that holds nothing else, in maps
    // inside lists (also lists of lists), beside a null list element and an empty map.
    R"({"apiVersion":"example.com/v1","kind":"Widget",
        "metadata":{"name":"w","namespace":"ns","labels":{"tier":"front"}},
        "spec":{"size":3,"nested":{"a":{"b":{"c":"d","n":null}},"m":{"only":null}},
                "list":[{"k":"v2","n":null,"deep":{"x":null,"y":[{"z":null,"q":1}]}},null,[{"n":null}],{}]}})",
    // The same again: the live list never holds the nulls, so kubectl sends the list once more.
    R"({"apiVersion":"example.com/v1","kind":"Widget",
        "metadata":{"name":"w","namespace":"ns","labels":{"tier":"front"}},
        "spec":{"size":3,"nested":{"a":{"b":{"c":"d","n":null}},"m":{"only":null}},
                "list":[{"k":"v2","n":null,"deep":{"x":null,"y":[{"z":null,"q":1}]}},null,[{"n":null}],{}]}})",
    // The nulls dropped again: the nested ones were recorded, so they are deleted.
    R"({"apiVersion":"example.com/v1","kind":"Widget",
        "metadata":{"name":"w","namespace":"ns","labels":{"tier":"front"}},
        "spec":{"size":3,"nested":{"a":{"b":{"c":"d"}}},"list":[{"k":"v2","nulls":[null]}]}})",
};
// Before this step another client adds spec.extra on the server; neither apply may remove it.
constexpr size_t kForeignFieldStep = 5;

class ApplyPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    kubectl_ = kubesim::FindKubectl();
    if (kubectl_.empty())
      GTEST_SKIP() << "kubectl is not on PATH; the apply oracle needs the real client";
    for (auto* sim : {&theirs_, &ours_}) {
      auto s = kubesim::KubeSim::Start();
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      *sim = std::move(*s);
      api(**sim, "POST", "/api/v1/namespaces", R"({"metadata":{"name":"ns"}})");
      api(**sim, "POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions",
          testing::kWidgetCrd);
    }
    auto config = std::make_shared<kube::RestConfig>();
    config->host = ours_->Server();
    config->ca_data = ours_->CaPem();
    config->bearer_token = ours_->Token();
    auto logger = support::Logger::New(2, support::Level::kInfo, support::NewJsonFormatter());
    auto dc = newDynamicClient(support::Context::Background(), config, logger->AsEntry());
    ASSERT_TRUE(dc.has_value()) << dc.error().Message();
    dc_ = *dc;
  }

  static std::string api(kubesim::KubeSim& sim, std::string_view method, std::string_view path,
                         std::string_view body = {}, std::string_view type = "application/json") {
    auto r = sim.Api(method, path, body, type);
    EXPECT_TRUE(r.has_value()) << method << " " << path << ": " << r.error().Message();
    return r ? *r : std::string();
  }

  static int64_t lastSeq(kubesim::KubeSim& sim) {
    int64_t seq = 0;
    for (const auto& e : sim.Journal()) seq = std::max(seq, e.value("seq", int64_t{0}));
    return seq;
  }

  // The write of the widget after `since`, if any.
  static Sent written(kubesim::KubeSim& sim, int64_t since) {
    Sent s;
    for (const auto& e : sim.Journal()) {
      if (e.value("seq", int64_t{0}) <= since) continue;
      std::string m = e.value("method", "");
      std::string path = e.value("path", "");
      if ((m == "POST" && path == kWidgets) || (m == "PATCH" && path == kWidget)) {
        EXPECT_TRUE(s.method.empty()) << "more than one write in one apply";
        s = {m, e.value("body", ""), e.value("contentType", "")};
      }
    }
    return s;
  }

  void kubectlApply(const std::string& config) {
    std::string file = theirs_->Dir() + "/widget.json";
    std::ofstream(file) << config;
    auto p = testing_support::Subprocess::Start(
        {.argv = {kubectl_, "--kubeconfig", theirs_->KubeconfigPath(), "--cache-dir",
                  theirs_->Dir() + "/kubectl-cache", "apply", "-f", file},
         .set_env = {"HOME=" + theirs_->Dir()}});
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    auto [ctx, cancel] = support::WithTimeout(support::Context::Background(),
                                              std::chrono::seconds(120));
    auto st = (*p)->Wait(ctx);
    cancel();
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    ASSERT_EQ(*st, 0) << (*p)->Stderr();
  }

  void ourApply(const std::string& config, bool first) {
    auto obj = kube::Unstructured::FromJson(config);
    ASSERT_TRUE(obj.has_value()) << obj.error().Message();
    auto r = first ? dc_->Create(support::Context::Background(), *obj)
                   : dc_->Update(support::Context::Background(), *obj);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  static std::string storedAnnotation(kubesim::KubeSim& sim) {
    auto live = json::parse(api(sim, "GET", kWidget));
    return live["metadata"]["annotations"].value(kKey, "<none>");
  }

  std::string kubectl_;
  std::unique_ptr<kubesim::KubeSim> theirs_, ours_;
  std::shared_ptr<dynamicClient> dc_;
};

TEST_F(ApplyPeer, AnnotationsAndPatchesMatchKubectlByteForByte) {
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    if (i == kForeignFieldStep) {
      for (auto* sim : {theirs_.get(), ours_.get()}) {
        api(*sim, "PATCH", kWidget, R"({"spec":{"extra":"kept"}})", "application/merge-patch+json");
      }
    }
    int64_t their_since = lastSeq(*theirs_);
    int64_t our_since = lastSeq(*ours_);
    ASSERT_NO_FATAL_FAILURE(kubectlApply(kSteps[i]));
    ASSERT_NO_FATAL_FAILURE(ourApply(kSteps[i], i == 0));

    Sent theirs = written(*theirs_, their_since);
    Sent ours = written(*ours_, our_since);
    EXPECT_EQ(ours.method, theirs.method);
    if (i == 0) {
      ASSERT_EQ(theirs.method, "POST");
      auto their_body = json::parse(theirs.body);
      auto our_body = json::parse(ours.body);
      EXPECT_EQ(our_body["metadata"]["annotations"][kKey].get<std::string>(),
                their_body["metadata"]["annotations"][kKey].get<std::string>());
    } else if (i == 3) {
      EXPECT_EQ(theirs.method, "") << "kubectl sent " << theirs.body;
    } else if (!theirs.method.empty()) {
      EXPECT_EQ(theirs.content_type, "application/merge-patch+json");
      EXPECT_EQ(ours.content_type, theirs.content_type);
      EXPECT_EQ(ours.body, theirs.body);
    }
    EXPECT_EQ(storedAnnotation(*ours_), storedAnnotation(*theirs_));
  }
  auto ours = json::parse(api(*ours_, "GET", kWidget));
  auto theirs = json::parse(api(*theirs_, "GET", kWidget));
  EXPECT_EQ(ours["spec"], theirs["spec"]);
  EXPECT_EQ(ours["spec"]["extra"], "kept");
  EXPECT_EQ(ours["metadata"]["labels"], theirs["metadata"]["labels"]);
  EXPECT_EQ(ours["metadata"]["annotations"], theirs["metadata"]["annotations"]);
}

// The one known difference from kubectl's bodies: its generic JSON goes through 64-bit floats, so
// it rounds integers beyond 2^53 in the patch it sends, while this library sends the integer the
// caller wrote. Both record the exact value in the annotation.
TEST_F(ApplyPeer, IntegersBeyondDoublePrecisionStayExactWhereKubectlRoundsThem) {
  const std::string head =
      R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w","namespace":"ns"},)";
  const std::string steps[] = {
      head + R"("spec":{"size":1}})",
      head + R"("spec":{"size":1,"big":9007199254740993,"min":-9223372036854775808}})",
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    int64_t their_since = lastSeq(*theirs_);
    int64_t our_since = lastSeq(*ours_);
    ASSERT_NO_FATAL_FAILURE(kubectlApply(steps[i]));
    ASSERT_NO_FATAL_FAILURE(ourApply(steps[i], i == 0));
    if (i == 0) continue;

    const std::string annotation = storedAnnotation(*ours_);
    EXPECT_EQ(storedAnnotation(*theirs_), annotation);
    EXPECT_THAT(annotation,
                ::testing::HasSubstr(R"("big":9007199254740993,"min":-9223372036854775808)"));
    const std::string sent_annotation = R"({"metadata":{"annotations":{")" + kKey + R"(":)" +
                                        kube::EncodeJson(kube::JsonValue(annotation)) + "}},";
    EXPECT_EQ(written(*ours_, our_since).body,
              sent_annotation + R"("spec":{"big":9007199254740993,"min":-9223372036854775808}})");
    EXPECT_EQ(written(*theirs_, their_since).body,
              sent_annotation + R"("spec":{"big":9007199254740992,"min":-9223372036854776000}})");
  }
}

}  // namespace
}  // namespace client
