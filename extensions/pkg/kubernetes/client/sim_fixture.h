// What the library's kube-sim tests share: a simulator with a namespace "ns", a configuration
// for it, and ways to read what the journal saw.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kube/config/rest_config.h"
#include "kube/unstructured/unstructured.h"
#include "support/context.h"
#include "support/log.h"
#include "test/kube-sim/kube_sim.h"

namespace client::testing {

// A namespaced custom resource with a status subresource.
inline constexpr std::string_view kWidgetCrd = R"({
  "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
  "metadata": {"name": "widgets.example.com"},
  "spec": {"group": "example.com", "scope": "Namespaced",
           "names": {"plural": "widgets", "singular": "widget", "kind": "Widget", "listKind": "WidgetList"},
           "versions": [{"name": "v1", "served": true, "storage": true, "subresources": {"status": {}},
              "schema": {"openAPIV3Schema": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}}}]}})";

// The collection's path; the server knows it only after installWidgets, and one object is at this
// path plus "/" and its name.
inline constexpr std::string_view kWidgets = "/apis/example.com/v1/namespaces/ns/widgets";

// A bad text marks the test as failed but does not stop it: the caller goes on with an empty
// object.
inline kube::Unstructured parse(std::string_view text) {
  auto u = kube::Unstructured::FromJson(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u ? *u : kube::Unstructured();
}

// Seconds since the epoch of a journal time ("2024-01-02T03:04:05.123456789Z").
inline double journalSeconds(const nlohmann::json& entry) {
  std::string t = entry.value("time", "");
  std::tm tm{};
  // Parsing stops at the fraction, which is added below. A missing or malformed time gives 0.
  if (strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return 0;
  double s = static_cast<double>(timegm(&tm));
  // The length leaves out the final "Z": ".5Z" becomes "0.5". A double of this size resolves about
  // a quarter of a microsecond, so the last digits of a nanosecond time are lost.
  if (auto dot = t.find('.'); dot != std::string::npos)
    s += std::stod("0" + t.substr(dot, t.size() - dot - 1));
  return s;
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = kubesim::KubeSim::Start();
    // A fatal failure here keeps GoogleTest from running the test body, which would otherwise use
    // a null sim_.
    ASSERT_TRUE(sim.has_value()) << sim.error().Message();
    sim_ = std::move(*sim);
    config_ = std::make_shared<kube::RestConfig>();
    config_->host = sim_->Server();
    config_->ca_data = sim_->CaPem();
    config_->bearer_token = sim_->Token();
    api("POST", "/api/v1/namespaces", R"({"metadata":{"name":"ns"}})");
  }

  support::Entry log() const {
    // Static, so the tests of one process share a single logger.
    static auto logger = support::Logger::New(2, support::Level::kInfo,
                                              support::NewJsonFormatter());
    return logger->AsEntry();
  }

  std::string api(std::string_view method, std::string_view path, std::string_view body = {},
                  std::string_view content_type = "application/json") {
    auto r = sim_->Api(method, path, body, content_type);
    // Not fatal, as a function that returns a value cannot use ASSERT; a failed call yields an
    // empty string.
    EXPECT_TRUE(r.has_value()) << method << " " << path << ": " << r.error().Message();
    return r ? *r : std::string();
  }
  void control(std::string_view method, std::string_view path, std::string_view body = {}) {
    auto r = sim_->Control(method, path, body);
    // On failure this leaves only control() itself; the calling test carries on.
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  void installWidgets() {
    api("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", kWidgetCrd);
  }

  // Journal entries after `since` (a sequence number), optionally of one path only.
  std::vector<nlohmann::json> requests(int64_t since, std::string_view path = {}) {
    std::vector<nlohmann::json> out;
    for (const auto& e : sim_->Journal()) {
      // Strictly greater, so a lastSeq() taken before an action selects just the requests that
      // came after it.
      if (e.value("seq", int64_t{0}) <= since) continue;
      if (!path.empty() && e.value("path", "") != path) continue;
      out.push_back(e);
    }
    return out;
  }
  int64_t lastSeq() {
    int64_t seq = 0;
    // Takes the highest number instead of the last entry, so the journal's order does not matter;
    // an empty journal gives 0.
    for (const auto& e : sim_->Journal()) seq = std::max(seq, e.value("seq", int64_t{0}));
    return seq;
  }
  // "METHOD status" of each entry.
  static std::vector<std::string> calls(const std::vector<nlohmann::json>& entries) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& e : entries) {
      // For example "GET 200"; an entry without a status shows 0.
      out.push_back(e.value("method", "") + " " + std::to_string(e.value("status", 0)));
    }
    return out;
  }

  support::Context ctx_ = support::Context::Background();
  std::unique_ptr<kubesim::KubeSim> sim_;
  std::shared_ptr<kube::RestConfig> config_;
};

}  // namespace client::testing
