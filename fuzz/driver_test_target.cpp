// A fuzz target with planted faults, for driver_test: FAULT=check breaks a check, FAULT=crash
// writes through a null pointer, each only on an input holding "<>" (which no seed of the test
// holds, so only a mutation finds it); anything else accepts every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.find("<>") == std::string_view::npos) return 0;
  const char* fault = std::getenv("FAULT");
  const std::string_view mode = fault != nullptr ? fault : "";
  if (mode == "check") FUZZ_CHECK(in.find("<>") == std::string_view::npos, in);
  if (mode == "crash") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  return 0;
}
