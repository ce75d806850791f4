#include "utils/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

namespace morva::utils {
namespace {

const unsigned char* bytesOf(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

bool isBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  if (!std::ranges::all_of(text.substr(0, text.size() - padding), isBase64Letter)) return std::nullopt;
  // EVP_DecodeBlock reads "=" as zero bits and gives three bytes for every four letters: the
  // padding's bytes come off afterwards.
  std::string bytes(text.size() / 4 * 3, '\0');
  const int decoded =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()), bytesOf(text), static_cast<int>(text.size()));
  if (decoded < 0 || static_cast<std::size_t>(decoded) != bytes.size()) return std::nullopt;
  bytes.resize(bytes.size() - padding);
  // Letters before the padding may carry bits that fall off ("QR==" decodes as "QQ==" does); only
  // the one canonical text of the bytes is taken.
  if (EncodeBase64(bytes) != text) return std::nullopt;
  return bytes;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');  // EVP_EncodeBlock ends it with a NUL
  std::size_t written = 0;
  // EVP_EncodeBlock takes an int length: longer input goes in pieces of whole three-byte groups.
  constexpr std::size_t kPiece = 3 * (1 << 20);
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const auto piece = bytes.substr(at, kPiece);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + written),
                                                        bytesOf(piece), static_cast<int>(piece.size())));
  }
  text.resize(written);
  return text;
}

}  // namespace morva::utils
