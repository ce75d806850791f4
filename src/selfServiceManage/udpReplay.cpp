#include "selfServiceManage/udpReplay.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/fdIo.hpp"
#include "base/uniqueFd.hpp"
#include "file_do/file.hpp"
#include "log/log.hpp"
#include "utils/cryptoUtil.hpp"
#include "utils/stringUtil.hpp"

namespace morva::selfServiceManage {
namespace {

constexpr std::size_t kDigestLength = 64;

bool isDigest(std::string_view line) {
  return line.size() == kDigestLength &&
         std::ranges::all_of(line, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The digests of the file's text, oldest first; none when a line is anything but a digest.
std::optional<std::deque<std::string>> digestsOf(std::string_view text) {
  std::deque<std::string> digests;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos || !isDigest(text.substr(0, end))) return std::nullopt;
    digests.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  while (digests.size() > kAppliedDatagramsKept) digests.pop_front();
  return digests;
}

}  // namespace

std::string DatagramDigest(std::string_view bytes) {
  utils::Sha256 digest;
  digest.Update(bytes);
  return digest.Hex();
}

AppliedDatagrams AppliedDatagrams::Load(std::string path) {
  AppliedDatagrams applied(std::move(path));
  const std::string_view forgotten = ": no datagram counts as applied before";
  base::UniqueFd file(::open(applied.path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    if (errno != ENOENT) log::Warn(utils::PathError("open", applied.path_, errno) + std::string(forgotten));
    return applied;
  }
  auto text = base::ReadAll(file.get());
  if (!text) {
    log::Warn(utils::PathError("read", applied.path_, text.error()) + std::string(forgotten));
    return applied;
  }
  auto digests = digestsOf(*text);
  if (!digests) {
    log::Warn(applied.path_ + " holds no list of digests" + std::string(forgotten));
    return applied;
  }
  applied.digests_ = std::move(*digests);
  return applied;
}

bool AppliedDatagrams::Holds(std::string_view digest) const {
  return std::ranges::find(digests_, digest) != digests_.end();
}

std::expected<void, std::string> AppliedDatagrams::Add(std::string digest) {
  digests_.push_back(std::move(digest));
  while (digests_.size() > kAppliedDatagramsKept) digests_.pop_front();
  std::string text;
  text.reserve(digests_.size() * (kDigestLength + 1));
  for (const auto& kept : digests_) text += kept + "\n";
  return file_do::WriteFileAtomically(path_, text, 0600);
}

}  // namespace morva::selfServiceManage
