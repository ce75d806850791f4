#include "file_do/file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/fdIo.hpp"
#include "base/uniqueFd.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"
#include "utils/stringUtil.hpp"

namespace morva::file_do {
namespace {

std::string parentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// The file a path finally names, following links (also links to files not yet there), so that a
// rewrite replaces the file the link points to and the link itself stays.
std::expected<std::string, std::string> followLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(utils::PathError("readlink", current, errno));
    target.resize(static_cast<std::size_t>(n));
    if (!target.empty() && target.front() != '/') {
      std::string dir = parentOf(current);
      if (!dir.empty()) target = dir + "/" + target;
    }
    current = target;
  }
  return std::unexpected(utils::PathError("open", path, ELOOP));
}

// Creates a new file beside `target` that no one else has, in the manner of mkstemp but with the
// permissions we ask for (the kernel applies the file mask, so the mask is never read or changed).
constexpr char kNameLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kTemporaryMark = ".tmp";
constexpr std::size_t kTemporaryLetters = 8;

// ".<name>.tmp" followed by random letters: the name of a temporary file beside `target`. Start-up
// removes files of this form that a killed process left behind.
std::string temporaryNameFor(const std::string& target) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::filesystem::path path(target);
  std::string dir = path.parent_path().string();
  std::string name =
      (dir.empty() ? std::string() : dir + "/") + "." + path.filename().string() + std::string(kTemporaryMark);
  for (std::size_t i = 0; i < kTemporaryLetters; ++i) name += kNameLetters[random() % (sizeof kNameLetters - 1)];
  return name;
}

bool isTemporaryName(std::string_view name) {
  if (name.size() < 2 + kTemporaryMark.size() + kTemporaryLetters || name.front() != '.') return false;
  std::string_view letters = name.substr(name.size() - kTemporaryLetters);
  std::string_view mark = name.substr(name.size() - kTemporaryLetters - kTemporaryMark.size(), kTemporaryMark.size());
  return mark == kTemporaryMark && letters.find_first_not_of(kNameLetters) == std::string_view::npos;
}

// A file of its own in the directory of `target` that no one else has, opened for writing with the
// permissions we ask for (the kernel applies the file mask, so the mask is never read or changed).
// Where the file system allows it the file has no name at all until its content is complete, so a
// process killed while writing leaves nothing behind; the name is then empty.
struct Temporary {
  base::UniqueFd fd;
  std::string name;  // empty while the file is unnamed
};

std::expected<Temporary, int> createTemporary(const std::string& target, mode_t mode, bool unnamed) {
  if (unnamed) {
    std::string dir = parentOf(target);
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) return Temporary{base::UniqueFd(fd), {}};
    // File systems and kernels without unnamed files answer one of these; a named file does.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(errno);
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporaryNameFor(target);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return Temporary{base::UniqueFd(fd), std::move(name)};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

// Gives a complete unnamed file a temporary name of its own, which the caller renames over the
// target at once. Fails with the error number when the file system does not allow it.
std::expected<std::string, int> nameTemporary(int fd, const std::string& target) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporaryNameFor(target);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return name;
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

std::mutex syncObserverLock;
SyncObserver syncObserver;  // guarded by syncObserverLock

void tellSyncObserver(SyncKind kind, const std::string& path) {
  std::lock_guard lock(syncObserverLock);
  if (syncObserver) syncObserver(kind, path);
}

// The pieces of a text split at every occurrence of the separator; an empty separator splits it
// into its UTF-8 characters (a byte that is not UTF-8 stands alone).
std::vector<std::string_view> splitAll(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  if (separator.empty()) {
    for (std::size_t i = 0; i < text.size();) {
      auto lead = static_cast<unsigned char>(text[i]);
      std::size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      n = std::min(n, text.size() - i);
      for (std::size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
          n = 1;
          break;
        }
      }
      pieces.push_back(text.substr(i, n));
      i += n;
    }
    return pieces;
  }
  for (std::size_t start = 0;;) {
    auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

// The key part of a line: white space (blank, tab, line feed, form feed, carriage return) removed,
// letters in upper case.
std::string keyPart(std::string_view piece) {
  std::string key;
  key.reserve(piece.size());
  for (char c : piece) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    key += base::AsciiUpper(c);
  }
  return key;
}

std::string removeAll(std::string_view text, const std::string& remove) {
  if (remove.empty()) return std::string(text);
  std::string out;
  for (std::size_t start = 0;;) {
    auto at = text.find(remove, start);
    out.append(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + remove.size();
  }
}

// The value of one line when its key part is `key`; none when the key differs.
std::optional<std::string> lineValue(std::string_view line, const std::string& key, const std::string& separator,
                                     const std::string& remove) {
  auto pieces = splitAll(line, separator);
  if (pieces.empty() || keyPart(pieces[0]) != key) return std::nullopt;
  if (pieces.size() < 2) return std::string();
  return removeAll(pieces[1], remove);
}

// "mkdir -p": an existing directory is fine, an existing other file is "not a directory".
std::expected<void, std::string> makeDirectories(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(utils::PathError("mkdir", path, ENOTDIR));
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = makeDirectories(trimmed.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};  // made by someone else meanwhile
    return std::unexpected(utils::PathError("mkdir", path, err));
  }
  return {};
}

// Writes the agent's JSON text of a value, followed by a line end.
void saveJsonText(const std::string& name, const utils::Json& value, utils::JsonLayout layout,
                  std::string_view createFailure) {
  auto text = utils::MarshalJson(value, layout);
  if (!text) {
    // Nothing is written, so the old content stays.
    log::Error("Encoder failed. " + text.error());
    return;
  }
  *text += '\n';
  if (auto written = WriteFileAtomically(name, *text); !written) {
    log::Error(std::string(createFailure) + base::EscapeForLog(written.error()));
    return;
  }
  log::Info("Encoder success");
}

}  // namespace

