// Our unstructured encoding against kubectl's: kubectl apply stores each object's JSON in the
// last-applied annotation; that text, read back through the dynamic client, must equal byte for
// byte what we write for the same object without the annotation. The objects carry what tends to
// differ between encoders: non-ASCII text, HTML characters, control and separator characters,
// keys in mixed scripts, integers beyond 2^53 and beyond int64, fractions, exponents, empty maps
// and lists.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kube/dynamic/dynamic_client.h"
#include "support/context.h"
#include "test/kube-sim/kube_sim.h"
#include "test/process/subprocess.h"

namespace kube {
namespace {

constexpr std::string_view kLastApplied = "kubectl.kubernetes.io/last-applied-configuration";

constexpr std::string_view kSampleCrd = R"({
  "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
  "metadata": {"name": "samples.example.com"},
  "spec": {"group": "example.com", "scope": "Namespaced",
           "names": {"plural": "samples", "singular": "sample", "kind": "Sample"},
           "versions": [{"name": "v1", "served": true, "storage": true,
              "schema": {"openAPIV3Schema": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}}}]}})";

struct Case {
  std::string name;
  GroupVersionResource resource;
  std::string object;  // JSON as kubectl reads it from the file
};

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"text", {"", "v1", "configmaps"}, R"({
        "apiVersion": "v1", "kind": "ConfigMap",
        "metadata": {"name": "text", "namespace": "default", "labels": {}},
        "data": {
          "ascii": "plain",
          "latin": "héllo wörld ñ",
          "cjk": "日本語のテキスト",
          "emoji": "party 🎉 time",
          "html": "<b>bold</b> & \"quotes\" 'single' </script>",
          "controls": "tab\there\nnewline\r\u0001\u001f\u007f",
          "separators": "line\u2028para\u2029end",
          "backslash": "C:\\path\\to\\",
          "slash": "a/b</c",
          "empty": ""
        }})"},
      {"numbers", {"example.com", "v1", "samples"}, R"({
        "apiVersion": "example.com/v1", "kind": "Sample",
        "metadata": {"name": "numbers", "namespace": "default", "annotations": {"note": "ünïcødé <tag> & more"}},
        "spec": {
          "beyond53": 9007199254740993,
          "maxInt64": 9223372036854775807,
          "minInt64": -9223372036854775808,
          "beyondInt64": 18446744073709551615,
          "huge": 1e300,
          "exp21": 1e21,
          "exp20": 1e20,
          "tiny": 5e-324,
          "small": 0.000001,
          "smaller": 1.5e-7,
          "fraction": 0.1,
          "third": 0.3333333333333333,
          "money": 123456789.125,
          "integralFloat": 2.0,
          "negZero": -0.0,
          "negative": -42.5,
          "zero": 0,
          "flags": [true, false, null],
          "emptyMap": {},
          "emptyList": [],
          "nested": {"inner": {}, "list": [{}, [], ""]},
          "keys": {"Z": 1, "a": 2, "_": 3, "é": 4, "ä": 5, "😀": 6, "<k&>": 7, "A b": 8}
        }})"},
  };
  return c;
}

TEST(UnstructuredEncodingPeer, LastAppliedAnnotationMatchesOurEncoding) {
  const std::string kubectl = kubesim::FindKubectl();
  if (kubectl.empty())
    GTEST_SKIP() << "kubectl is not on PATH; the encoding comparison needs the real client";
  auto sim = kubesim::KubeSim::Start();
  ASSERT_TRUE(sim.has_value()) << sim.error().Message();
  ASSERT_TRUE(
      (*sim)
          ->Api("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", kSampleCrd)
          .has_value());

  RestConfig config;
  config.host = (*sim)->Server();
  config.ca_data = (*sim)->CaPem();
  config.bearer_token = (*sim)->Token();
  auto rest = RestClient::New(config);
  ASSERT_TRUE(rest.has_value()) << rest.error().Message();
  auto dyn = DynamicClient::New(*rest);
  const auto ctx = support::Context::Background();

  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string file = (*sim)->Dir() + "/" + c.name + ".json";
    std::ofstream(file) << c.object;
    auto p = testing_support::Subprocess::Start(
        {.argv = {kubectl, "--kubeconfig", (*sim)->KubeconfigPath(), "--cache-dir",
                  (*sim)->Dir() + "/kubectl-cache", "apply", "-f", file},
         .set_env = {"HOME=" + (*sim)->Dir()}});
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    auto [guard, cancel] = support::WithTimeout(ctx, std::chrono::seconds(120));
    auto status = (*p)->Wait(guard);
    cancel();
    ASSERT_TRUE(status.has_value()) << status.error().Message();
    ASSERT_EQ(*status, 0) << (*p)->Stderr();

    auto stored = dyn->Resource(c.resource).Namespace("default").Get(ctx, c.name);
    ASSERT_TRUE(stored.has_value()) << stored.error().Message();
    auto annotations = stored->GetAnnotations();
    ASSERT_TRUE(annotations.contains(std::string(kLastApplied)));
    const std::string& theirs = annotations.at(std::string(kLastApplied));

    // The same object as kubectl sees it before annotating: its own annotations without the
    // last-applied one, present (perhaps empty) all the same.
    auto ours = Unstructured::FromJson(c.object);
    ASSERT_TRUE(ours.has_value()) << ours.error().Message();
    auto own = ours->GetAnnotations();
    own.erase(std::string(kLastApplied));
    ASSERT_TRUE(ours->SetAnnotations(own).has_value());
    EXPECT_EQ(ours->Encode(), theirs);
  }
}

}  // namespace
}  // namespace kube
