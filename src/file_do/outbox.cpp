#include "file_do/outbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "base/fdIo.hpp"
#include "base/utf8.hpp"
#include "file_do/downloadDir.hpp"
#include "file_do/file.hpp"
#include "file_do/status.hpp"
#include "log/log.hpp"
#include "utils/stringUtil.hpp"

namespace morva::file_do {
namespace {

constexpr std::string_view kReportSuffix = ".json";

std::string_view kindName(ReportKind kind) { return kind == ReportKind::Install ? "install" : "startup"; }

std::optional<ReportKind> kindNamed(std::string_view name) {
  if (name == "install") return ReportKind::Install;
  if (name == "startup") return ReportKind::Startup;
  return std::nullopt;
}

// The sequence number that a report's file name holds ("42.json"); none for any other name, the
// atomic writer's temporaries included.
std::optional<std::uint64_t> sequenceOfName(std::string_view name) {
  if (!name.ends_with(kReportSuffix)) return std::nullopt;
  name.remove_suffix(kReportSuffix.size());
  std::uint64_t sequence = 0;
  auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), sequence);
  if (err != std::errc() || end != name.data() + name.size() || name.empty() || name[0] == '0') return std::nullopt;
  return sequence;
}

// The sequence numbers that the directory's file names hold; the failure's text when it cannot be
// listed. A missing directory holds none.
std::expected<std::vector<std::uint64_t>, std::string> sequencesIn(const std::string& dir) {
  std::vector<std::uint64_t> sequences;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) {
    if (errno == ENOENT) return sequences;
    return std::unexpected(utils::PathError("open", dir, errno));
  }
  while (const dirent* entry = ::readdir(listing))
    if (auto sequence = sequenceOfName(entry->d_name)) sequences.push_back(*sequence);
  ::closedir(listing);
  std::sort(sequences.begin(), sequences.end());
  return sequences;
}

std::optional<std::uint64_t> countMember(const utils::JsonMap& object, const std::string& key) {
  auto number = utils::NumberMember(object, key);
  // 2^64 and beyond would not convert: a count past 2^53 is no count a store ever reached.
  constexpr double kLargest = 9007199254740992.0;  // 2^53
  if (!number || *number < 0 || *number > kLargest || *number != std::floor(*number)) return std::nullopt;
  return static_cast<std::uint64_t>(*number);
}

// A kept report as its file holds it.
std::expected<KeptReport, std::string> reportOf(std::string_view text, std::uint64_t sequence) {
  auto object = utils::ParseJsonObject(text);
  if (!object) return std::unexpected(utils::NotAnObjectReason(text));
  auto kind = utils::TextMember(*object, "kind");
  auto made = utils::TextMember(*object, "made");
  auto body = object->find("body");
  KeptReport report;
  report.sequence = sequence;
  if (countMember(*object, "sequence") != sequence) return std::unexpected("\"sequence\" does not match its name");
  if (!kind || !kindNamed(*kind)) return std::unexpected("\"kind\" is neither install nor startup");
  report.kind = *kindNamed(*kind);
  auto at = made ? ParseStatusTime(*made) : std::nullopt;
  if (!at) return std::unexpected("\"made\" is no time");
  report.made = *at;
  if (body == object->end() || !body->second.is_object()) return std::unexpected("\"body\" is no JSON object");
  report.body = std::move(body->second.get_ref<utils::JsonMap&>());
  return report;
}

