#include "file_do/downloadBounds.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace morva::file_do {
namespace {

bool reserves(const DiskReserve& reserve) { return reserve.bytes > 0 || reserve.percent > 0; }

}  // namespace

DownloadBounds AgentDownloadBounds() {
  const Config& con = Settings().Con;
  return {.maxBytes = DownloadMaxSizeOf(con.DownloadMaxSize).value_or(0),
          .signedSize = std::nullopt,
          .reserve = DownloadReserveOf(con.DownloadReserve).value_or(kDefaultDownloadReserve)};
}

std::expected<DiskSpace, int> DiskSpaceOf(const std::string& dir) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return std::unexpected(errno);
  return DiskSpace{.size = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize,
                   .available = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize};
}

SizeGuard::SizeGuard(const DownloadBounds& bounds, std::string name, std::string dir)
    : bounds_(bounds), name_(base::EscapeForLog(name)), dir_(std::move(dir)) {}

std::optional<SizeStop> SizeGuard::BeforeRequest(std::uint64_t have) {
  const std::string lead = "download of " + name_ + " refused: ";
  if (bounds_.signedSize && bounds_.maxBytes > 0 && *bounds_.signedSize > bounds_.maxBytes)
    return SizeStop{SizeStop::Kind::TooLarge,
                    fmt::format("{}its signature names {} bytes, more than downloadMaxSize ({} bytes)", lead,
                                *bounds_.signedSize, bounds_.maxBytes)};
  if (auto stop = againstSizes(have, lead + fmt::format("its partial file holds {} bytes", have))) return stop;
  if (!bounds_.signedSize) return std::nullopt;
  return againstRoom(*bounds_.signedSize - have,
                     lead + fmt::format("its signature names {} bytes", *bounds_.signedSize));
}

std::optional<SizeStop> SizeGuard::Announced(std::optional<std::uint64_t> total, std::uint64_t have) {
  if (!total) {
    room_.reset();  // the file system is asked at the first piece
    return std::nullopt;
  }
  const std::string how = fmt::format("download of {} refused: the server announces {} bytes", name_, *total);
  if (auto stop = againstSizes(*total, how)) return stop;
  return againstRoom(*total > have ? *total - have : 0, how);
}

std::optional<SizeStop> SizeGuard::Writing(std::uint64_t size, std::uint64_t piece) {
  const std::string how =
      fmt::format("download of {} stopped at {} bytes: the next piece would make {} bytes", name_, size, size + piece);
  if (auto stop = againstSizes(size + piece, how)) return stop;
  if (!reserves(bounds_.reserve)) return std::nullopt;
  if (!room_ || piece > *room_) room_ = lookAtRoom();
  if (!room_) return std::nullopt;  // the file system cannot be asked: the write itself will tell
  if (piece > *room_)
    return SizeStop{SizeStop::Kind::NoRoom,
                    fmt::format("download of {} stopped at {} bytes: {} has less free space than the {} bytes that "
                                "downloadReserve keeps ({} bytes free)",
                                name_, size, base::EscapeForLog(dir_), reserve_, free_)};
  *room_ -= piece;
  return std::nullopt;
}

// `bytes` of the file against the cap and the signed size; `how` begins the text.
std::optional<SizeStop> SizeGuard::againstSizes(std::uint64_t bytes, const std::string& how) const {
  if (bounds_.maxBytes > 0 && bytes > bounds_.maxBytes)
    return SizeStop{SizeStop::Kind::TooLarge,
                    fmt::format("{}, more than downloadMaxSize ({} bytes)", how, bounds_.maxBytes)};
  if (bounds_.signedSize && bytes > *bounds_.signedSize)
    return SizeStop{SizeStop::Kind::TooLarge,
                    fmt::format("{}, more than the {} bytes its signature names", how, *bounds_.signedSize)};
  return std::nullopt;
}

// `more` bytes still to come against the free space the reserve leaves.
std::optional<SizeStop> SizeGuard::againstRoom(std::uint64_t more, const std::string& how) {
  if (!reserves(bounds_.reserve)) return std::nullopt;
  room_ = lookAtRoom();
  if (!room_ || more <= *room_) return std::nullopt;
  return SizeStop{SizeStop::Kind::NoRoom,
                  fmt::format("{}; {} more would leave less than the {} bytes that downloadReserve keeps free in {} "
                              "({} bytes free)",
                              how, more, reserve_, base::EscapeForLog(dir_), free_)};
}

// The bytes that may be written before the reserve is reached, as the file system says now.
std::optional<std::uint64_t> SizeGuard::lookAtRoom() {
  auto space = DiskSpaceOf(dir_);
  if (!space) return std::nullopt;
  reserve_ = reserveOf(*space);
  free_ = space->available;
  return free_ > reserve_ ? free_ - reserve_ : 0;
}

std::uint64_t SizeGuard::reserveOf(const DiskSpace& space) const {
  const std::uint64_t share = space.size / 100 * bounds_.reserve.percent;
  return std::max(bounds_.reserve.bytes, share);
}

}  // namespace morva::file_do
