#include "file_do/downFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <thread>

#include "base/fdIo.hpp"
#include "base/uniqueFd.hpp"
#include "base/utf8.hpp"
#include "file_do/downloadDir.hpp"
#include "file_do/downloadProgress.hpp"
#include "file_do/file.hpp"
#include "file_do/init.hpp"
#include "file_do/status.hpp"
#include "log/log.hpp"
#include "utils/clocks.hpp"
#include "utils/httpUtil.hpp"
#include "utils/pacing.hpp"
#include "utils/stringUtil.hpp"

namespace morva::file_do {
namespace {

std::string sizeText(std::optional<std::uint64_t> size) { return size ? std::to_string(*size) : std::string("?"); }

// The state file shows a download while its call runs; its end takes it off again.
class ShownDownload {
 public:
  explicit ShownDownload(const std::string& name) : name_(name) {}
  ShownDownload(const ShownDownload&) = delete;
  ShownDownload& operator=(const ShownDownload&) = delete;
  ~ShownDownload() {
    if (shown_) Status().DownloadDone(name_);
  }

  // `received` bytes came in this call since `started`; `bytes` of `total` (0: unknown) are there.
  void Progress(std::uint64_t bytes, std::uint64_t total, std::uint64_t received) {
    const auto elapsed = std::chrono::steady_clock::now() - started_;
    const auto micros =
        std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
    const auto rate = static_cast<std::uint64_t>(static_cast<double>(received) * 1e6 / static_cast<double>(micros));
    ReportDownloadProgress(log_, name_, bytes, total, rate);
    shown_ = true;
  }

 private:
  const std::string& name_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  ProgressLog log_;
  bool shown_ = false;
};

// One call of DownFile: its attempts share the partial file, the digest taken so far, the count of
// attempts without progress and the time the call gets.
class Download {
 public:
  Download(const std::string& name, const std::string& url, const DownloadOptions& options)
      : name_(name),
        part_(PartPathOf(name)),
        url_(url),
        options_(options),
        takeSha256_(options.takeSha256 || !options.expected.sha256.empty()),
        shown_(name_),
        guard_(options.bounds, name_, directoryOf(name_)) {}

  std::expected<Downloaded, std::string> run() {
    log::Info("解压地址:" + base::EscapeForLog(name_));
    log::Info("下载地址:" + base::EscapeForLog(url_));
    if (auto kept = takeUpCompleteFile()) return *kept;
    takeUpPart();
    if (auto stop = guard_.BeforeRequest(partSize_)) {
      sizeStop_ = std::move(stop);
      stopForSize();
      return result_;
    }
    if (record_ && record_->total && partSize_ == *record_->total) {
      if (auto end = finishWholePartOnDisk()) {
        if (*end == AttemptEnd::Failed) return std::unexpected(failure_);
        return result_;
      }
    }

    const RetryPolicy& policy = options_.retry;
    bool answered = false;
    int idle = 0;
    for (;;) {
      switch (attempt()) {
        case AttemptEnd::Done: return result_;
        case AttemptEnd::Failed: return std::unexpected(failure_);
        case AttemptEnd::NoAnswer:
          // A server that does not answer at all is no broken download; the caller hears of it.
          if (!answered) return std::unexpected(failure_);
          break;
        case AttemptEnd::BrokeOff: answered = true; break;
      }
      if (timeLeft() <= std::chrono::milliseconds::zero()) return endForThisPass(outOfTimeText());
      // Progress is a byte beyond the most this call ever had, so that a server that cuts at the
      // same place and cannot resume (no validator, no ranges) is given up on too. A trickle's
      // bytes are no progress: five slow attempts end the download like five empty ones.
      if (reached_ > highWater_) {
        highWater_ = reached_;
        if (!slow_) {
          idle = 0;
          continue;
        }
      }
      if (++idle >= std::max(1, policy.attemptsWithoutProgress)) return giveUp(idle);
      const std::chrono::milliseconds wait = pauseAfter(idle);
      if (wait >= timeLeft()) return endForThisPass(outOfTimeText());
      pause(wait);
    }
  }

