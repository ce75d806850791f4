// The digests taken beside a download: the same as one pass over the whole bytes, whatever the
// pieces and block boundaries.
#include "utils/streamDigests.hpp"

#include <gtest/gtest.h>

namespace morva::utils {
namespace {

constexpr std::size_t kBlock = StreamDigests::kBlockBytes;

std::string bytesOf(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 88172645u;
  for (auto& b : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<char>(x);
  }
  return bytes;
}

DigestsHex wholeDigests(std::string_view bytes, bool withSha256) {
  Md5 md5;
  md5.Update(bytes);
  DigestsHex hex{md5.Hex(), {}};
  if (withSha256) {
    Sha256 sha256;
    sha256.Update(bytes);
    hex.sha256 = sha256.Hex();
  }
  return hex;
}

TEST(StreamDigests, MatchOnePassOverTheWholeBytesAcrossPiecesAndBlocks) {
  struct Case {
    std::size_t size, piece;
  };
  // Nothing, within a block, a block to the byte, and more blocks than the ring holds, which makes
  // the feeder wait for the digests, in pieces that straddle the block boundaries.
  const Case cases[] = {{0, 1},
                        {1, 1},
                        {kBlock - 1, 16384},
                        {kBlock, kBlock},
                        {kBlock + 1, 7},
                        {StreamDigests::kBlocks * kBlock * 3 + 12345, 100003},
                        {StreamDigests::kBlocks * kBlock + 1, kBlock * 2 + 3}};
  for (bool withSha256 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.size) + " bytes in pieces of " + std::to_string(c.piece) +
                   (withSha256 ? ", with SHA-256" : ""));
      const std::string bytes = bytesOf(c.size);
      StreamDigests digests(withSha256);
      for (std::size_t at = 0; at < bytes.size(); at += c.piece)
        digests.Update(std::string_view(bytes).substr(at, c.piece));
      EXPECT_EQ(digests.Finish(), wholeDigests(bytes, withSha256));
    }
  }
}

TEST(StreamDigests, AbandonedHalfWayItsThreadsEnd) {
  const std::string bytes = bytesOf(StreamDigests::kBlocks * kBlock * 2);
  StreamDigests digests(true);
  digests.Update(bytes);
  // The destructor ends the threads without Finish; the test would hang otherwise.
}

}  // namespace
}  // namespace morva::utils
