#pragma once
// The digests of a download, taken beside it: MD5 always, SHA-256 when asked for, each on a thread
// of its own, fed with blocks of the bytes that were written. Receiving and digesting then overlap,
// so a download costs about the longer of the two rather than their sum, and memory stays at a few
// blocks whatever the size.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/cryptoUtil.hpp"

namespace morva::utils {

// One owner feeds it from one thread; the digests' threads end with Finish() or the destructor.
class StreamDigests {
 public:
  static constexpr std::size_t kBlockBytes = 256 << 10;
  static constexpr std::size_t kBlocks = 6;

  explicit StreamDigests(bool withSha256);
  ~StreamDigests();
  StreamDigests(const StreamDigests&) = delete;
  StreamDigests& operator=(const StreamDigests&) = delete;

  // Copies the bytes into the block being filled; a full block goes to the digests. Waits while
  // every block is still being digested.
  void Update(std::string_view bytes);

  // The digests of everything fed. Once; Update may not follow.
  DigestsHex Finish();

 private:
  struct Block {
    std::string bytes;     // kBlockBytes once first filled
    std::size_t size = 0;  // written by the owner only, while no digest reads the block
    int pending = 0;       // digests that have not read it yet; guarded by mutex_
  };

  void handOver();
  void waitUntilFree(Block& block);
  void digestBlocks(Digest& digest);
  void stop();

  Md5 md5_;
  std::optional<Sha256> sha256_;
  std::array<Block, kBlocks> blocks_;
  std::size_t filling_ = 0;  // the block that Update fills; the owner's alone
  bool claimed_ = false;     // whether every digest had read that block when the owner began it

  std::mutex mutex_;
  std::condition_variable handedOver_, freed_;
  std::uint64_t handed_ = 0;  // blocks handed over so far; guarded by mutex_
  bool ended_ = false;        // guarded by mutex_
  std::vector<std::jthread> threads_;
};

}  // namespace morva::utils
