// What the fuzz targets share: stopping a run on a broken invariant (libFuzzer keeps the input
// that got there), a small deterministic generator for choices derived from the input, and the
// round-trip check of records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kube/codec/codec.h"

namespace fuzz {

[[noreturn]] inline void Fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "\ninvariant broken: %.*s\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                                  \
  do {                                                            \
    if (!(cond)) ::fuzz::Fail(#cond " (" __FILE__ ")", (detail)); \
  } while (0)

// splitmix64: the chunk sizes and similar choices a target derives from a few input bytes, so
// that the rest of the input can stay a realistic document.
class Prng {
 public:
  explicit Prng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // In [lo, hi].
  size_t Between(size_t lo, size_t hi) { return lo + static_cast<size_t>(Next() % (hi - lo + 1)); }

 private:
  uint64_t state_;
};

// A decoded record encodes to a text that decodes again, and that second value encodes to the
// same text: encoding and decoding agree on every member, whatever the first input was.
template <class T>
void CheckStableEncoding(const T& value) {
  const std::string once = kube::Encode(value);
  auto again = kube::Decode<T>(once);
  if (!again)
    Fail("the encoding of a decoded record does not decode", once + "\n" + again.error().Message());
  const std::string twice = kube::Encode(*again);
  if (twice != once) Fail("encoding changes on a second round trip", once + "\n" + twice);
}

}  // namespace fuzz
