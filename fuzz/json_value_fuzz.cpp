// Unstructured JSON documents (objects of any kind, the stored last-applied configuration): a
// parsed document encodes to text that parses to an equal document, and from then on the text is
// stable, as the byte-for-byte comparison of stored configurations needs. (Only from then on: a
// float -0 is written "-0", which reads back as the integer 0, as it does for the API machinery.)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "kube/unstructured/json_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = kube::ParseJson(text);
  if (!v) {
    FUZZ_CHECK(!v.error().Message().empty(), text);
    return 0;
  }
  const std::string once = kube::EncodeJson(*v);
  auto again = kube::ParseJson(once);
  FUZZ_CHECK(again.has_value(), once + "\n" + again.error().Message());
  FUZZ_CHECK(*again == *v, std::string(text) + "\n-> " + once);
  const std::string twice = kube::EncodeJson(*again);
  auto thrice = kube::ParseJson(twice);
  FUZZ_CHECK(thrice && *thrice == *again && kube::EncodeJson(*thrice) == twice,
             once + "\n" + twice);
  FUZZ_CHECK(kube::EncodeJsonLine(*v) == once + "\n", once);
  return 0;
}
