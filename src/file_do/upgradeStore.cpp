#include "file_do/upgradeStore.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/utf8.hpp"
#include "file_do/file.hpp"
#include "file_do/init.hpp"
#include "file_do/status.hpp"
#include "log/log.hpp"
#include "utils/stringUtil.hpp"

namespace morva::file_do {
namespace {

std::string inStore(const std::string& store, std::string_view file) { return store + "/" + std::string(file); }

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void writeLines(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  auto written = WriteFileAtomically(path, text, 0600);
  if (!written) log::Error("rollback store: " + base::EscapeForLog(written.error()));
}

// "VERSION DIGEST" and what follows on a line of the failed or refused list.
std::string memoryKey(const std::string& version, const std::string& digest) { return version + " " + digest; }

std::string timeText(const std::string& epoch) {
  try {
    return StatusTime(std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(epoch))));
  } catch (const std::exception&) {
    return "?";
  }
}

}  // namespace

KeyValues ReadKeyValues(const std::string& path) {
  KeyValues values;
  for (const auto& line : linesOf(path)) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

std::expected<void, std::string> WriteKeyValues(const std::string& path, const KeyValues& values) {
  std::string text;
  for (const auto& [key, value] : values) text += key + "=" + value + "\n";
  return WriteFileAtomically(path, text, 0600);
}

bool IsPlainStoreValue(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("._+~:-").find(c) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

std::string RollbackStorePath() {
  std::error_code ec;
  auto path = std::filesystem::absolute(Settings().Con.ProgramPath + std::string(kRollbackStoreDir), ec);
  return ec ? Settings().Con.ProgramPath + std::string(kRollbackStoreDir) : path.lexically_normal().string();
}

std::expected<std::string, std::string> ReadyRollbackStore(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(utils::PathError("mkdir", path, errno));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(utils::PathError("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(path + " is not a directory");
  if (st.st_uid != ::geteuid()) return std::unexpected(path + " is owned by uid " + std::to_string(st.st_uid));
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
    return std::unexpected(utils::PathError("chmod", path, errno));
  return path;
}

bool IsRememberedFailure(const std::string& store, const std::string& version, const std::string& digest) {
  const std::string key = memoryKey(version, digest);
  for (const auto& line : linesOf(inStore(store, store_file::kFailed)))
    if (line == key) return true;
  return false;
}

void RememberFailure(const std::string& store, const std::string& version, const std::string& digest) {
  if (IsRememberedFailure(store, version, digest)) return;
  auto lines = linesOf(inStore(store, store_file::kFailed));
  lines.push_back(memoryKey(version, digest));
  // The newest 32 are enough: a fleet does not cycle through more bad builds than that.
  if (lines.size() > 32) lines.erase(lines.begin(), lines.end() - 32);
  writeLines(inStore(store, store_file::kFailed), lines);
}

std::optional<std::uint64_t> RefusedForRoomNeeding(const std::string& store, const std::string& version,
                                                   const std::string& digest) {
  const std::string key = memoryKey(version, digest) + " ";
  for (const auto& line : linesOf(inStore(store, store_file::kRefused))) {
    if (!line.starts_with(key)) continue;
    try {
      return std::stoull(line.substr(key.size()));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void RememberRefusal(const std::string& store, const std::string& version, const std::string& digest,
                     std::uint64_t needed) {
  // One refusal is remembered, the latest: a newer offer replaces it.
  writeLines(inStore(store, store_file::kRefused), {memoryKey(version, digest) + " " + std::to_string(needed)});
}

void UpgradeFacts::Begin(const std::string& store, const std::string& version, long pid) {
  const KeyValues plan = ReadKeyValues(inStore(store, store_file::kPlan));
  const KeyValues guard = ReadKeyValues(inStore(store, store_file::kGuardState));
  const auto outcome = guard.find("outcome");
  const bool undecided = outcome == guard.end() || outcome->second == "pending";
  const auto to = plan.find("to");
  if (to == plan.end() || to->second != version || !undecided) return;
  std::lock_guard lock(mutex_);
  file_ = inStore(store, store_file::kFacts);
  facts_ = ReadKeyValues(file_);
  facts_["version"] = version;
  facts_["pid"] = std::to_string(pid);
  (void)WriteKeyValues(file_, facts_);
}

bool UpgradeFacts::Watched() const {
  std::lock_guard lock(mutex_);
  return !file_.empty();
}

void UpgradeFacts::set(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  if (file_.empty() || facts_[key] == value) return;
  facts_[key] = value;
  auto written = WriteKeyValues(file_, facts_);
  if (!written) log::Error("upgrade facts: " + base::EscapeForLog(written.error()));
}

void UpgradeFacts::NoteStartupReportAnswered() { set("reported", "1"); }

void UpgradeFacts::NotePoll(bool answered, bool handled) {
  set("pollRan", "1");
  if (answered) set("pollAnswered", "1");
  if (handled) set("recordHandled", "1");
}

void UpgradeFacts::NoteRestartAsked() {
  std::string count;
  {
    std::lock_guard lock(mutex_);
    if (file_.empty()) return;
    count = std::to_string(std::strtoll(facts_["restarts"].c_str(), nullptr, 10) + 1);
  }
  set("restarts", count);
}

namespace {
std::unique_ptr<UpgradeFacts>& watch() {
  static auto facts = std::make_unique<UpgradeFacts>();
  return facts;
}
}  // namespace

UpgradeFacts& UpgradeWatch() { return *watch(); }

void ResetUpgradeWatchForTest() { watch() = std::make_unique<UpgradeFacts>(); }

std::optional<std::string> UpgradeStateLine(const std::string& store) {
  KeyValues plan = ReadKeyValues(inStore(store, store_file::kPlan));
  if (!plan.contains("to")) return std::nullopt;
  KeyValues guard = ReadKeyValues(inStore(store, store_file::kGuardState));
  const std::string outcome = guard.contains("outcome") ? guard["outcome"] : "pending";
  const std::string reason = base::EscapeForLog(guard["reason"]);
  if (outcome == "rolled-back") return "rolled back from " + plan["to"] + ": " + reason;
  std::string line = plan["from"] + " to " + plan["to"] + " since " + timeText(plan["started"]) + ": " + outcome;
  if (!guard["attempts"].empty() && guard["attempts"] != "0") line += ", " + guard["attempts"] + " attempt(s)";
  if (!reason.empty()) line += " (" + reason + ")";
  return line;
}

}  // namespace morva::file_do
