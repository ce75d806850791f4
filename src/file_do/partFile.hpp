#pragma once
// The partial file of a download that has not completed (NAME.part) and its sidecar
// (NAME.part.json), which tells a later download whether it may go on from the bytes already there.
// The bytes so far are the partial file's own size; the sidecar holds the address, the server's
// validator, the digests the file is expected to have, the whole size, when known, and how many of
// the bytes were synced to the disk, in which boot of the system. A download that completed and
// matched the digests it expected keeps its sidecar beside the file under its name, marked
// complete, so that a later download of the same file may take it without a request. The functions keep no state but
// the boot's identifier, read once, and may be called from any thread; two downloads of one name at
// once are the callers' to avoid.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>

#include "utils/httpHead.hpp"
#include "utils/streamDigests.hpp"

namespace morva::file_do {

// The digests a download is expected to have. A partial file is resumed only towards the same
// ones: a changed record means another file.
struct ExpectedDigests {
  std::string md5;       // as the package record names it; may be empty
  std::string sha256{};  // likewise; empty when the record names none

  bool operator==(const ExpectedDigests&) const = default;
};

// The file under its name that a download completed, as it was then.
struct CompleteFile {
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;   // its modification time, nanoseconds since the epoch
  std::int64_t completedAt = 0;  // when the download completed, seconds since the epoch

  bool operator==(const CompleteFile&) const = default;
};

// What the sidecar of a partial file holds.
struct PartRecord {
  std::string url;
  utils::Validator validator;  // its value may be empty in a complete file's sidecar: it is not asked
  ExpectedDigests expected;
  std::optional<std::uint64_t> total;  // the whole file's size, when the server named it
  // The bytes known to be on the disk (the partial file was synced holding them), and the boot of
  // the system (CurrentBoot) in which that was written; none in an earlier agent's sidecar.
  std::optional<std::uint64_t> synced{};
  std::string boot{};
  std::optional<CompleteFile> complete{};  // set once the file is complete and matched `expected`

  bool operator==(const PartRecord&) const = default;
};

// The kernel's identifier of the running boot of the system; empty when it cannot be read.
const std::string& CurrentBoot();

// How many of the `size` bytes of a partial file a download may go on from. All of them in the
// boot that wrote the sidecar, since until the system stops its cache holds what has not reached
// the disk yet (a killed agent loses nothing), and also for an earlier agent's sidecar, which names
// no synced bytes. After a restart of the system, at most the synced bytes: the rest may be lost.
std::uint64_t ResumableBytes(const PartRecord& record, std::uint64_t size);

std::string PartPathOf(const std::string& name);     // NAME.part
std::string SidecarPathOf(const std::string& name);  // NAME.part.json

// The sidecar of the download into `name`; none when it is missing, is no regular file of root's
// with one link (a link is not followed) or does not read as one (a partial file's without a
// validator).
std::optional<PartRecord> ReadPartRecord(const std::string& name);

// Replaces the sidecar atomically (mode 0644), so that a process killed meanwhile leaves the old one
// or the new one; a link at its name is replaced, never written through. The failure's text
// otherwise (not logged).
std::expected<void, std::string> WritePartRecord(const std::string& name, const PartRecord& record);

// Removes the partial file and its sidecar; those that are not there are fine.
void DiscardPart(const std::string& name);
// Removes the sidecar alone: the partial file can then no longer be resumed.
void RemovePartRecord(const std::string& name);

// Feeds the first `size` bytes of the partial file to the digests. The failure's text when they
// cannot all be read, or when it is no regular file of root's with one link (OpenOwnDownloadFile).
std::expected<void, std::string> DigestPart(const std::string& name, std::uint64_t size, utils::StreamDigests& digests);

// How long a partial file may lie untouched before it is removed.
inline constexpr std::chrono::hours kPartFileLifetime{24 * 7};

// Removes the partial files in `dir` (and their sidecars, also those left without one) whose
// modification time lies more than kPartFileLifetime before `now`, but for the downloads that
// `spared` names (file names in `dir`, "pkg.tar.gz"); each removal is logged at Info. For a time
// when no download runs.
void RemoveStalePartFiles(const std::string& dir, std::chrono::system_clock::time_point now,
                          const std::set<std::string>& spared = {});

}  // namespace morva::file_do