std::expected<std::string, std::string> GetJson(const std::string& path) {
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(utils::PathError("open", path, errno));
  auto bytes = base::ReadAll(file.get());
  if (!bytes) return std::unexpected(utils::PathError("read", path, bytes.error()));
  return std::move(*bytes);
}

std::string GetFile(const std::string& path) {
  auto bytes = GetJson(path);
  if (!bytes) {
    log::Error(bytes.error());
    return {};
  }
  return std::move(*bytes);
}

void SaveFile(const std::string& name, const std::string& text) {
  if (auto written = WriteFileAtomically(name, text); !written) {
    log::Error("Create file failed. " + base::EscapeForLog(written.error()));
  }
}

void SaveJson(const std::string& name, const utils::Json& value) {
  saveJsonText(name, value, utils::JsonLayout::Compact, "Create file failed. ");
}

void SaveJsonFormat(const std::string& name, const utils::Json& value) {
  saveJsonText(name, value, utils::JsonLayout::Indented, "Create file failed.");
}

void GreateFolder(const std::string& path) {
  if (isExist(path)) return;
  if (auto made = makeDirectories(path, 0777); !made) log::Error(base::EscapeForLog(made.error()));
}

bool isExist(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  int err = errno;
  // A plain file where a directory of the path should be means the path is not there either.
  if (err != ENOENT && err != ENOTDIR) log::Error(base::EscapeForLog(utils::PathError("stat", path, err)));
  return false;
}

std::string ReadFileAndFilter(const std::string& name, const std::string& key, const std::string& separator,
                              const std::string& remove) {
  base::UniqueFd file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    log::Error("无法打开文件: " + utils::PathError("open", name, errno));
    return {};
  }
  std::string pending;  // text read but not yet taken as a line
  char buffer[65536];
  for (;;) {
    ssize_t n = base::ReadSome(file.get(), buffer, sizeof buffer);
    if (n == 0) return {};  // a last line without a line end is not looked at
    if (n < 0) {
      // The partial line still counts; reading on could repeat the failure for ever.
      log::Error("读取文件时出错: " + utils::PathError("read", name, errno));
      return lineValue(pending, key, separator, remove).value_or(std::string());
    }
    std::size_t scanFrom = pending.size();
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t lineStart = 0;
    for (std::size_t end; (end = pending.find('\n', scanFrom)) != std::string::npos; scanFrom = end + 1) {
      std::string_view line(pending.data() + lineStart, end + 1 - lineStart);
      if (auto value = lineValue(line, key, separator, remove)) return *value;
      lineStart = end + 1;
    }
    pending.erase(0, lineStart);
  }
}

