// The JSON reader and writer: whatever the bytes, parsing never throws, and every value that parses
// is written in the agent's form, reads back as an equal value and writes again as the same text.
#include <cmath>
#include <cstdint>

#include "fuzz_support.hpp"
#include "utils/json.hpp"

using morva::utils::Json;
using morva::utils::JsonLayout;

namespace {

bool holdsNonFinite(const Json& value) {
  if (value.is_number()) return !std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& element : value)
      if (holdsNonFinite(element)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return morva::fuzz::Initialize(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morva;
  const std::string_view text = fuzz::AsText(data, size);

  auto first = utils::DecodeFirstJson(text);  // must not throw, whatever follows the first value
  auto parsed = utils::ParseJson(text);
  (void)utils::NotAnObjectReason(text);
  if (!parsed) return 0;

  // A whole text that is one value is also its own first value.
  FUZZ_CHECK(first.has_value(), text);
  FUZZ_CHECK(*first == *parsed, text);
  (void)utils::ValueText(*parsed);

  for (JsonLayout layout : {JsonLayout::Compact, JsonLayout::Indented}) {
    auto written = utils::MarshalJson(*parsed, layout);
    if (!written) {
      // Only a number beyond the range of a double (1e999) has no JSON text.
      FUZZ_CHECK(holdsNonFinite(*parsed), text);
      continue;
    }
    auto again = utils::ParseJson(*written);
    FUZZ_CHECK(again.has_value(), *written);
    FUZZ_CHECK(*again == *parsed, *written);
    auto rewritten = utils::MarshalJson(*again, layout);
    FUZZ_CHECK(rewritten.has_value() && *rewritten == *written, *written);
  }
  return 0;
}
