// Label selectors in their text form: a parsed selector prints as text that parses to the same
// selector, every requirement it holds can be built again from its parts, and a value reported
// as pinned is one a requirement pins.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "kube/labels/selector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sel = kube::ParseSelector(text);
  if (!sel) {
    FUZZ_CHECK(!sel.error().Message().empty(), text);
    return 0;
  }
  const std::string shown = sel->String();
  auto back = kube::ParseSelector(shown);
  FUZZ_CHECK(back.has_value(), std::string(text) + " -> " + shown + ": " + back.error().Message());
  FUZZ_CHECK(*back == *sel, std::string(text) + " -> " + shown);
  FUZZ_CHECK(back->String() == shown, shown);

  kube::Selector rebuilt;
  for (const kube::Requirement& r : sel->Requirements()) {
    auto again = kube::NewRequirement(r.Key(), r.Operator(), r.Values());
    FUZZ_CHECK(again.has_value(), r.String() + ": " + again.error().Message());
    FUZZ_CHECK(*again == r, r.String());
    rebuilt.Add(std::move(*again));
  }
  FUZZ_CHECK(rebuilt == *sel, shown);

  // A value the selector reports as pinned is pinned by one of its requirements.
  for (const kube::Requirement& r : sel->Requirements()) {
    auto exact = sel->RequiresExactMatch(r.Key());
    if (!exact) continue;
    bool pinned = false;
    for (const kube::Requirement& p : sel->Requirements()) {
      pinned |= p.Key() == r.Key() && p.Values() == std::vector<std::string>{*exact} &&
                (p.Operator() == kube::selection::Equals ||
                 p.Operator() == kube::selection::DoubleEquals ||
                 p.Operator() == kube::selection::In);
    }
    FUZZ_CHECK(pinned, shown + " pins " + r.Key() + " to " + *exact);
    FUZZ_CHECK(sel->Matches({{r.Key(), *exact}}) || sel->Requirements().size() > 1, shown);
  }
  return 0;
}
