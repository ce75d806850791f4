#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/fdIo.hpp"
#include "base/pathSegments.hpp"

namespace morva::devserver {
namespace {

constexpr const char* kOctetStream = "application/octet-stream";
// Unthrottled pieces are large enough that a 256 MiB package costs few calls; throttled ones
// small enough that a slow rate still looks like a steady stream.
constexpr std::uint64_t kPieceBytes = 64 * 1024;
constexpr std::uint64_t kThrottledPieceBytes = 16 * 1024;

// The file's place inside filesDir, or none when the path leaves it (also through a link).
std::optional<std::filesystem::path> resolveInside(const std::filesystem::path& filesDir, std::string_view path) {
  if (base::HasParentSegment(path)) return std::nullopt;
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  const auto base = std::filesystem::canonical(filesDir, ec);
  if (ec) return std::nullopt;
  const auto file = std::filesystem::canonical(filesDir / path, ec);
  if (ec) return std::nullopt;
  auto [baseEnd, fileIt] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  if (baseEnd != base.end()) return std::nullopt;
  return file;
}

std::string hexText(std::uint64_t value) {
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, 16);
  return std::string(digits, end);
}

// Size and modification time change whenever a test or the demo puts a new package in place.
std::string etagOf(const struct stat& st) {
  auto mtimeNs =
      static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return "\"" + hexText(static_cast<std::uint64_t>(st.st_size)) + "-" + hexText(mtimeNs) + "\"";
}

// IMF-fixdate; the server never sets a locale, so strftime's names are the C locale's English ones.
std::string httpDate(std::time_t when) {
  std::tm parts{};
  gmtime_r(&when, &parts);
  char text[40];
  std::size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return std::string(text, length);
}

std::optional<std::uint64_t> parseCount(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct AskedRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

// "bytes=N-" or "bytes=N-M" (the unit in any case), nothing else.
std::optional<AskedRange> parseByteRange(std::string_view header) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || base::AsciiLower(header.substr(0, kUnit.size())) != kUnit) return std::nullopt;
  header.remove_prefix(kUnit.size());
  auto dash = header.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = parseCount(header.substr(0, dash));
  if (!first) return std::nullopt;
  auto lastText = header.substr(dash + 1);
  if (lastText.empty()) return AskedRange{*first, std::nullopt};
  auto last = parseCount(lastText);
  if (!last || *last < *first) return std::nullopt;
  return AskedRange{*first, *last};
}

