#pragma once
// How large one download may grow: the cap of "downloadMaxSize", the size that a signature names,
// and the free space that "downloadReserve" keeps in the download's file system. A download whose
// announced length breaks one of them is refused before it starts, one that reaches one is stopped
// before the piece that would break it is written.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "file_do/init.hpp"

namespace morva::file_do {

// Why a download was refused or stopped for its size.
struct SizeStop {
  enum class Kind {
    TooLarge,  // past downloadMaxSize or the size its signature names
    NoRoom,    // it would leave less free space than downloadReserve keeps
  };
  Kind kind = Kind::TooLarge;
  std::string why;  // "download of NAME stopped at N bytes: …", for its Error entry

  bool operator==(const SizeStop&) const = default;
};

// The bounds of one download; the defaults bound nothing.
struct DownloadBounds {
  std::uint64_t maxBytes = 0;               // 0: no cap
  std::optional<std::uint64_t> signedSize;  // the size its signature names: no byte more is taken
  DiskReserve reserve{0, 0};                // the free space to leave; {0, 0}: none
};

// The bounds of the agent's downloads: "downloadMaxSize" and "downloadReserve" of conf/app.conf (no
// cap, and the default reserve, where they name none).
DownloadBounds AgentDownloadBounds();

// A file system's size and the bytes of it free for use (statvfs: f_blocks and f_bavail, as df
// shows them); the errno when it cannot be asked.
struct DiskSpace {
  std::uint64_t size = 0, available = 0;
};
std::expected<DiskSpace, int> DiskSpaceOf(const std::string& dir);

// Keeps one download (the file `name` in the directory `dir`) within its bounds. Asked before the
// first request, at each answer's head and before each piece is written; the file system is asked
// at each head and again only once the bytes written since use up the room it had.
class SizeGuard {
 public:
  SizeGuard(const DownloadBounds& bounds, std::string name, std::string dir);

  // Before any request, with `have` bytes of the file there already: the signed size against the
  // cap and the free space, and what is there against both sizes.
  std::optional<SizeStop> BeforeRequest(std::uint64_t have);
  // At an answer's head: `total` the whole file's size that it announces (none: not known), `have`
  // the bytes it goes on from (0 for an answer that starts the file).
  std::optional<SizeStop> Announced(std::optional<std::uint64_t> total, std::uint64_t have);
  // Before `piece` more bytes are written to a file that holds `size`.
  std::optional<SizeStop> Writing(std::uint64_t size, std::uint64_t piece);

 private:
  std::optional<SizeStop> againstSizes(std::uint64_t bytes, const std::string& how) const;
  std::optional<SizeStop> againstRoom(std::uint64_t more, const std::string& how);
  std::optional<std::uint64_t> lookAtRoom();
  std::uint64_t reserveOf(const DiskSpace& space) const;

  const DownloadBounds bounds_;
  const std::string name_, dir_;
  std::optional<std::uint64_t> room_;  // bytes that may still be written before the file system is asked again
  std::uint64_t reserve_ = 0;          // as last worked out
  std::uint64_t free_ = 0;             // as last asked
};

}  // namespace morva::file_do