namespace {

// The steps of a rewrite, each named as in the failure's text ("write conf/init.json: no space
// left on device").
enum class WriteStep { Open, Chmod, Write, Sync, Name, Close, Rename };

std::string_view stepName(WriteStep step) {
  switch (step) {
    case WriteStep::Open: return "open";
    case WriteStep::Chmod: return "chmod";
    case WriteStep::Write: return "write";
    case WriteStep::Sync: return "sync";
    case WriteStep::Name: return "link";
    case WriteStep::Close: return "close";
    case WriteStep::Rename: return "rename";
  }
  return "write";
}

// The step of an attempt that failed, so that the caller can choose another way for that step.
struct WriteFailure {
  WriteStep step;
  std::string text;
};

WriteFailure failureAt(WriteStep step, const std::string& path, int err) {
  return {step, utils::PathError(stepName(step), path, err)};
}

// What a rewrite makes of the file at its name: the conf files keep the mode and owner of the file
// they replace, and a new one gets its mode less the file mask; root's own files get exactly theirs.
struct NewFileMode {
  mode_t mode;
  bool exact;
};

// One attempt at the rewrite, through an unnamed temporary file or a named one.
std::expected<void, WriteFailure> writeThroughTemporary(const std::string& path, const std::string& target,
                                                        std::string_view content, NewFileMode modeOf, bool unnamed) {
  struct stat existing {};
  bool exists = !modeOf.exact && ::stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return std::unexpected(failureAt(WriteStep::Open, path, EISDIR));

  // An existing file's mode, or an exact one, is set below; a new one gets its mode less the file mask.
  auto created = createTemporary(target, exists || modeOf.exact ? 0600 : modeOf.mode, unnamed);
  if (!created) return std::unexpected(failureAt(WriteStep::Open, path, created.error()));
  base::UniqueFd fd = std::move(created->fd);
  std::string temporary = std::move(created->name);

  auto fail = [&](WriteStep step, int err) -> std::expected<void, WriteFailure> {
    fd.reset();
    if (!temporary.empty()) ::unlink(temporary.c_str());
    return std::unexpected(failureAt(step, path, err));
  };

  if (exists) {
    if (::fchmod(fd.get(), existing.st_mode & 07777) != 0) return fail(WriteStep::Chmod, errno);
    // Keeping the owner only works with the right to do so; the content matters more.
    [[maybe_unused]] int owned = ::fchown(fd.get(), existing.st_uid, existing.st_gid);
  } else if (modeOf.exact && ::fchmod(fd.get(), modeOf.mode) != 0) {
    return fail(WriteStep::Chmod, errno);
  }
  if (auto written = base::WriteAll(fd.get(), content); !written) return fail(WriteStep::Write, written.error());
  if (auto synced = SyncToDisk(fd.get(), SyncKind::File, target); !synced) return fail(WriteStep::Sync, synced.error());
  if (temporary.empty()) {
    auto named = nameTemporary(fd.get(), target);
    if (!named) return fail(WriteStep::Name, named.error());
    temporary = std::move(*named);
  }
  if (::close(fd.release()) != 0) return fail(WriteStep::Close, errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(WriteStep::Rename, errno);
  SyncDirectory(parentOf(target));
  return {};
}

// The rewrite of `target`, whose name `path` the failure's text gives.
std::expected<void, std::string> rewrite(const std::string& path, const std::string& target, std::string_view content,
                                         NewFileMode modeOf) {
  auto written = writeThroughTemporary(path, target, content, modeOf, /*unnamed=*/true);
  // Where an unnamed file cannot be given a name (no /proc, for instance), a named one does the job.
  if (!written && written.error().step == WriteStep::Name) {
    written = writeThroughTemporary(path, target, content, modeOf, /*unnamed=*/false);
  }
  if (!written) return std::unexpected(std::move(written.error().text));
  return {};
}

}  // namespace

std::expected<void, std::string> WriteFileAtomically(const std::string& path, std::string_view content,
                                                     mode_t modeForNew) {
  auto target = followLinks(path);
  if (!target) return std::unexpected(target.error());
  return rewrite(path, *target, content, {modeForNew, false});
}

std::expected<void, std::string> WriteFileAtomicallyNoFollow(const std::string& path, std::string_view content,
                                                             mode_t mode) {
  // The rename replaces whatever entry has the name, a link included, and never writes through it.
  return rewrite(path, path, content, {mode, true});
}

std::expected<void, int> SyncToDisk(int fd, SyncKind kind, const std::string& path) {
  tellSyncObserver(kind, path);
  if ((kind == SyncKind::Data ? ::fdatasync(fd) : ::fsync(fd)) != 0) return std::unexpected(errno);
  return {};
}

void SyncDirectory(const std::string& dir) {
  base::UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) static_cast<void>(SyncToDisk(fd.get(), SyncKind::Directory, dir));
}

void ObserveSyncsForTest(SyncObserver observer) {
  std::lock_guard lock(syncObserverLock);
  syncObserver = std::move(observer);
}

void RemoveStaleTemporaries(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir.empty() ? "." : dir, ec)) {
    std::string name = entry.path().filename().string();
    if (!isTemporaryName(name) || !entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    if (::unlink(entry.path().c_str()) == 0) {
      log::Info("removed a temporary file left behind: " + entry.path().string());
    } else {
      log::Warn(utils::PathError("remove", entry.path().string(), errno));
    }
  }
}

}  // namespace morva::file_do
