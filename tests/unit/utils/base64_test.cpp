// Strict base64: the one canonical text of each byte string, and nothing else, decodes.
#include "utils/base64.hpp"

#include <gtest/gtest.h>

namespace morva::utils {
namespace {

TEST(Base64, OnlyCanonicalStandardBase64DecodesAndEncodesBack) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"+/8=", "\xfb\xff"},
      {"AAAA", std::string(3, '\0')},
      {"", std::nullopt},
      {"QQ", std::nullopt},        // padding left off
      {"QQ=", std::nullopt},       // padding cut short
      {"Q===", std::nullopt},      // three "="
      {"QR==", std::nullopt},      // bits under the padding
      {"QUJ=", std::nullopt},      // bits under the padding
      {"QQ==QUJD", std::nullopt},  // padding inside
      {"QU=D", std::nullopt},      // "=" inside
      {" QUJD", std::nullopt},
      {"QUJD\n", std::nullopt},
      {"QU JD", std::nullopt},
      {"QUJD\r\n", std::nullopt},
      {"-_8=", std::nullopt},  // the URL alphabet
      {std::string("QU\0D", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeBase64(c.text), c.bytes);
    if (c.bytes) {
      EXPECT_EQ(EncodeBase64(*c.bytes), c.text);
    }
  }
}

// The encoder works in pieces of 3 MiB: bytes across a piece's end come back whole.
TEST(Base64, BytesLongerThanOneEncodingPieceGoThereAndBack) {
  std::string bytes(3 * (1 << 20) + 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  const std::string text = EncodeBase64(bytes);
  EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  EXPECT_EQ(DecodeBase64(text), bytes);
}

}  // namespace
}  // namespace morva::utils
