// Field selectors ("status.phase=Running"): a parsed selector prints as text that parses to the
// same terms, and every value survives its escaping. (Terms are ordered by the text they were
// written as, so "a==x" and "a=x" may sort differently: the order is not compared.)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz/check.h"
#include "kube/labels/fields.h"

namespace {

std::vector<kube::FieldTerm> sortedTerms(const kube::FieldSelector& s) {
  std::vector<kube::FieldTerm> terms = s.Terms();
  std::sort(terms.begin(), terms.end(), [](const kube::FieldTerm& a, const kube::FieldTerm& b) {
    return std::tie(a.Field, a.Equal, a.Value) < std::tie(b.Field, b.Equal, b.Value);
  });
  return terms;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sel = kube::ParseFieldSelector(text);
  if (sel) {
    const std::string shown = sel->String();
    auto back = kube::ParseFieldSelector(shown);
    FUZZ_CHECK(back && sortedTerms(*back) == sortedTerms(*sel), std::string(text) + " -> " + shown);
    auto third = kube::ParseFieldSelector(back->String());
    FUZZ_CHECK(third && third->String() == back->String(), shown);
  } else {
    FUZZ_CHECK(!sel.error().Message().empty(), text);
  }
  auto unescaped = kube::UnescapeFieldValue(kube::EscapeFieldValue(text));
  FUZZ_CHECK(unescaped && *unescaped == text, text);
  return 0;
}
