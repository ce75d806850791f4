#include "utils/streamDigests.hpp"

#include <algorithm>

namespace morva::utils {

StreamDigests::StreamDigests(bool withSha256) {
  if (withSha256) sha256_.emplace();
  threads_.emplace_back([this] { digestBlocks(md5_); });
  if (sha256_) threads_.emplace_back([this] { digestBlocks(*sha256_); });
}

StreamDigests::~StreamDigests() { stop(); }

void StreamDigests::Update(std::string_view bytes) {
  while (!bytes.empty()) {
    Block& block = blocks_[filling_];
    if (!claimed_) {
      waitUntilFree(block);
      block.size = 0;
      if (block.bytes.empty()) block.bytes.resize(kBlockBytes);
      claimed_ = true;
    }
    const std::size_t piece = std::min(bytes.size(), kBlockBytes - block.size);
    std::copy_n(bytes.data(), piece, block.bytes.data() + block.size);
    block.size += piece;
    bytes.remove_prefix(piece);
    if (block.size == kBlockBytes) handOver();
  }
}

DigestsHex StreamDigests::Finish() {
  if (claimed_ && blocks_[filling_].size > 0) handOver();
  stop();
  return {md5_.Hex(), sha256_ ? sha256_->Hex() : std::string()};
}

// The block being filled goes to every digest; the next one is filled once they all have read it.
void StreamDigests::handOver() {
  {
    std::lock_guard lock(mutex_);
    blocks_[filling_].pending = static_cast<int>(threads_.size());
    ++handed_;
  }
  handedOver_.notify_all();
  filling_ = (filling_ + 1) % kBlocks;
  claimed_ = false;
}

void StreamDigests::waitUntilFree(Block& block) {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return block.pending == 0; });
}

// One digest's thread: every block in the order handed over, until the end has been asked for and
// nothing is left.
void StreamDigests::digestBlocks(Digest& digest) {
  for (std::uint64_t next = 0;; ++next) {
    Block* block = nullptr;
    {
      std::unique_lock lock(mutex_);
      handedOver_.wait(lock, [&] { return handed_ > next || ended_; });
      if (handed_ <= next) return;
      block = &blocks_[static_cast<std::size_t>(next % kBlocks)];
    }
    // The owner leaves a block alone while it is pending, so it is read here without the lock.
    digest.Update(std::string_view(block->bytes.data(), block->size));
    bool free = false;
    {
      std::lock_guard lock(mutex_);
      free = --block->pending == 0;
    }
    if (free) freed_.notify_one();
  }
}

void StreamDigests::stop() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  handedOver_.notify_all();
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

}  // namespace morva::utils
