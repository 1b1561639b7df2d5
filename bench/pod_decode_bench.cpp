// Decoding pods as they arrive from the API server: one pod alone (a list item, a get) and one
// pod inside a watch event, the form every pod change takes on the collector's watch.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "kube/codec/codec.h"
#include "kube/core/pod.h"
#include "kube/core/scheme.h"
#include "kube/core/testdata/pod_fixture.h"

namespace {

// The fixture as the server sends it: compact, keys in the server's order.
const std::string& compactPod() {
  static const std::string text = nlohmann::ordered_json::parse(kube::testdata::kPodJson).dump();
  return text;
}

const std::string& watchEvent() {
  static const std::string text = R"({"type":"ADDED","object":)" + compactPod() + "}\n";
  return text;
}

void BM_DecodePod(benchmark::State& state) {
  const std::string& text = compactPod();
  for (auto _ : state) {
    auto pod = kube::Decode<kube::Pod>(text);
    if (!pod) {
      state.SkipWithError(pod.error().what());
      break;
    }
    benchmark::DoNotOptimize(pod);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["pod_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodePod);

// The share of the JSON parse alone in the decodes above.
void BM_ParsePodDocument(benchmark::State& state) {
  const std::string& text = compactPod();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParsePodDocument);

// Through the scheme, as a typed client that does not know the kind in advance decodes.
void BM_SchemeDecodePod(benchmark::State& state) {
  const std::string& text = compactPod();
  kube::Scheme& scheme = kube::ProcessScheme();
  for (auto _ : state) {
    auto obj = scheme.Decode(text);
    if (!obj) {
      state.SkipWithError(obj.error().what());
      break;
    }
    benchmark::DoNotOptimize(obj);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SchemeDecodePod);

// The event record keeps the object as text, which is then decoded as a pod: two parses.
void BM_DecodeWatchEventViaRaw(benchmark::State& state) {
  const std::string& text = watchEvent();
  for (auto _ : state) {
    auto ev = kube::Decode<kube::WatchEvent>(text);
    if (!ev) {
      state.SkipWithError(ev.error().what());
      break;
    }
    auto pod = kube::Decode<kube::Pod>(ev->Object.Raw);
    if (!pod) {
      state.SkipWithError(pod.error().what());
      break;
    }
    benchmark::DoNotOptimize(pod);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeWatchEventViaRaw);

// One parse: the pod is decoded from the event's parsed "object" member.
void BM_DecodeWatchEventDirect(benchmark::State& state) {
  const std::string& text = watchEvent();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text, nullptr, false);
    kube::Pod pod;
    auto r = kube::FromJson(doc["object"], pod);
    if (!r) {
      state.SkipWithError(r.error().what());
      break;
    }
    benchmark::DoNotOptimize(doc["type"]);
    benchmark::DoNotOptimize(pod);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeWatchEventDirect);

void BM_EncodePod(benchmark::State& state) {
  auto pod = kube::Decode<kube::Pod>(compactPod());
  if (!pod) {
    state.SkipWithError(pod.error().what());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = kube::Encode(*pod);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodePod);

}  // namespace

BENCHMARK_MAIN();