// A report's file, read only when it is a regular file of the agent's user with one link.
std::expected<std::string, OwnFileRefusal> ownFileText(const std::string& path) {
  auto fd = OpenOwnDownloadFile(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  auto text = base::ReadAll(fd->get());
  if (!text) return std::unexpected(OwnFileRefusal{.why = utils::PathError("read", path, text.error())});
  return std::move(*text);
}

// The report kept in `file`, and the size of its file.
std::expected<std::pair<KeptReport, std::size_t>, OwnFileRefusal> readKept(const std::string& file,
                                                                           std::uint64_t sequence) {
  auto text = ownFileText(file);
  if (!text) return std::unexpected(text.error());
  auto report = reportOf(*text, sequence);
  if (!report) return std::unexpected(OwnFileRefusal{.why = report.error()});
  return std::pair{std::move(*report), text->size()};
}

// Readies the store's directory: made 0700 when missing; an existing one must be a directory of
// the agent's user, and no one else may reach it.
std::expected<void, std::string> readyDirectory(const std::string& programPath, const std::string& dir) {
  const std::string run = programPath + "run";
  if (::mkdir(run.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(utils::PathError("mkdir", run, errno));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(utils::PathError("mkdir", dir, errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(utils::PathError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir + " is not a directory");
  if (st.st_uid != ::geteuid()) return std::unexpected(dir + " is owned by uid " + std::to_string(st.st_uid));
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(utils::PathError("chmod", dir, errno));
  return {};
}

}  // namespace

std::string_view ReportKindText(ReportKind kind) {
  return kind == ReportKind::Install ? "install report" : "start-up report";
}

std::expected<void, std::string> ReportOutbox::Open(const std::string& programPath) {
  if (opened_) return {};
  opened_ = true;
  dir_ = programPath + std::string(kOutboxDir) + "/";
  countsFile_ = programPath + std::string(kOutboxCountsFile);
  if (auto ready = readyDirectory(programPath, programPath + std::string(kOutboxDir)); !ready) {
    problem_ = ready.error();
    log::Error(base::EscapeForLog(problem_) + "; reports that the server does not take are not kept");
    return std::unexpected(problem_);
  }
  readCounts();
  takeUpEarlierReports();
  return {};
}

void ReportOutbox::readCounts() {
  auto text = ownFileText(countsFile_);
  if (!text) {
    if (!text.error().absent) log::Warn(base::EscapeForLog(text.error().why) + "; the outbox's counts start at 0");
    return;
  }
  auto object = utils::ParseJsonObject(*text);
  auto dropped = object ? countMember(*object, "dropped") : std::nullopt;
  auto superseded = object ? countMember(*object, "superseded") : std::nullopt;
  auto next = object ? countMember(*object, "nextSequence") : std::nullopt;
  if (!dropped || !superseded || !next) {
    log::Warn(countsFile_ + " holds no counts of the outbox; they start at 0");
    return;
  }
  counts_ = {*dropped, *superseded};
  next_ = std::max<std::uint64_t>(*next, 1);
}

void ReportOutbox::takeUpEarlierReports() {
  auto sequences = sequencesIn(dir_);
  if (!sequences) {
    log::Warn(base::EscapeForLog(sequences.error()) + "; the reports kept before are not delivered");
    return;
  }
  std::uint64_t unreadable = 0;
  for (std::uint64_t sequence : *sequences) {
    next_ = std::max(next_, sequence + 1);
    const std::string file = FileOf(sequence);
    auto kept = readKept(file, sequence);
    if (!kept) {
      log::Warn(file + " is no report this agent kept (" + base::EscapeForLog(kept.error().why) + "): removed");
      discard(sequence);
      ++unreadable;
      continue;
    }
    index_[sequence] = {kept->first.kind, kept->second};
    bytes_ += kept->second;
  }
  if (unreadable > 0) {
    counts_.dropped += unreadable;
    writeCounts();
  }
  if (!index_.empty())
    log::Info(std::to_string(index_.size()) + " reports kept in " + dir_ + " wait for their delivery");
}

bool ReportOutbox::HoldsOtherThan(ReportKind kind) const {
  for (const auto& [sequence, entry] : index_)
    if (entry.kind != kind) return true;
  return false;
}

std::expected<std::uint64_t, std::string> ReportOutbox::Keep(ReportKind kind, const utils::JsonMap& body,
                                                             std::chrono::system_clock::time_point made) {
  if (!Usable()) return std::unexpected(opened_ ? problem_ : std::string("no outbox is open"));
  const std::uint64_t sequence = next_;
  utils::Json kept{{"body", body}, {"kind", kindName(kind)}, {"made", StatusTime(made)}, {"sequence", sequence}};
  auto text = utils::MarshalJson(kept, utils::JsonLayout::Compact);
  if (!text) return std::unexpected(text.error());
  *text += "\n";
  if (text->size() > bounds_.bytes) {
    return std::unexpected("the report alone is larger than the outbox's bound of " + std::to_string(bounds_.bytes) +
                           " bytes");
  }
  if (auto written = WriteFileAtomicallyNoFollow(FileOf(sequence), *text, 0600); !written)
    return std::unexpected(written.error());
  ++next_;
  index_[sequence] = {kind, text->size()};
  bytes_ += text->size();
  dropForBounds();
  return sequence;
}

void ReportOutbox::CountLost() {
  ++counts_.dropped;
  writeCounts();
}

void ReportOutbox::dropForBounds() {
  std::vector<std::pair<std::uint64_t, Entry>> victims;
  for (auto it = index_.begin();
       it != index_.end() && (index_.size() - victims.size() > bounds_.reports || bytes_ > bounds_.bytes); ++it) {
    victims.emplace_back(*it);
    bytes_ -= it->second.bytes;
  }
  counts_.dropped += victims.size();
  writeCounts();  // the next sequence number too
  for (const auto& [sequence, entry] : victims) {
    index_.erase(sequence);
    log::Warn("the outbox holds more than " + std::to_string(bounds_.reports) + " reports or " +
              std::to_string(bounds_.bytes) + " bytes: its oldest, the " + std::string(ReportKindText(entry.kind)) +
              " " + FileOf(sequence) + ", is dropped (" + std::to_string(counts_.dropped) + " dropped in all)");
    discard(sequence);
  }
}

std::optional<KeptReport> ReportOutbox::Oldest() {
  while (!index_.empty()) {
    const std::uint64_t sequence = index_.begin()->first;
    const std::string file = FileOf(sequence);
    auto kept = readKept(file, sequence);
    if (kept) return std::move(kept->first);
    if (kept.error().absent) {
      log::Warn(file + " is gone before its delivery");
    } else {
      ++counts_.dropped;
      writeCounts();
      log::Warn(file + " cannot be delivered (" + base::EscapeForLog(kept.error().why) + "): dropped");
    }
    Remove(sequence);
  }
  return std::nullopt;
}

void ReportOutbox::Remove(std::uint64_t sequence) {
  auto entry = index_.find(sequence);
  if (entry == index_.end()) return;
  bytes_ -= entry->second.bytes;
  index_.erase(entry);
  discard(sequence);
}

void ReportOutbox::discard(std::uint64_t sequence) {
  const std::string file = FileOf(sequence);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) log::Warn(utils::PathError("remove", file, errno));
}

std::size_t ReportOutbox::SupersedeStartupReports(std::uint64_t before) {
  std::vector<std::uint64_t> victims;
  for (const auto& [sequence, entry] : index_)
    if (sequence < before && entry.kind == ReportKind::Startup) victims.push_back(sequence);
  if (victims.empty()) return 0;
  counts_.superseded += victims.size();
  writeCounts();
  for (std::uint64_t sequence : victims) {
    log::Info("the start-up report " + FileOf(sequence) + " is superseded by this start's (" +
              std::to_string(counts_.superseded) + " superseded in all)");
    Remove(sequence);
  }
  return victims.size();
}

void ReportOutbox::writeCounts() {
  utils::Json counts{{"dropped", counts_.dropped}, {"nextSequence", next_}, {"superseded", counts_.superseded}};
  auto text = utils::MarshalJson(counts, utils::JsonLayout::Compact);
  if (!text) return;
  if (auto written = WriteFileAtomicallyNoFollow(countsFile_, *text + "\n", 0644); !written)
    log::Warn("the outbox's counts are not written: " + base::EscapeForLog(written.error()));
}

std::string ReportOutbox::FileOf(std::uint64_t sequence) const {
  return dir_ + std::to_string(sequence) + std::string(kReportSuffix);
}

namespace {
std::unique_ptr<ReportOutbox>& processOutbox() {
  static auto outbox = std::make_unique<ReportOutbox>();
  return outbox;
}
}  // namespace

ReportOutbox& Outbox() { return *processOutbox(); }

void ResetOutboxForTest(OutboxBounds bounds) { processOutbox() = std::make_unique<ReportOutbox>(bounds); }

OutboxSummary ReadOutboxSummary(const std::string& programPath) {
  OutboxSummary summary;
  if (auto text = GetJson(programPath + std::string(kOutboxCountsFile))) {
    if (auto object = utils::ParseJsonObject(*text)) {
      summary.counts.dropped = countMember(*object, "dropped").value_or(0);
      summary.counts.superseded = countMember(*object, "superseded").value_or(0);
    }
  }
  const std::string dir = programPath + std::string(kOutboxDir);
  auto sequences = sequencesIn(dir);
  if (!sequences) {
    summary.problem = sequences.error();
    return summary;
  }
  summary.depth = sequences->size();
  if (sequences->empty()) return summary;
  const std::string oldest = dir + "/" + std::to_string(sequences->front()) + std::string(kReportSuffix);
  auto text = GetJson(oldest);
  std::optional<KeptReport> report;
  if (text) {
    if (auto read = reportOf(*text, sequences->front())) report = std::move(*read);
  }
  if (report) {
    summary.oldest = report->made;
  } else {
    // Another user may list the directory without reading a report: the file's time is when it was
    // made as well, since a report is written once.
    struct stat st {};
    if (::stat(oldest.c_str(), &st) == 0) summary.oldest = std::chrono::system_clock::from_time_t(st.st_mtime);
  }
  return summary;
}

}  // namespace morva::file_do
