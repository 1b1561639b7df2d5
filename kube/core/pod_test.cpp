/*
 * Exercises the Pod types against one sample pod held as JSON text in the test data. The tests
 * decode it through decodeFixture and then check single fields, a round trip through Encode, the
 * decoding of the same pod inside a watch event, and the map from PodSelectableFields. Malformed
 * input has its own table of short documents, each paired with a piece of the error text it must
 * give. The expected values are tied to the sample, so a change to it has to be matched here.
 */
#include "kube/core/pod.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kube/core/scheme.h"
#include "kube/core/testdata/pod_fixture.h"

namespace kube {
namespace {

// Turns RFC 3339 text into a Time for comparison; the text must be valid, as the result is
// dereferenced. EXPECT is used because gtest's ASSERT macros return without a value and so do not
// compile in a function that returns one.
Time at(std::string_view text) {
  auto t = ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return *t;
}

// Decodes the sample afresh on each call, so a test may change its copy freely. On failure the
// error is reported and an empty Pod comes back, which lets the caller go on to fail its own
// checks.
Pod decodeFixture() {
  auto pod = Decode<Pod>(testdata::kPodJson);
  EXPECT_TRUE(pod.has_value()) << pod.error().Message();
  return pod.value_or(Pod{});
}

TEST(PodTest, DecodesAnAPIServerPod) {
  Pod pod = decodeFixture();
  EXPECT_EQ(pod.TypeMeta.Kind, "Pod");
  EXPECT_EQ(pod.TypeMeta.APIVersion, "v1");

  const auto& meta = pod.ObjectMeta;
  EXPECT_EQ(meta.Name, "observability-agent-7d9f8c6b5-x2k4p");
  EXPECT_EQ(meta.Namespace, "zelto-system");
  EXPECT_EQ(meta.CreationTimestamp, at("2024-05-01T10:20:30Z"));
  EXPECT_EQ(meta.Labels.at("app"), "observability-agent");
  // Sizes are checked with ASSERT before elements are indexed, so a short list ends the test
  // instead of being read past its end.
  ASSERT_EQ(meta.OwnerReferences.size(), 1u);
  EXPECT_EQ(meta.OwnerReferences[0].Kind, "ReplicaSet");
  EXPECT_EQ(meta.OwnerReferences[0].Controller, true);
  ASSERT_EQ(meta.ManagedFields.size(), 2u);
  EXPECT_EQ(meta.ManagedFields[1].Manager, "kubelet");
  EXPECT_EQ(meta.ManagedFields[1].Subresource, "status");

  const auto& spec = pod.Spec;
  ASSERT_EQ(spec.Volumes.size(), 4u);
  // A volume keeps its source as JSON text in Raw, so the nested value is reached by parsing that
  // text again. The probe below is read the same way.
  EXPECT_EQ(nlohmann::json::parse(spec.Volumes[3].Raw)["projected"]["sources"][0]
                                                      ["serviceAccountToken"]["expirationSeconds"],
            3607);
  ASSERT_EQ(spec.InitContainers.size(), 1u);
  EXPECT_EQ(spec.InitContainers[0].Name, "init-config");
  EXPECT_EQ(spec.InitContainers[0].Command.size(), 5u);
  ASSERT_EQ(spec.Containers.size(), 2u);
  const Container& agent = spec.Containers[0];
  EXPECT_EQ(agent.Name, "agent");
  EXPECT_EQ(agent.Image, "registry.zelto.tessaly.com/observability/agent:2.11.0");
  EXPECT_EQ(agent.Args,
            (std::vector<std::string>{"--config=/buffer/agent.yaml", "--log-level=info"}));
  ASSERT_EQ(agent.Ports.size(), 2u);
  EXPECT_EQ(agent.Ports[0].Port, 9102);
  EXPECT_EQ(agent.Ports[1].HostPort, 4317);
  ASSERT_EQ(agent.Env.size(), 3u);
  EXPECT_TRUE(agent.Env[0].ValueFrom.has_value());
  EXPECT_EQ(agent.Env[2].Value, "2");
  // Compared as parsed quantities, not as text.
  EXPECT_EQ(agent.Resources.Requests.at("cpu"), MustParse("250m"));
  EXPECT_EQ(agent.Resources.Limits.at("memory"), MustParse("512Mi"));
  ASSERT_TRUE(agent.LivenessProbe.has_value());
  EXPECT_EQ(nlohmann::json::parse(agent.LivenessProbe->Raw)["httpGet"]["port"], "metrics");
  EXPECT_FALSE(agent.StartupProbe.has_value());
  EXPECT_EQ(agent.VolumeMounts[1].ReadOnly, true);
  const Container& shipper = spec.Containers[1];
  // String() must give the milli form back, not 0.1.
  EXPECT_EQ(shipper.Resources.Requests.at("cpu").String(), "100m");
  // Value() gives the plain number: 128974848 is 123 * 1024 * 1024, that is 123Mi.
  EXPECT_EQ(shipper.Resources.Requests.at("memory").Value(), 128974848);
  EXPECT_EQ(shipper.VolumeMounts[0].SubPath, "ship");
  EXPECT_EQ(spec.NodeName, "worker-3.zelto.internal");
  EXPECT_EQ(spec.ServiceAccountName, "observability-agent");
  EXPECT_EQ(spec.TerminationGracePeriodSeconds, 30);
  ASSERT_EQ(spec.Tolerations.size(), 3u);
  EXPECT_EQ(spec.Tolerations[0].TolerationSeconds, 300);
  // A toleration without seconds stays absent, which differs from 0: in Kubernetes absent
  // tolerates the taint for ever, while 0 evicts at once.
  EXPECT_EQ(spec.Tolerations[2].TolerationSeconds, std::nullopt);
  EXPECT_EQ(spec.Priority, 1000000);
  EXPECT_EQ(spec.EnableServiceLinks, true);
  // The empty braces initialise the element that comes before the name in the aggregate.
  EXPECT_EQ(spec.ImagePullSecrets, (std::vector<LocalObjectReference>{{{}, "zelto-registry"}}));

  const auto& status = pod.Status;
  EXPECT_EQ(status.Phase, PodRunning);
  ASSERT_EQ(status.Conditions.size(), 5u);
  EXPECT_EQ(status.Conditions[2].Type, "Ready");
  // LastProbeTime is a plain Time, so having no probe time shows as the zero time rather than as
  // an empty optional.
  EXPECT_TRUE(status.Conditions[2].LastProbeTime.IsZero());
  EXPECT_EQ(status.Conditions[2].LastTransitionTime, at("2024-05-01T10:21:07Z"));
  EXPECT_EQ(status.HostIPs.size(), 2u);
  EXPECT_EQ(status.PodIP, "10.244.3.41");
  EXPECT_EQ(status.StartTime, at("2024-05-01T10:20:30Z"));
  EXPECT_EQ(status.QOSClass, "Burstable");

  ASSERT_EQ(status.InitContainerStatuses.size(), 1u);
  const auto& init = status.InitContainerStatuses[0];
  // A state holds separate optionals for running, waiting and terminated, so presence has to be
  // checked before the details are read.
  ASSERT_TRUE(init.State.Terminated.has_value());
  EXPECT_EQ(init.State.Terminated->Reason, "Completed");
  EXPECT_EQ(init.State.Terminated->ExitCode, 0);
  EXPECT_EQ(init.State.Terminated->FinishedAt, at("2024-05-01T10:20:35Z"));
  EXPECT_EQ(init.Started, false);
  EXPECT_FALSE(init.LastTerminationState.Terminated.has_value());

  ASSERT_EQ(status.ContainerStatuses.size(), 2u);
  const auto& a = status.ContainerStatuses[0];
  ASSERT_TRUE(a.State.Running.has_value());
  EXPECT_EQ(a.State.Running->StartedAt, at("2024-05-01T10:20:37Z"));
  EXPECT_TRUE(a.Ready);
  EXPECT_EQ(a.Started, true);
  const auto& s = status.ContainerStatuses[1];
  EXPECT_EQ(s.RestartCount, 2);
  ASSERT_TRUE(s.LastTerminationState.Terminated.has_value());
  EXPECT_EQ(s.LastTerminationState.Terminated->ExitCode, 137);
  EXPECT_EQ(s.LastTerminationState.Terminated->Reason, "OOMKilled");
  EXPECT_TRUE(s.State.Running.has_value());
  EXPECT_FALSE(s.State.Waiting.has_value());
  // The literal is exactly 52 characters long and stops inside the digest prefix; change the count
  // together with the text.
  EXPECT_EQ(s.ImageID.substr(0, 52), "registry.zelto.tessaly.com/observability/shipper@sha");
}

TEST(PodTest, RoundTripKeepsEverythingItModels) {
  Pod pod = decodeFixture();
  std::string once = Encode(pod);
  auto again = Decode<Pod>(once);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, pod);
  // Encoding the decoded copy must give the same text byte for byte, which also catches
  // differences that operator== would not show.
  EXPECT_EQ(Encode(*again), once);

