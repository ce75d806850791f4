// Strict base64. Whatever the text, the decoder takes exactly what a plain reference decoder of the
// canonical standard form takes, with the same bytes, and what it takes encodes back to the same
// text; the input read as bytes goes through the encoder and back unchanged.
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "utils/base64.hpp"

namespace {

int letterValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Four letters at a time into 24 bits; "=" only as the last one or two, and the bits it leaves
// over zero.
std::optional<std::string> referenceDecode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    std::size_t padding = 0;
    if (last && text[at + 3] == '=') padding = text[at + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int value = i < 4 - padding ? letterValue(text[at + i]) : 0;
      if (value < 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) return std::nullopt;
    for (std::size_t i = 0; i < 3 - padding; ++i) out += static_cast<char>(group >> (16 - 8 * i) & 0xff);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return morva::fuzz::Initialize(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using morva::utils::DecodeBase64;
  using morva::utils::EncodeBase64;
  const std::string_view text = morva::fuzz::AsText(data, size);

  const auto decoded = DecodeBase64(text);
  FUZZ_CHECK(decoded == referenceDecode(text), text);
  if (decoded) FUZZ_CHECK(EncodeBase64(*decoded) == text, text);

  const std::string encoded = EncodeBase64(text);
  FUZZ_CHECK(encoded.size() == (text.size() + 2) / 3 * 4, text);
  FUZZ_CHECK(DecodeBase64(encoded) == (text.empty() ? std::nullopt : std::optional<std::string>(text)), text);
  return 0;
}