std::optional<std::string> headerOf(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

// One line of the transfers file.
struct TransferLine {
  std::string remote, path;
  int status = 200;
  std::uint64_t offset = 0, bytes = 0;
  bool cut = false;
};

TransferLine lineFor(const httplib::Request& req, int status, std::uint64_t offset) {
  return {.remote = req.remote_addr, .path = SplitTarget(req.target).first, .status = status, .offset = offset};
}

// One of the downloads being sent, counted for the admission limit while it lives.
class SendingSlot {
 public:
  static std::optional<SendingSlot> Take(std::atomic<std::uint64_t>& sending, std::optional<std::uint64_t> limit) {
    std::uint64_t current = sending.load();
    do {
      if (limit && current >= *limit) return std::nullopt;
    } while (!sending.compare_exchange_weak(current, current + 1));
    return SendingSlot(sending);
  }
  SendingSlot(SendingSlot&& other) noexcept : sending_(std::exchange(other.sending_, nullptr)) {}
  SendingSlot& operator=(SendingSlot&&) = delete;
  ~SendingSlot() {
    if (sending_) --*sending_;
  }

 private:
  explicit SendingSlot(std::atomic<std::uint64_t>& sending) : sending_(&sending) {}
  std::atomic<std::uint64_t>* sending_;
};

// The body of one download as httplib asks for it, piece by piece, on the worker that serves it.
class Transfer {
 public:
  struct Faults {
    std::optional<std::uint64_t> cutAfter;
    std::optional<std::uint64_t> bytesPerSecond;
  };

  Transfer(base::UniqueFd fd, std::uint64_t firstByte, Faults faults, SendingSlot slot, StopFlag& stop,
           TransferLine line)
      : fd_(std::move(fd)),
        firstByte_(firstByte),
        faults_(faults),
        slot_(std::move(slot)),
        stop_(stop),
        line_(std::move(line)),
        buffer_(faults.bytesPerSecond ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*faults.bytesPerSecond / 8,
                                                                                           1, kThrottledPieceBytes))
                                      : kPieceBytes) {}

  // httplib's content provider: `offset` is the position in the body, `length` what is left of it.
  // False ends the answer and closes the connection, which is how a cut reaches the client.
  bool SendPiece(std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    if (stop_.Raised()) return false;
    std::uint64_t piece = std::min<std::uint64_t>(length, buffer_.size());
    if (faults_.cutAfter) {
      if (line_.bytes >= *faults_.cutAfter) {
        line_.cut = true;
        return false;
      }
      piece = std::min(piece, *faults_.cutAfter - line_.bytes);
    }
    if (!waitForItsTurn()) return false;
    ssize_t got = base::ReadSomeAt(fd_.get(), buffer_.data(), static_cast<std::size_t>(piece),
                                   static_cast<off_t>(firstByte_ + offset));
    // A file cut short on disk while it is sent leaves the client with a short body, as a real server would.
    if (got <= 0) return false;
    if (!sink.write(buffer_.data(), static_cast<std::size_t>(got))) return false;
    line_.bytes += static_cast<std::uint64_t>(got);
    return true;
  }

  const TransferLine& Line() const { return line_; }

 private:
  // A throttled download sends its next piece once the bytes sent so far are due at its rate.
  bool waitForItsTurn() {
    if (!faults_.bytesPerSecond) return true;
    std::chrono::duration<double> due(static_cast<double>(line_.bytes) / static_cast<double>(*faults_.bytesPerSecond));
    return stop_.SleepUntil(start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(due));
  }

  base::UniqueFd fd_;
  std::uint64_t firstByte_;
  Faults faults_;
  SendingSlot slot_;
  StopFlag& stop_;
  TransferLine line_;
  std::vector<char> buffer_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

void setValidators(httplib::Response& res, const ServedFile& file) {
  res.set_header("ETag", file.etag);
  res.set_header("Last-Modified", file.lastModified);
  res.set_header("Accept-Ranges", "bytes");
}

// httplib takes a body's length as a size_t: a server built for a 32-bit processor cannot send 4 GiB
// or more in one answer, and says so rather than send a length cut to 32 bits.
bool fitsHttplib(std::uint64_t length) { return length <= std::numeric_limits<std::size_t>::max(); }

int tooLargeForThisBuild(httplib::Response& res) {
  res.status = 500;
  res.set_content("the body is too large for a reference server built for a 32-bit processor\n",
                  "text/plain; charset=utf-8");
  return 500;
}

