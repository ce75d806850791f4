// Version comparison. The input is two versions separated by a line end. Comparing never crashes;
// a version equals itself; and where every part of both is a whole number in range, swapping the
// two turns the answer around and it agrees with comparing the numbers part by part.
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz_support.hpp"
#include "softwareControl/appOta/version.hpp"

namespace {

// The parts of a version when each is an optional sign and decimal digits within 64 bits.
std::optional<std::vector<long long>> numbers(std::string_view version) {
  std::vector<long long> out;
  for (auto part : morva::fuzz::Split(version, ".")) {
    bool negative = false;
    if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
      negative = part[0] == '-';
      part.remove_prefix(1);
    }
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::string text = (negative ? "-" : "") + std::string(part);
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    out.push_back(value);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return morva::fuzz::Initialize(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using morva::softwareControl::checkClientVersion;
  morva::fuzz::TrimLog();
  const std::string_view text = morva::fuzz::AsText(data, size);
  const auto newline = text.find('\n');
  const std::string held(text.substr(0, newline));
  const std::string offered(newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1));

  const int forward = checkClientVersion(held, offered);
  FUZZ_CHECK(forward >= -1 && forward <= 1, text);
  auto heldNumbers = numbers(held);
  if (heldNumbers) FUZZ_CHECK(checkClientVersion(held, held) == 0, held);
  auto offeredNumbers = numbers(offered);
  if (!heldNumbers || !offeredNumbers) return 0;

  const int backward = checkClientVersion(offered, held);
  if (heldNumbers->size() != offeredNumbers->size()) {
    FUZZ_CHECK(forward == -1 && backward == -1, text);  // versions of different shapes never compare
    return 0;
  }
  FUZZ_CHECK(forward == -backward, text);
  const int expected = *offeredNumbers > *heldNumbers ? 1 : *offeredNumbers < *heldNumbers ? -1 : 0;
  FUZZ_CHECK(forward == expected, text);
  return 0;
}