 private:
  enum class AttemptEnd { Done, BrokeOff, NoAnswer, Failed };
  enum class Target { None, Part, Final };

  // Whether digests are those the download expects: the MD5 it names, and its SHA-256 when it names one.
  bool matchesExpected(const std::string& md5, const std::string& sha256) const {
    const ExpectedDigests& expected = options_.expected;
    return !expected.md5.empty() && md5 == expected.md5 && (expected.sha256.empty() || sha256 == expected.sha256);
  }

  static std::int64_t modifiedNsOf(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }

  // A file that an earlier call completed and that matched its digests is taken without a request
  // (a record whose install script was turned away comes again at the next pass). Any other sidecar
  // of a complete file goes, the file staying under its name, and the download runs.
  std::optional<Downloaded> takeUpCompleteFile() {
    auto record = ReadPartRecord(name_);
    if (!record || !record->complete) return std::nullopt;
    auto kept = digestsOfKeptFile(*record);
    if (!kept) {
      RemovePartRecord(name_);
      log::Info("download of " + base::EscapeForLog(name_) +
                ": the complete file of an earlier download is not taken: " + base::EscapeForLog(kept.error()));
      return std::nullopt;
    }
    log::Info("download of " + base::EscapeForLog(name_) + " taken from the complete file of an earlier download (" +
              std::to_string(record->complete->size) + " bytes, its digests taken again): no request");
    return Downloaded{
        .complete = true, .md5 = std::move(kept->md5), .sha256 = std::move(kept->sha256), .retryAfter = std::nullopt};
  }

  // The kept file's digests, taken again, while its sidecar names this address and these digests,
  // it is younger than kPartFileLifetime, within this download's bounds, root's alone and of the
  // size and time it had when it completed; why not otherwise.
  std::expected<utils::DigestsHex, std::string> digestsOfKeptFile(const PartRecord& record) {
    if (record.url != url_ || record.expected != options_.expected)
      return std::unexpected("it was downloaded from another address or towards other digests");
    // A cap lowered or a signed size named since: the file is taken only as a download could end.
    if (guard_.BeforeRequest(record.complete->size)) return std::unexpected("it lies outside this download's bounds");
    const auto completed =
        std::chrono::system_clock::from_time_t(static_cast<std::time_t>(record.complete->completedAt));
    if (std::chrono::system_clock::now() - completed > kPartFileLifetime)
      return std::unexpected("it completed more than 7 days ago");
    auto file = OpenOwnDownloadFile(name_, O_RDONLY);
    if (!file) return std::unexpected(file.error().why);
    struct stat st {};
    if (::fstat(file->get(), &st) != 0) return std::unexpected(utils::PathError("stat", name_, errno));
    if (static_cast<std::uint64_t>(st.st_size) != record.complete->size ||
        modifiedNsOf(st) != record.complete->modifiedNs)
      return std::unexpected("its size or modification time changed since");
    auto digests = utils::DigestsOfOpenFile(file->get(), takeSha256_);
    if (!digests) return std::unexpected(digests.error());
    if (!matchesExpected(digests->md5, digests->sha256)) return std::unexpected("its digests no longer match");
    return std::move(*digests);
  }

  // A complete file that matched its digests keeps its sidecar, marked complete with the file's size
  // and time, so that a later call for the same file takes it without a request; any other loses it.
  void keepSidecarOfMatch(const struct stat& st) {
    if (!matchesExpected(result_.md5, result_.sha256)) {
      RemovePartRecord(name_);
      return;
    }
    PartRecord record =
        record_.value_or(PartRecord{.url = url_, .validator = {}, .expected = options_.expected, .total = total_});
    record.complete = CompleteFile{.size = static_cast<std::uint64_t>(st.st_size),
                                   .modifiedNs = modifiedNsOf(st),
                                   .completedAt = static_cast<std::int64_t>(std::time(nullptr))};
    // A sidecar that cannot be written only costs the next pass a download.
    if (!WritePartRecord(name_, record)) RemovePartRecord(name_);
  }

