// Pods as the API server sends them (list items, watch objects): any bytes end in a pod or an
// error, and a decoded pod survives a round trip through its own encoding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "kube/codec/codec.h"
#include "kube/core/pod.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pod = kube::Decode<kube::Pod>(text);
  if (!pod) {
    FUZZ_CHECK(!pod.error().Message().empty(), text);
    return 0;
  }
  fuzz::CheckStableEncoding(*pod);
  return 0;
}
