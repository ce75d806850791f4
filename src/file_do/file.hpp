#pragma once
// Local file operations shared by the agent's duties. The operations keep no state and may be
// called from any task; each logs its own failures.
// Every rewrite of a file is atomic: the new content goes to a temporary file in the same
// directory, which is flushed and renamed over the old one, so a failed write never leaves a file
// cut short.
#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "utils/json.hpp"

namespace morva::file_do {

// The file's bytes, or the failure's text (not logged).
std::expected<std::string, std::string> GetJson(const std::string& path);

// The file's bytes; empty (and one Error entry) on failure.
std::string GetFile(const std::string& path);

// The text as the file's whole content (0666 before the file mask for a new file).
void SaveFile(const std::string& name, const std::string& text);

// The value as compact JSON followed by a line end.
void SaveJson(const std::string& name, const utils::Json& value);

// The value as tab-indented JSON followed by a line end.
void SaveJsonFormat(const std::string& name, const utils::Json& value);

// Creates the directory and its missing parents (0777 before the file mask) unless the path exists.
void GreateFolder(const std::string& path);

// Whether the path exists; failures other than "does not exist" are logged and count as no.
bool isExist(const std::string& path);

// The value of the first line whose key part (before the separator, white space removed, upper
// case) equals `key`: the text after the first separator up to the next one or the line end (line
// end included), with every `remove` taken out. Empty when none.
std::string ReadFileAndFilter(const std::string& name, const std::string& key, const std::string& separator,
                              const std::string& remove);

// Replaces the file's whole content atomically (temporary file in the same directory, flushed,
// renamed over the old one). The temporary file has no name while it is written where the file
// system allows it, so a process killed meanwhile leaves nothing behind. A new file gets `modeForNew` before the file
// mask; an existing file keeps its mode. A link is followed, so the file it names is replaced. On failure the old
// content is untouched and the temporary file removed.
std::expected<void, std::string> WriteFileAtomically(const std::string& path, std::string_view content,
                                                     mode_t modeForNew = 0666);

// For root's files in a directory no other user may write (the download directory): as
// WriteFileAtomically, but an entry at `path` (a link included, never followed) is replaced, and
// the file gets exactly `mode`, whatever the file mask.
std::expected<void, std::string> WriteFileAtomicallyNoFollow(const std::string& path, std::string_view content,
                                                             mode_t mode);

// What a sync makes durable.
enum class SyncKind {
  Data,       // a file's bytes and size (fdatasync): enough for a file that is only appended to
  File,       // a file whole, its mode included (fsync)
  Directory,  // a directory's entries, such as a rename into it (fsync of the directory)
};

// Flushes the open file `fd`, named `path`, to the disk; the error number otherwise.
std::expected<void, int> SyncToDisk(int fd, SyncKind kind, const std::string& path);

// Makes a rename into `dir` ("" being the working directory) durable. A failure is ignored: what
// was renamed is in place all the same.
void SyncDirectory(const std::string& dir);

// Tests see every sync of the two above as it is made, before it is made (an empty observer: none).
// The observer runs under a lock of its own and must not sync itself.
using SyncObserver = std::function<void(SyncKind kind, const std::string& path)>;
void ObserveSyncsForTest(SyncObserver observer);

// Removes the temporary files of WriteFileAtomically (".<name>.tmp" and eight letters) that a
// process killed at the wrong moment left in the directory; each removal is logged at Info. For
// start-up, before any rewrite runs.
void RemoveStaleTemporaries(const std::string& dir);

}  // namespace morva::file_do