  // A partial file that an earlier call left is resumed only towards the same address and digests,
  // and only when it is root's own (OpenOwnDownloadFile): anything else at its name goes.
  void takeUpPart() {
    auto part = OpenOwnDownloadFile(part_, O_RDONLY);
    const std::uint64_t size = part ? sizeOf(part->get()) : 0;
    auto record = ReadPartRecord(name_);
    if (record && size > 0 && record->url == url_ && record->expected == options_.expected &&
        (!record->total || size <= *record->total)) {
      if (auto kept = keepResumableBytes(*record, size)) {
        synced_ = std::min(record->synced.value_or(0), *kept);
        record_ = std::move(record);
        total_ = record_->total;
        partSize_ = highWater_ = *kept;
        return;
      }
    } else if (!part && !part.error().absent) {
      logStartOver("its partial file cannot be taken up: " + part.error().why);
    } else if (size > 0) {
      logStartOver("its partial file cannot be resumed towards this address and digest");
    }
    if (part || !part.error().absent || record) DiscardPart(name_);
  }

  // Cuts the partial file back to the bytes it may be resumed from, so that its digest covers what
  // the download goes on from. None when no byte is left (the reason logged).
  std::optional<std::uint64_t> keepResumableBytes(const PartRecord& record, std::uint64_t size) {
    const std::uint64_t kept = ResumableBytes(record, size);
    if (kept == size) return kept;
    if (kept == 0) {
      logStartOver("none of its bytes was synced to the disk before the system restarted");
      return std::nullopt;
    }
    auto fd = OpenOwnDownloadFile(part_, O_WRONLY);
    if (!fd) {
      logStartOver("its partial file cannot be taken up: " + fd.error().why);
      return std::nullopt;
    }
    if (::ftruncate(fd->get(), static_cast<off_t>(kept)) != 0) {
      logStartOver(utils::PathError("truncate", part_, errno));
      return std::nullopt;
    }
    log::Info("download of " + base::EscapeForLog(name_) + " cut back from " + std::to_string(size) + " to the " +
              std::to_string(kept) + " bytes synced to the disk before the system restarted");
    return kept;
  }

  static std::uint64_t sizeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }

  AttemptEnd attempt() {
    target_ = Target::None;
    file_.reset();
    refusal_.reset();
    createFailure_.reset();
    writeFailure_.reset();
    slow_ = false;
    const bool ranged = record_.has_value();
    utils::StreamRequest request{
        .headers = {}, .maxBytesPerSecond = options_.maxBytesPerSecond, .timeLimit = timeLeft()};
    if (ranged) {
      request.headers = {"Range: bytes=" + std::to_string(partSize_) + "-", "If-Range: " + record_->validator.value};
    }
    const utils::AnswerHandler onAnswer = [&](const utils::AnswerHead& head) { return takeAnswer(head, ranged); };
    // The body goes straight to the file: packages run to hundreds of megabytes. The digest is taken
    // as the bytes are written, so the file is not read a second time for it.
    const utils::BodyHandler onBody = [&](std::string_view piece) { return takePiece(piece); };
    auto end = utils::StreamGet(url_, onAnswer, onBody, request);
    reached_ = partSize_;
    slow_ = end && end->tooSlow;

    if (sizeStop_) return stopForSize();
    if (!end) {
      if (createFailure_) {
        failure_ = *createFailure_;
        return AttemptEnd::Failed;
      }
      if (refusal_) {
        failure_ = *refusal_;
        startOver(*refusal_);
        return AttemptEnd::BrokeOff;
      }
      failure_ = end.error();
      return AttemptEnd::NoAnswer;
    }
    // A write failure (a full disk) ends the download: pulling the rest of the body would be for
    // nothing. The partial file keeps what was written.
    if (writeFailure_) {
      log::Error("写入文件失败:" + base::EscapeForLog(*writeFailure_));
      failure_ = *writeFailure_;
      return AttemptEnd::Failed;
    }
    if (target_ == Target::Final) return finishErrorPage(end->complete);
    if (end->complete && (!total_ || partSize_ == *total_)) return finishPart();

    failure_ = end->complete ? "the answer ended at byte " + std::to_string(partSize_) + " of " + sizeText(total_)
                             : end->failure;
    file_.reset();
    if (!record_ && partSize_ > 0) startOver("the server named no validator to resume with");
    return AttemptEnd::BrokeOff;
  }