  // What the API server writes for empty values comes back the same way.
  auto doc = nlohmann::json::parse(once);
  // The zero probe time is written as an explicit null and the empty last state as {}; neither key
  // is dropped.
  EXPECT_TRUE(doc["status"]["conditions"][0]["lastProbeTime"].is_null());
  EXPECT_EQ(doc["status"]["initContainerStatuses"][0]["lastState"], nlohmann::json::object());
  EXPECT_EQ(doc["spec"]["containers"][1]["resources"]["requests"]["cpu"], "100m");
  // Compared as parsed JSON, so the order of keys within the volume does not matter.
  EXPECT_EQ(doc["spec"]["volumes"][1],
            nlohmann::json::parse(R"({"name":"buffer","emptyDir":{"sizeLimit":"512Mi"}})"));
  // Unknown keys are not carried.
  EXPECT_FALSE(doc["spec"].contains("futureSchedulingHint"));
  // A pod without containers still names the key, as the API requires it.
  EXPECT_EQ(Encode(PodSpec{}), R"({"containers":[]})");
}

TEST(PodTest, RejectsWrongTypesWithThePath) {
  struct Case {
    std::string json;
    std::string fragment;  // part of the error text
  };
  // Each document has one fault. The first checks the full path with its list index; the restart
  // count of 3000000000 is well-formed JSON but lies above 2147483647, the largest 32-bit signed
  // value; the cpu limit is a string, yet not a quantity.
  const std::vector<Case> cases = {
      {R"({"spec":{"containers":[{"name":5}]}})", "spec.containers[0].name"},
      {R"({"status":{"containerStatuses":[{"name":"a","restartCount":3000000000}]}})",
       "restartCount"},
      {R"({"spec":{"containers":[{"name":"a","resources":{"limits":{"cpu":"lots"}}}]}})",
       "quantities must match the regular expression"},
      {R"({"status":{"startTime":"yesterday"}})", "startTime"},
      {R"({"metadata":[]})", "metadata"},
  };
  for (const auto& c : cases) {
    auto pod = Decode<Pod>(c.json);
    ASSERT_FALSE(pod.has_value()) << c.json;
    // Only a fragment is searched for, so the wording around it may change without breaking the
    // test.
    EXPECT_NE(pod.error().Message().find(c.fragment), std::string::npos)
        << c.json << " -> " << pod.error().Message();
  }
  // null is the zero value, not a failure.
  auto nulls = Decode<Pod>(R"({"spec":null,"status":{"startTime":null,"containerStatuses":null}})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().Message();
  // For an optional member null means absent, not a present zero time.
  EXPECT_FALSE(nulls->Status.StartTime.has_value());
}

TEST(PodTest, WatchEventCarriesThePod) {
  // The sample is spliced in as the object's value, so it has to be one complete JSON document.
  std::string event = R"({"type":"ADDED","object":)" + std::string(testdata::kPodJson) + "}";
  auto ev = Decode<WatchEvent>(event);
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_EQ(ev->Type, "ADDED");
  // Decoding takes two steps: the event keeps its object as raw JSON, and the scheme then turns
  // that text into a typed object. No type is passed in, so the cast below checks that a Pod was
  // chosen.
  auto obj = ProcessScheme().Decode(ev->Object.Raw);
  ASSERT_TRUE(obj.has_value()) << obj.error().Message();
  // A borrowed pointer: obj still owns the pod and must outlive its use.
  auto* pod = dynamic_cast<Pod*>(obj->get());
  ASSERT_NE(pod, nullptr);
  EXPECT_EQ(*pod, decodeFixture());
}

TEST(PodTest, SelectableFields) {
  Pod pod = decodeFixture();
  // The values are all text, so the unset host network flag appears as "false". A missing key
  // makes at() throw, which fails the test.
  auto f = PodSelectableFields(pod);
  EXPECT_EQ(f.at("status.phase"), "Running");
  EXPECT_EQ(f.at("metadata.name"), "observability-agent-7d9f8c6b5-x2k4p");
  EXPECT_EQ(f.at("spec.nodeName"), "worker-3.zelto.internal");
  EXPECT_EQ(f.at("spec.hostNetwork"), "false");
  EXPECT_EQ(f.at("status.podIP"), "10.244.3.41");
}

}  // namespace
}  // namespace kube
