#include "file_do/partFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <string_view>

#include "base/fdIo.hpp"
#include "base/uniqueFd.hpp"
#include "base/utf8.hpp"
#include "file_do/downloadDir.hpp"
#include "file_do/file.hpp"
#include "log/log.hpp"
#include "utils/json.hpp"
#include "utils/stringUtil.hpp"

namespace morva::file_do {
namespace {

constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kSidecarSuffix = ".part.json";

// A size as the sidecar holds it: a whole number of 0 or more that a double holds exactly.
std::optional<std::uint64_t> sizeOf(const utils::Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double number = value.get<double>();
  if (!(number >= 0) || number > 9007199254740992.0 || std::floor(number) != number) return std::nullopt;
  return static_cast<std::uint64_t>(number);
}

// A time as the sidecar holds it: a whole number that a double holds exactly.
std::optional<std::int64_t> timeOf(const utils::Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double number = value.get<double>();
  if (!(std::fabs(number) <= 9007199254740992.0) || std::floor(number) != number) return std::nullopt;
  return static_cast<std::int64_t>(number);
}

// Nanoseconds since the epoch are more digits than a double holds: the sidecar keeps them as text.
std::optional<std::int64_t> nanosecondsOf(const utils::Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  std::int64_t ns = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ns);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return ns;
}

// The "complete" member of a complete file's sidecar: {"size", "modifiedNs", "completedAt"}.
std::optional<CompleteFile> completeOf(const utils::Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto size = value.contains("size") ? sizeOf(value.at("size")) : std::nullopt;
  auto modified = value.contains("modifiedNs") ? nanosecondsOf(value.at("modifiedNs")) : std::nullopt;
  auto completed = value.contains("completedAt") ? timeOf(value.at("completedAt")) : std::nullopt;
  if (!size || !modified || !completed) return std::nullopt;
  return CompleteFile{*size, *modified, *completed};
}

std::optional<PartRecord> recordOf(const utils::JsonMap& object) {
  auto url = utils::TextMember(object, "url");
  auto value = utils::TextMember(object, "validator");
  auto kind = utils::TextMember(object, "validatorKind");
  auto md5 = utils::TextMember(object, "md5");
  if (!url || !value || !kind || !md5) return std::nullopt;
  auto validatorKind = utils::ValidatorKindNamed(*kind);
  if (!validatorKind) return std::nullopt;
  std::optional<CompleteFile> complete;
  if (auto member = object.find("complete"); member != object.end()) {
    complete = completeOf(member->second);
    if (!complete) return std::nullopt;
  }
  // A partial file is resumed only with a validator; a complete one is taken without asking.
  if (value->empty() && !complete) return std::nullopt;
  // A sidecar written before SHA-256 was known names none, as a record without one does.
  std::string sha256;
  if (auto member = object.find("sha256"); member != object.end()) {
    if (!member->second.is_string()) return std::nullopt;
    sha256 = member->second.get<std::string>();
  }
  PartRecord record{.url = *url,
                    .validator = {*validatorKind, *value},
                    .expected = {.md5 = *md5, .sha256 = std::move(sha256)},
                    .total = {},
                    .complete = complete};
  if (auto total = object.find("total"); total != object.end()) {
    record.total = sizeOf(total->second);
    if (!record.total) return std::nullopt;
  }
  if (auto synced = object.find("synced"); synced != object.end()) {
    record.synced = sizeOf(synced->second);
    if (!record.synced) return std::nullopt;
  }
  if (auto boot = object.find("boot"); boot != object.end()) {
    if (!boot->second.is_string()) return std::nullopt;
    record.boot = boot->second.get<std::string>();
  }
  return record;
}

std::string readCurrentBoot() {
  base::UniqueFd file(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
  if (!file) return {};
  auto bytes = base::ReadAll(file.get());
  if (!bytes) return {};
  while (!bytes->empty() && (bytes->back() == '\n' || bytes->back() == ' ')) bytes->pop_back();
  return std::move(*bytes);
}

bool removeIfThere(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno != ENOENT) log::Warn(base::EscapeForLog(utils::PathError("remove", path, errno)));
  return false;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() > suffix.size() && text.ends_with(suffix);
}

// The modification time of a regular file (not a link); none for anything else.
std::optional<std::chrono::system_clock::time_point> modifiedAt(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

std::string PartPathOf(const std::string& name) { return name + std::string(kPartSuffix); }
std::string SidecarPathOf(const std::string& name) { return name + std::string(kSidecarSuffix); }

const std::string& CurrentBoot() {
  static const std::string boot = readCurrentBoot();
  return boot;
}

std::uint64_t ResumableBytes(const PartRecord& record, std::uint64_t size) {
  // An earlier agent never synced its part. Its sidecar is met after that agent's upgrade, which
  // restarts the agent, not the system; and a part that a power cut spoilt before still ends in a
  // digest mismatch, after which the file is downloaded afresh.
  if (!record.synced) return size;
  if (!record.boot.empty() && record.boot == CurrentBoot()) return size;
  return std::min(size, *record.synced);
}

std::optional<PartRecord> ReadPartRecord(const std::string& name) {
  auto file = OpenOwnDownloadFile(SidecarPathOf(name), O_RDONLY);
  if (!file) return std::nullopt;
  auto bytes = base::ReadAll(file->get());
  if (!bytes) return std::nullopt;
  auto object = utils::ParseJsonObject(*bytes);
  if (!object) return std::nullopt;
  return recordOf(*object);
}

std::expected<void, std::string> WritePartRecord(const std::string& name, const PartRecord& record) {
  utils::JsonMap object{{"url", record.url},
                        {"validator", record.validator.value},
                        {"validatorKind", std::string(utils::ValidatorKindName(record.validator.kind))},
                        {"md5", record.expected.md5}};
  if (!record.expected.sha256.empty()) object["sha256"] = record.expected.sha256;
  if (record.total) object["total"] = *record.total;
  if (record.synced) object["synced"] = *record.synced;
  if (!record.boot.empty()) object["boot"] = record.boot;
  if (record.complete) {
    object["complete"] = utils::JsonMap{{"size", record.complete->size},
                                        {"modifiedNs", std::to_string(record.complete->modifiedNs)},
                                        {"completedAt", record.complete->completedAt}};
  }
  auto text = utils::MarshalJson(utils::Json(object));
  if (!text) return std::unexpected(text.error());
  return WriteFileAtomicallyNoFollow(SidecarPathOf(name), *text + "\n", 0644);
}

void DiscardPart(const std::string& name) {
  removeIfThere(PartPathOf(name));
  removeIfThere(SidecarPathOf(name));
}

void RemovePartRecord(const std::string& name) { removeIfThere(SidecarPathOf(name)); }

std::expected<void, std::string> DigestPart(const std::string& name, std::uint64_t size,
                                            utils::StreamDigests& digests) {
  const std::string path = PartPathOf(name);
  auto opened = OpenOwnDownloadFile(path, O_RDONLY);
  if (!opened) return std::unexpected(opened.error().why);
  base::UniqueFd file = std::move(*opened);
  std::string buffer(1 << 16, '\0');
  for (std::uint64_t left = size; left > 0;) {
    const ssize_t n = base::ReadSome(file.get(), buffer.data(),
                                     static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
    if (n < 0) return std::unexpected(utils::PathError("read", path, errno));
    if (n == 0) return std::unexpected("read " + path + ": shorter than " + std::to_string(size) + " bytes");
    digests.Update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    left -= static_cast<std::uint64_t>(n);
  }
  return {};
}

void RemoveStalePartFiles(const std::string& dir, std::chrono::system_clock::time_point now,
                          const std::set<std::string>& spared) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string path = entry.path().string();
    const std::string name = entry.path().filename().string();
    const bool part = endsWith(name, kPartSuffix);
    const bool sidecar = endsWith(name, kSidecarSuffix);
    if (!part && !sidecar) continue;
    if (spared.contains(name.substr(0, name.size() - (part ? kPartSuffix : kSidecarSuffix).size()))) continue;
    auto modified = modifiedAt(entry.path());
    if (!modified || now - *modified <= kPartFileLifetime) continue;
    if (part) {
      if (removeIfThere(path))
        log::Info("removed a partial download untouched for 7 days: " + base::EscapeForLog(path));
      removeIfThere(path + ".json");
    } else if (!std::filesystem::exists(path.substr(0, path.size() - std::string_view(".json").size()), ec)) {
      removeIfThere(path);  // a sidecar whose partial file is gone
    }
  }
}

}  // namespace morva::file_do