  std::expected<void, std::string> takeAnswer(const utils::AnswerHead& head, bool ranged) {
    if (auto stop = guard_.Announced(announcedTotal(head), head.status == 206 ? partSize_ : 0)) {
      sizeStop_ = std::move(stop);
      return std::unexpected(sizeStop_->why);
    }
    if (head.status == 206) {
      if (!ranged) return refuse("a partial answer to a request for the whole file");
      return continuePart(head);
    }
    if (head.status == 416 && ranged) return refuse("the server answered 416 to the range request");
    if (head.status >= 200 && head.status < 300) return startPart(head, ranged);
    return startErrorPage(head);
  }

  std::expected<void, std::string> refuse(std::string reason) {
    refusal_ = reason;
    return std::unexpected(std::move(reason));
  }

  // A 206 continues the partial file only from its last byte, towards the same whole size and the
  // same version of the file.
  std::expected<void, std::string> continuePart(const utils::AnswerHead& head) {
    const std::string rangeText = head.Field("Content-Range").value_or("");
    auto range = utils::ContentRangeOf(rangeText);
    if (!range || range->start != partSize_ || (record_->total && range->total != record_->total))
      return refuse("the partial answer does not continue the file: Content-Range \"" + rangeText + "\"");
    auto validator = utils::ValidatorOf(head);
    if (validator && validator->kind == record_->validator.kind && validator->value != record_->validator.value)
      return refuse("the file changed on the server");
    // Digest state cannot be kept on disk: the bytes already there are read once, on resume.
    if (digested_ != partSize_) {
      restartDigests();
      if (auto read = DigestPart(name_, partSize_, *digests_); !read) return refuse(read.error());
      digested_ = partSize_;
    }
    auto fd = OpenOwnDownloadFile(part_, O_WRONLY | O_APPEND);
    if (!fd && fd.error().absent) return failToCreate(part_, ENOENT);
    if (!fd) return refuse("its partial file cannot be taken up: " + fd.error().why);
    if (sizeOf(fd->get()) != partSize_) return refuse("the partial file changed meanwhile");
    if (!total_) total_ = range->total;
    file_ = std::move(*fd);
    target_ = Target::Part;
    lastSync_ = std::chrono::steady_clock::now();
    logResumed();
    return {};
  }

  // The whole file from its first byte: the partial file is emptied, and its sidecar names this
  // answer's validator (without one the file cannot be resumed, and has no sidecar).
  std::expected<void, std::string> startPart(const utils::AnswerHead& head, bool ranged) {
    auto opened = create(part_);
    if (!opened) return std::unexpected(opened.error());
    auto validator = utils::ValidatorOf(head);
    if (ranged) {
      logStartOver(validator && *validator != record_->validator
                       ? std::string("the file changed on the server")
                       : "the server answered " + std::to_string(head.status) + " to the range request");
    }
    file_ = std::move(*opened);
    target_ = Target::Part;
    partSize_ = digested_ = synced_ = 0;
    lastSync_ = std::chrono::steady_clock::now();
    restartDigests();
    total_ = utils::ContentLengthOf(head);
    record_.reset();
    if (!validator) {
      RemovePartRecord(name_);
      return {};
    }
    PartRecord record{.url = url_,
                      .validator = *validator,
                      .expected = options_.expected,
                      .total = total_,
                      .synced = 0,
                      .boot = CurrentBoot()};
    if (auto written = WritePartRecord(name_, record); !written) {
      log::Warn("download of " + base::EscapeForLog(name_) +
                " cannot be resumed after a break: " + base::EscapeForLog(written.error()));
      RemovePartRecord(name_);
      return {};
    }
    record_ = std::move(record);
    return {};
  }

