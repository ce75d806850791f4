#pragma once
// The files under DIR/files as the reference server sends them: read from disk in pieces (packages
// run to hundreds of MiB and many are sent at once), with a strong ETag, Last-Modified and one byte
// range, and with the faults that the scenario's "downloads" member asks for: a connection cut after
// some bytes, a throttle, and a limit on the downloads sent at once. Each finished file answer of a
// GET is recorded as one line of the transfers file (layout in README.md).
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/uniqueFd.hpp"
#include "records.hpp"
#include "scenario.hpp"
#include "stopFlag.hpp"

namespace morva::devserver {

// A regular file inside DIR/files, opened, with the validators of the state it was opened in.
struct ServedFile {
  base::UniqueFd fd;
  std::uint64_t size = 0;
  std::string etag;          // strong and quoted: "<size hex>-<mtime ns hex>"
  std::string lastModified;  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
};

// The file that a request path (decoded, no query) names, or none: a path with a ".." segment, a
// directory, a missing file and a symbolic link that leads out of `filesDir` all give none, so
// nothing outside the directory can be read.
std::optional<ServedFile> FindServedFile(const std::filesystem::path& filesDir, std::string_view path);

// The bytes of a file that one GET gets.
struct ByteChoice {
  int status = 200;          // 200 the whole file, 206 one part, 416 none
  std::uint64_t offset = 0;  // for a 416, the position asked for
  std::uint64_t length = 0;
};

// Range takes "bytes=N-" and "bytes=N-M" only; N at or past the end is a 416. Any other Range (a
// suffix, several ranges, M < N), or an If-Range that is not the file's current ETag or
// Last-Modified text, gets the whole file. Absent headers are nullopt.
ByteChoice ChooseBytes(const ServedFile& file, const std::optional<std::string>& range,
                       const std::optional<std::string>& ifRange);

class FileDownloads {
 public:
  // `transfers` may record nothing; both outlive this object.
  FileDownloads(JsonLinesFile& transfers, StopFlag& stop) : transfers_(transfers), stop_(stop) {}
  FileDownloads(const FileDownloads&) = delete;
  FileDownloads& operator=(const FileDownloads&) = delete;

  // Sets up the answer to a GET or HEAD of `file` under `rules` and returns its status. The body
  // is sent by httplib after the handler returns; the transfers line is written when it is done.
  int Answer(const httplib::Request& req, httplib::Response& res, ServedFile file, const DownloadRules& rules);

 private:
  int refuse(const httplib::Request& req, httplib::Response& res, const DownloadRules& rules);

  JsonLinesFile& transfers_;
  StopFlag& stop_;
  std::atomic<std::uint64_t> downloadsCounted_{0};  // admitted file GETs since the start
  std::atomic<std::uint64_t> downloadsSending_{0};
};

}  // namespace morva::devserver