// HEAD is no download: it is neither counted nor limited, and is not recorded.
int answerHead(httplib::Response& res, const ServedFile& file) {
  res.status = 200;
  setValidators(res, file);
  if (file.size == 0) {
    res.set_content("", kOctetStream);
  } else {
    // httplib never asks a HEAD answer for its body; the provider only carries the length.
    if (!fitsHttplib(file.size)) return tooLargeForThisBuild(res);
    res.set_content_provider(static_cast<std::size_t>(file.size), kOctetStream,
                             [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
  }
  return 200;
}

void writeLine(JsonLinesFile& transfers, const TransferLine& line) {
  transfers.Append(nlohmann::ordered_json{{"time", EpochSecondsNow()},
                                          {"remote", line.remote},
                                          {"path", line.path},
                                          {"status", line.status},
                                          {"offset", line.offset},
                                          {"bytes", line.bytes},
                                          {"cut", line.cut}});
}

}  // namespace

std::optional<ServedFile> FindServedFile(const std::filesystem::path& filesDir, std::string_view path) {
  auto file = resolveInside(filesDir, path);
  if (!file) return std::nullopt;
  // Non-blocking, so that a named pipe put there cannot hold a worker; it is refused just below.
  base::UniqueFd fd(::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return ServedFile{.fd = std::move(fd),
                    .size = static_cast<std::uint64_t>(st.st_size),
                    .etag = etagOf(st),
                    .lastModified = httpDate(st.st_mtim.tv_sec)};
}

ByteChoice ChooseBytes(const ServedFile& file, const std::optional<std::string>& range,
                       const std::optional<std::string>& ifRange) {
  const ByteChoice whole{.status = 200, .offset = 0, .length = file.size};
  if (!range) return whole;
  if (ifRange && *ifRange != file.etag && *ifRange != file.lastModified) return whole;
  auto asked = parseByteRange(*range);
  if (!asked) return whole;
  if (asked->first >= file.size) return {.status = 416, .offset = asked->first, .length = 0};
  std::uint64_t last = std::min(asked->last.value_or(file.size - 1), file.size - 1);
  return {.status = 206, .offset = asked->first, .length = last - asked->first + 1};
}

int FileDownloads::Answer(const httplib::Request& req, httplib::Response& res, ServedFile file,
                          const DownloadRules& rules) {
  if (req.method == "HEAD") return answerHead(res, file);
  auto slot = SendingSlot::Take(downloadsSending_, rules.maxConcurrent);
  if (!slot) return refuse(req, res, rules);
  const std::uint64_t number = ++downloadsCounted_;

  setValidators(res, file);
  const ByteChoice choice = ChooseBytes(file, headerOf(req, "Range"), headerOf(req, "If-Range"));
  res.status = choice.status;
  if (choice.status == 416) res.set_header("Content-Range", "bytes */" + std::to_string(file.size));
  if (choice.status == 206) {
    res.set_header("Content-Range", "bytes " + std::to_string(choice.offset) + "-" +
                                        std::to_string(choice.offset + choice.length - 1) + "/" +
                                        std::to_string(file.size));
  }
  // Nothing to stream, cut or throttle (a 416, an empty file); httplib sends Content-Length: 0.
  if (choice.length == 0) {
    res.set_content("", kOctetStream);
    writeLine(transfers_, lineFor(req, choice.status, choice.offset));
    return choice.status;
  }

  Transfer::Faults faults{.cutAfter = std::nullopt, .bytesPerSecond = rules.bytesPerSecond};
  if (rules.cutAfterBytes && number % rules.cutEvery == 0) faults.cutAfter = rules.cutAfterBytes;
  auto transfer = std::make_shared<Transfer>(std::move(file.fd), choice.offset, faults, std::move(*slot), stop_,
                                             lineFor(req, choice.status, choice.offset));
  // httplib sends Content-Length from the length given here. The releaser runs when httplib is done
  // with the answer (sent, cut, or the client gone), which is when the line is true.
  if (!fitsHttplib(choice.length)) return tooLargeForThisBuild(res);
  res.set_content_provider(
      static_cast<std::size_t>(choice.length), kOctetStream,
      [transfer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return transfer->SendPiece(offset, length, sink);
      },
      [this, transfer](bool) { writeLine(transfers_, transfer->Line()); });
  return choice.status;
}

int FileDownloads::refuse(const httplib::Request& req, httplib::Response& res, const DownloadRules& rules) {
  const std::string seconds = std::to_string(rules.retryAfter);
  const std::string text = "too many downloads at once; retry after " + seconds + " seconds\n";
  res.status = 503;
  res.set_header("Retry-After", seconds);
  res.set_content(text, "text/plain; charset=utf-8");
  TransferLine line = lineFor(req, 503, 0);
  line.bytes = text.size();
  writeLine(transfers_, line);
  return 503;
}

}  // namespace morva::devserver