  // An error answer is stored under the file's own name, as it always was; a partial file stays.
  std::expected<void, std::string> startErrorPage(const utils::AnswerHead& head) {
    auto opened = create(name_);
    if (!opened) return std::unexpected(opened.error());
    file_ = std::move(*opened);
    target_ = Target::Final;
    restartDigests();
    digested_ = pageSize_ = 0;
    retryAfter_ = utils::RetryAfterOf(head, std::time(nullptr));
    return {};
  }

  // A file of this download's own: whatever has the name goes first (a link, a file with another
  // name elsewhere), so that no byte is written through it. Readable by root alone until complete.
  std::expected<base::UniqueFd, std::string> create(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      log::Warn(base::EscapeForLog(utils::PathError("remove", path, errno)));
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const int err = errno;
    log::Info("创建文件:" + base::EscapeForLog(path));
    if (!fd) return std::unexpected(failToCreate(path, err).error());
    return fd;
  }

  std::expected<void, std::string> failToCreate(const std::string& path, int err) {
    createFailure_ = utils::PathError("open", path, err);
    log::Error("创建文件失败:" + base::EscapeForLog(*createFailure_));
    return std::unexpected(*createFailure_);
  }

  // The whole size an answer announces: a 206's from its Content-Range (else the sidecar's), any
  // other's from its Content-Length.
  std::optional<std::uint64_t> announcedTotal(const utils::AnswerHead& head) const {
    if (head.status != 206) return utils::ContentLengthOf(head);
    auto range = utils::ContentRangeOf(head.Field("Content-Range").value_or(""));
    if (range && range->total) return range->total;
    return record_ ? record_->total : std::nullopt;
  }

  bool takePiece(std::string_view piece) {
    if (auto stop = guard_.Writing(target_ == Target::Part ? partSize_ : pageSize_, piece.size())) {
      sizeStop_ = std::move(stop);
      return false;
    }
    if (auto written = base::WriteAll(file_.get(), piece); !written) {
      writeFailure_ = utils::PathError("write", target_ == Target::Part ? part_ : name_, written.error());
      return false;
    }
    digests_->Update(piece);
    received_ += piece.size();
    if (target_ == Target::Final) pageSize_ += piece.size();
    if (target_ == Target::Part) {
      partSize_ += piece.size();
      digested_ += piece.size();
      if (!syncPartWhenDue()) return false;
      shown_.Progress(partSize_, total_.value_or(0), received_);
    }
    return true;
  }

  // A partial file that can be resumed is synced now and then, and its sidecar then names the bytes
  // safe on the disk: after a power cut the download goes on from those. Without a sidecar there is
  // nothing to resume, and only the complete file is synced.
  bool syncPartWhenDue() {
    const auto now = std::chrono::steady_clock::now();
    if (!record_ || (partSize_ < synced_ + options_.sync.bytes && now - lastSync_ < options_.sync.interval))
      return true;
    if (auto synced = SyncToDisk(file_.get(), SyncKind::Data, part_); !synced) {
      writeFailure_ = utils::PathError("sync", part_, synced.error());
      return false;
    }
    synced_ = partSize_;
    lastSync_ = now;
    record_->synced = synced_;
    record_->boot = CurrentBoot();
    // A sidecar that cannot be written again names fewer bytes, all of them still on the disk.
    static_cast<void>(WritePartRecord(name_, *record_));
    return true;
  }

  void restartDigests() {
    digests_.reset();  // its threads end before new ones start
    digests_.emplace(takeSha256_);
  }

  Downloaded finished(bool complete, std::optional<std::chrono::seconds> retryAfter) {
    utils::DigestsHex hex = digests_->Finish();
    digests_.reset();
    if (!complete) return Downloaded{.complete = false, .md5 = {}, .sha256 = {}, .retryAfter = retryAfter};
    return Downloaded{
        .complete = true, .md5 = std::move(hex.md5), .sha256 = std::move(hex.sha256), .retryAfter = retryAfter};
  }

  void startOver(const std::string& reason) {
    logStartOver(reason);
    file_.reset();
    DiscardPart(name_);
    record_.reset();
    total_.reset();
    partSize_ = digested_ = 0;
  }

