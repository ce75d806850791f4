#pragma once
// The download of one file (a package or its install script) from the management server, resumed
// after a broken connection, in the same call and in later ones.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "file_do/downloadBounds.hpp"
#include "file_do/partFile.hpp"
#include "utils/cryptoUtil.hpp"

namespace morva::file_do {

// How often a download asks again after a break. Attempts that bring no new byte, or that end
// running too slow (utils::HttpLimits::streamFloor), are counted (one that brings a byte at a fair
// pace sets the count back to zero); after the k-th of them the download pauses
// firstPause · 2^(k-1), at most longestPause, and the last one ends it.
struct RetryPolicy {
  int attemptsWithoutProgress = 5;
  std::chrono::milliseconds firstPause{std::chrono::seconds(1)};
  std::chrono::milliseconds longestPause{std::chrono::seconds(30)};
  std::function<void(std::chrono::milliseconds)> pause;  // empty: the thread sleeps; tests record
};

// How often a growing partial file is synced to the disk, its sidecar then naming the bytes safe
// there: once this many bytes came since the last sync, or once this long passed, whichever is first.
struct SyncPolicy {
  std::uint64_t bytes = std::uint64_t{16} << 20;
  std::chrono::milliseconds interval{std::chrono::seconds(30)};
};

struct DownloadOptions {
  ExpectedDigests expected;             // kept beside a partial file: it is resumed only towards these
  bool takeSha256 = false;              // also take the SHA-256 (always when `expected` names one)
  std::uint64_t maxBytesPerSecond = 0;  // 0: no cap
  RetryPolicy retry{};
  SyncPolicy sync{};
  DownloadBounds bounds{};  // how large it may grow (downloadBounds.hpp)
};

// The options of the agent's own downloads: the rate cap of "downloadRate" in conf/app.conf (none
// when it names no rate), its size bounds (AgentDownloadBounds) and the default retries.
DownloadOptions AgentDownloadOptions(ExpectedDigests expected);

struct Downloaded {
  bool complete = false;                           // `name` now holds this download's whole answer
  std::string md5;                                 // the MD5 (lower-case hex) of all of the file's bytes, when complete
  std::string sha256{};                            // likewise the SHA-256, when it was taken
  std::optional<std::chrono::seconds> retryAfter;  // a busy server's (429, 503) Retry-After
  std::optional<SizeStop> sizeStop{};              // refused or stopped for its size (not complete)

  bool operator==(const Downloaded&) const = default;
};

// Downloads the address into the file `name`, made executable (0755), in a directory that
// ReadyDownloadDirectory (downloadDir.hpp) accepted. Each file it makes there is a new one
// (whatever had its name is removed first, a link never followed), and a file that an earlier call
// left is taken up only when OpenOwnDownloadFile opens it. The digests are taken on threads of
// their own from the bytes as they are written (utils/streamDigests.hpp), and the download's
// progress goes to the state file and, for a long one, to the log (file_do/status.hpp).
//
// The file's bytes go to NAME.part first, beside a sidecar (partFile.hpp), and the file appears
// under its name by a rename only once complete; until then an earlier file of that name stays. A
// break (reset, stall, short body) is followed by a request for the rest ("Range" from the bytes
// there, "If-Range" with the server's validator), and a partial file that an earlier call left is
// resumed the same way when the address and the expected digests are those of its sidecar (it is
// discarded otherwise), from the bytes that ResumableBytes (partFile.hpp) keeps: those past them
// are cut off first. A 206 is taken only when its Content-Range starts at those bytes and names
// the same whole size; any other answer to a range starts the file over. A complete file is renamed
// whatever its digest, so a partial file is never resumed towards a wrong digest twice.
//
// Against a power cut: a partial file that can be resumed is synced as `options.sync` says, its
// sidecar then naming the bytes synced; a complete one is synced before its rename and the
// directory after it, so the name holds the earlier file or the whole new one.
//
// An error answer (any status but 2xx, and 416 to a request without a range) is stored directly
// under `name`, whole, not retried and not kept as a partial file; a busy one gives its Retry-After.
//
// One call gets utils::HttpLimits::downloadTime, its pauses included: an attempt ends when that
// time is up, and so does the download.
//
// Within `options.bounds`: refused before any request when the signed size breaks them, and at an
// answer's head when the size it announces (Content-Length, or a 206's whole size) does; stopped
// before the piece that would break them is written. Either way with one Error entry, and what it
// wrote (a partial file and its sidecar, or an error page) is removed.
//
// Not complete (with no failure) when the retries are given up or the call's time is up (one Warn
// entry; the partial file stays for the next call) or when an error answer was cut short. A failure
// when the first request got no answer (not logged), or when a file cannot be created, written or
// synced (a full disk: the partial file keeps what was written), made executable or renamed (each
// logged at Error).
std::expected<Downloaded, std::string> DownFile(const std::string& name, const std::string& url,
                                                const DownloadOptions& options = {});

// The digests of what an earlier download left at `name`, for a download that did not complete:
// only a file that OpenOwnDownloadFile opens counts, since root runs it by that name. Otherwise one
// Error entry, "打开文件失败，filename=…, err=…" as utils::GetFileDigests writes it, and the failure.
std::expected<utils::DigestsHex, std::string> DigestsOfEarlierDownload(const std::string& name, bool withSha256);

}  // namespace morva::file_do
