#pragma once
// The datagrams applied last, known by the SHA-256 of their bytes as received, so that a datagram
// heard again (a replay, however much later) is refused before it is decrypted. They are kept in a
// file of the program directory, so that a restart, which every applied datagram asks for, does
// not forget them. Encryption pads every block at random: the same values encrypted anew are other
// bytes, a new datagram.
#include <cstddef>
#include <deque>
#include <expected>
#include <string>
#include <string_view>

namespace morva::selfServiceManage {

// Below the program directory (ProgramPath): one digest a line, oldest first.
inline constexpr std::string_view kAppliedDatagramsFile = "run/udp-applied";
// How many applied datagrams are remembered; each new one beyond them pushes the oldest out.
inline constexpr std::size_t kAppliedDatagramsKept = 256;

// The SHA-256 of the bytes in lower-case hexadecimal; empty when no digest could be set up.
std::string DatagramDigest(std::string_view bytes);

// The digests of the applied datagrams, read from their file once and written back whole at every
// addition. One owner at a time.
class AppliedDatagrams {
 public:
  // The digests that the file at `path` holds. A missing file holds none; so does one that is not
  // a list of digests, after one Warn entry.
  static AppliedDatagrams Load(std::string path);

  bool Holds(std::string_view digest) const;

  // Remembers the digest, dropping the oldest beyond kAppliedDatagramsKept, and replaces the file
  // atomically (mode 0600 when it is new). The failure's text when the file cannot be written; the
  // digest is remembered in memory all the same.
  std::expected<void, std::string> Add(std::string digest);

  const std::deque<std::string>& Digests() const { return digests_; }

 private:
  explicit AppliedDatagrams(std::string path) : path_(std::move(path)) {}

  std::string path_;
  std::deque<std::string> digests_;  // oldest first
};

}  // namespace morva::selfServiceManage