  void logResumed() const {
    log::Info("download of " + base::EscapeForLog(name_) + " resumed at " + std::to_string(partSize_) + " of " +
              sizeText(total_) + " bytes");
  }

  void logStartOver(const std::string& reason) const {
    log::Info("download of " + base::EscapeForLog(name_) + " started again from byte 0: " + base::EscapeForLog(reason));
  }

  std::expected<void, std::string> makeExecutable(const std::string& path) {
    if (::fchmod(file_.get(), 0755) == 0) return {};
    failure_ = utils::PathError("chmod", path, errno);
    log::Error("修改文件权限失败:" + base::EscapeForLog(failure_));
    return std::unexpected(failure_);
  }

  AttemptEnd finishErrorPage(bool complete) {
    if (!makeExecutable(name_)) return AttemptEnd::Failed;
    result_ = finished(complete, retryAfter_);
    return AttemptEnd::Done;
  }

  // The complete file takes its name whatever its digest: a wrong one must not be resumed again.
  // Its bytes and mode reach the disk before the rename, and the rename before the call ends, so
  // that a power cut never leaves an empty file under the name.
  AttemptEnd finishPart() {
    if (!makeExecutable(part_)) return AttemptEnd::Failed;
    if (auto synced = SyncToDisk(file_.get(), SyncKind::File, part_); !synced) {
      failure_ = utils::PathError("sync", part_, synced.error());
      log::Error("写入文件失败:" + base::EscapeForLog(failure_));
      return AttemptEnd::Failed;
    }
    struct stat st {};
    const bool known = ::fstat(file_.get(), &st) == 0;  // a rename keeps the size and time
    file_.reset();
    if (::rename(part_.c_str(), name_.c_str()) != 0) {
      failure_ = utils::PathError("rename", part_, errno);
      log::Error("创建文件失败:" + base::EscapeForLog(failure_));
      return AttemptEnd::Failed;
    }
    SyncDirectory(std::filesystem::path(name_).parent_path().string());
    result_ = finished(true, std::nullopt);
    if (known) {
      keepSidecarOfMatch(st);
    } else {
      RemovePartRecord(name_);
    }
    return AttemptEnd::Done;
  }

  // A partial file that already holds every byte (its agent ended before the rename) needs no
  // request. None when it cannot be read after all: the download then starts over.
  std::optional<AttemptEnd> finishWholePartOnDisk() {
    restartDigests();
    if (auto read = DigestPart(name_, partSize_, *digests_); !read) {
      startOver(read.error());
      return std::nullopt;
    }
    auto fd = OpenOwnDownloadFile(part_, O_WRONLY);
    if (!fd) {
      startOver(fd.error().why);
      return std::nullopt;
    }
    file_ = std::move(*fd);
    digested_ = partSize_;
    logResumed();
    return finishPart();
  }

  // A download refused or stopped for its size goes with all it wrote: a partial file that passed
  // a bound must not be resumed towards it, and the space is what the reserve keeps.
  AttemptEnd stopForSize() {
    log::Error(sizeStop_->why);
    const bool page = target_ == Target::Final;
    file_.reset();
    if (page && ::unlink(name_.c_str()) != 0 && errno != ENOENT)
      log::Warn(base::EscapeForLog(utils::PathError("remove", name_, errno)));
    DiscardPart(name_);
    record_.reset();
    digests_.reset();
    result_ = Downloaded{.complete = false, .md5 = {}, .sha256 = {}, .retryAfter = retryAfter_, .sizeStop = sizeStop_};
    return AttemptEnd::Done;
  }

  static std::string directoryOf(const std::string& name) {
    const std::string dir = std::filesystem::path(name).parent_path().string();
    return dir.empty() ? std::string(".") : dir;
  }

  std::expected<Downloaded, std::string> giveUp(int attempts) {
    return endForThisPass("given up after " + std::to_string(attempts) +
                          " attempts that brought no new byte or ran too slow");
  }

  std::string outOfTimeText() const {
    return "stopped after " + utils::SecondsText(timeGiven_) + ", the time one download gets in a pass";
  }

  // The download ends without the file; a partial file that can be resumed stays for the next pass.
  std::expected<Downloaded, std::string> endForThisPass(const std::string& why) {
    log::Warn("download of " + base::EscapeForLog(name_) + " " + why + ": " + base::EscapeForLog(failure_) +
              (record_ ? "; its partial file stays for the next pass" : ""));
    utils::WarnOfClockAfterCertificateFailure(failure_);
    if (!record_) DiscardPart(name_);
    return Downloaded{};
  }

  std::chrono::milliseconds timeLeft() const {
    const auto used = std::chrono::steady_clock::now() - started_;
    return timeGiven_ - std::chrono::duration_cast<std::chrono::milliseconds>(used);
  }

  std::chrono::milliseconds pauseAfter(int idle) const {
    const RetryPolicy& policy = options_.retry;
    std::chrono::milliseconds pause = policy.firstPause;
    for (int i = 1; i < idle && pause < policy.longestPause; ++i) pause *= 2;
    return std::min(pause, policy.longestPause);
  }

  void pause(std::chrono::milliseconds duration) const {
    if (options_.retry.pause) {
      options_.retry.pause(duration);
    } else {
      std::this_thread::sleep_for(duration);
    }
  }

  const std::string name_, part_, url_;
  const DownloadOptions& options_;
  const bool takeSha256_;
  ShownDownload shown_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  const std::chrono::milliseconds timeGiven_ = utils::GetHttpLimits().downloadTime;
  SizeGuard guard_;
  std::optional<SizeStop> sizeStop_;  // the download was refused or stopped for its size

  std::optional<PartRecord> record_;                // the sidecar of the partial file: it can be resumed
  std::optional<std::uint64_t> total_;              // the whole file's size, when the server named it
  std::uint64_t partSize_ = 0;                      // the bytes in the partial file
  std::uint64_t digested_ = 0;                      // of which the digest has seen this many
  std::uint64_t synced_ = 0;                        // of which the sidecar names this many as on the disk
  std::chrono::steady_clock::time_point lastSync_;  // of the partial file, or when this attempt began it
  std::uint64_t highWater_ = 0;                     // the most bytes the partial file held during this call
  std::uint64_t reached_ = 0;                       // what it held when the last attempt ended
  std::uint64_t received_ = 0;                      // body bytes written during this call, for the rate
  bool slow_ = false;                               // the last attempt ended running too slow
  std::uint64_t pageSize_ = 0;                      // the bytes of an error page written so far
  std::optional<utils::StreamDigests> digests_;     // of the bytes in the file being written

  // Of the current attempt.
  Target target_ = Target::None;
  base::UniqueFd file_;
  std::optional<std::string> refusal_;        // the answer cannot continue the partial file
  std::optional<std::string> createFailure_;  // a file could not be opened
  std::optional<std::string> writeFailure_;
  std::optional<std::chrono::seconds> retryAfter_;

  std::string failure_;  // why the last attempt ended without the whole file
  Downloaded result_;
};

}  // namespace

DownloadOptions AgentDownloadOptions(ExpectedDigests expected) {
  return DownloadOptions{.expected = std::move(expected),
                         .maxBytesPerSecond = DownloadRateOf(Settings().Con.DownloadRate).value_or(0),
                         .bounds = AgentDownloadBounds()};
}

std::expected<Downloaded, std::string> DownFile(const std::string& name, const std::string& url,
                                                const DownloadOptions& options) {
  return Download(name, url, options).run();
}

std::expected<utils::DigestsHex, std::string> DigestsOfEarlierDownload(const std::string& name, bool withSha256) {
  auto file = OpenOwnDownloadFile(name, O_RDONLY);
  if (!file) {
    log::Error("打开文件失败，filename=" + base::EscapeForLog(name) + ", err=" + base::EscapeForLog(file.error().why));
    return std::unexpected(file.error().why);
  }
  return utils::DigestsOfOpenFile(file->get(), withSha256);
}

}  // namespace morva::file_do
