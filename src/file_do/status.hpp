#pragma once
// The agent's state for administrators and monitoring tools: what it last did and what it is
// doing, kept in the small JSON file ProgramPath + "run/status.json" that `morva status` reads.
//
// The running agent holds an exclusive flock on ProgramPath + "run/status.lock" for the life of
// the process. That file is never replaced (the state file is renamed over at every write, and a
// lock on a renamed-over file would be lost), so whether the lock is held tells a running agent
// from one that ended, even after a kill -9 that left its pid in the state file.
//
// Thread safety: every member of StatusBoard may be called from any thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uniqueFd.hpp"
#include "utils/json.hpp"

namespace morva::file_do {

// Below the program directory (ProgramPath): the state file; the file that the running agent holds
// its lock on for monitoring tools, which every user may open (and so lock); and the agent's own
// lock, root's alone, which alone tells that another agent runs here.
inline constexpr std::string_view kStatusFile = "run/status.json";
inline constexpr std::string_view kStatusLockFile = "run/status.lock";
inline constexpr std::string_view kAgentLockFile = "run/agent.lock";

// What one poll of the distribution list came to.
enum class PollOutcome {
  Records,      // a list of records, handled
  Empty,        // an empty list
  NoAnswer,     // no answer at all
  RetryAfter,   // the server was busy and named a pause in "Retry-After"
  NotModified,  // 304: the list remembered from the last answer again, its records handled
};

// The texts of InstallDone's result that the package procedure writes; monitoring tools may rely
// on them. Other texts are allowed where none of these fits.
namespace install_result {
inline constexpr std::string_view kInstalled = "installed";             // the script succeeded
inline constexpr std::string_view kScriptFailed = "script failed";      // the script failed
inline constexpr std::string_view kDigestMismatch = "digest mismatch";  // package or script was not the one named
inline constexpr std::string_view kUpgrading = "upgrading";  // the agent's own script was started, which ends it
inline constexpr std::string_view kSignatureRefused = "signature refused";  // a signature did not pass
inline constexpr std::string_view kKeysUnusable = "keys unusable";          // the keys file refuses every package
// DownloadPath is not root's alone: nothing was downloaded
inline constexpr std::string_view kDownloadDirectoryUnsafe = "download directory unsafe";
// a download was refused or stopped: larger than downloadMaxSize or than its signed size
inline constexpr std::string_view kDownloadTooLarge = "download too large";
// a download was refused or stopped: it would have left less than downloadReserve free
inline constexpr std::string_view kNoRoomForDownload = "no room for download";
// the agent's own upgrade was refused: less free space than downloadReserve and twice the package
inline constexpr std::string_view kNoRoomForRollback = "no room for rollback";
// the agent's own upgrade failed and the version before it was reinstalled
inline constexpr std::string_view kRolledBack = "rolled back";
}  // namespace install_result

// Why the running agent's lock could not be taken.
struct AgentLockRefusal {
  bool heldByAnother = false;  // another process holds it: another agent runs in this program directory
  std::string why;
};

// Takes the running agent's exclusive lock on programPath + "run/agent.lock" (creating "run/",
// 0755, and the file, 0600, when missing; a file that is not a regular file of this user's with
// one link is refused), trying again for `patience` while another process holds it, such as a
// `morva status` of root's reading at that moment. Only root can open the file, so no other user
// can keep the agent from starting. Logs nothing, so that start-up can ask before the log is set
// up. The descriptor is not inherited by the programs the agent runs.
std::expected<base::UniqueFd, AgentLockRefusal> TakeAgentLock(
    const std::string& programPath, std::chrono::milliseconds patience = std::chrono::seconds(1));

// The clocks of a board: the wall clock stamps the file, the steady clock paces progress writes.
struct StatusClocks {
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
  std::function<std::chrono::steady_clock::time_point()> steady = [] { return std::chrono::steady_clock::now(); };
};

// Whether conf/programs.json holds the package of this name; empty: not known.
using IsRecordedPackage = std::function<bool(const std::string&)>;

// How many packages that conf/programs.json does not hold the board keeps, the newest: each refused
// or failed first install of another name would otherwise stay in the file for good.
inline constexpr std::size_t kOtherPackagesKept = 32;

class StatusBoard {
 public:
  explicit StatusBoard(StatusClocks clocks = {});
  StatusBoard(const StatusBoard&) = delete;
  StatusBoard& operator=(const StatusBoard&) = delete;

  // Makes this board the writer of programPath + "run/status.json": creates "run/" (0755) when
  // missing, takes the lock (trying again for `patience` while another process holds it, such as a
  // `morva status` reading at that moment), and keeps the "packages" member of the file that an
  // earlier run left. Until it succeeds the setters only remember; afterwards each change is
  // written. The failure's text (also logged at Warn) when the directory cannot be made or the
  // lock is held by another agent. Once open, a further call does nothing. With `recorded`, the
  // packages kept are bounded at once as InstallDone bounds them.
  std::expected<void, std::string> Open(const std::string& programPath,
                                        std::chrono::milliseconds patience = std::chrono::seconds(1),
                                        const IsRecordedPackage& recorded = {});
  // Open with the lock that TakeAgentLock took for this program directory; the lock that tells
  // monitoring tools is taken beside it (another process holding that one costs one Warn entry:
  // they then read this agent as not running).
  void Open(const std::string& programPath, base::UniqueFd heldLock, const IsRecordedPackage& recorded = {});

  // The facts of this run, set once at start. `udpAllow` holds the allow-list's entries as written
  // (none: every sender but the terminal itself); `signingKeys` names the keys in force, as the
  // signature check names them.
  void Static(const std::string& version, long pid, const std::string& serverAddress,
              const std::vector<std::string>& udpAllow, const std::vector<std::string>& signingKeys);

  // The server address, when the watcher or the web page moves the agent.
  void ServerAddress(const std::string& address);
  // The signing keys in force, when the keys file changes while the agent runs.
  void SigningKeys(const std::vector<std::string>& signingKeys);

  // A poll ended: when, how, how many records, and the pause a busy server asked for.
  void PollDone(std::chrono::system_clock::time_point at, PollOutcome outcome, std::size_t records,
                std::optional<std::chrono::seconds> retryAfter = std::nullopt);
  void NextPollAt(std::chrono::system_clock::time_point at);

  // A package's install ended (see install_result for the texts of `result`). Kept across restarts:
  // with `recorded`, the packages it names and at most kOtherPackagesKept others, the newest by
  // their time, this one always among them.
  void InstallDone(const std::string& name, const std::string& version, std::chrono::system_clock::time_point at,
                   std::string_view result, const IsRecordedPackage& recorded = {});

  // A download's progress; `total` 0 when its size is unknown. The first call for a name is
  // written at once, later ones at most once a second: a change within the second is written by
  // the next call of any setter after it.
  void DownloadProgress(const std::string& name, std::uint64_t bytes, std::uint64_t total,
                        std::uint64_t bytesPerSecond);
  // The download of `name` ended (done or failed): it is no longer shown.
  void DownloadDone(const std::string& name);

  // The metrics collector's state in a few words ("start launched", "running"). The same text
  // again changes nothing: "since" tells how long the state has held.
  void CollectorState(const std::string& text);

  // The state as the file holds it (also before Open): for tests and the write itself.
  utils::Json Snapshot() const;

 private:
  struct Download {
    std::string name;
    std::uint64_t bytes = 0, total = 0, bytesPerSecond = 0;
    std::chrono::system_clock::time_point started, updated;
  };

  // After every change, with the mutex held: written at once when `urgent`, otherwise once a
  // second has passed since the last write (a later change then writes this one too).
  void changed(bool urgent);
  void write();
  void keepNewestOthers(const IsRecordedPackage& recorded, const std::string& newest);
  utils::Json snapshotLocked() const;

  StatusClocks clocks_;
  mutable std::mutex mutex_;   // guards everything below, and each write of the file
  base::UniqueFd lock_;        // the agent's own lock; invalid until Open succeeded
  base::UniqueFd statusLock_;  // the lock that monitoring tools test; invalid while another holds it
  std::string file_;           // the state file, once open
  bool lastWriteFailed_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastWrite_;  // none before the first write
  utils::Json static_ = utils::Json::object();  // version, pid, serverAddress, udpAllow, signingKeys, started
  utils::Json poll_, nextPoll_, collector_;     // null until known
  utils::Json packages_ = utils::Json::object();
  std::optional<Download> download_;
};

// The process's board, opened by start-up. Tests and commands that never open it may call its
// setters: nothing is written.
StatusBoard& Status();
// Puts a new, unopened board in its place (the old one's lock is let go). For tests, while no agent
// task runs.
void ResetStatusForTest();

// What `morva status` reads: whether an agent holds the lock, and the state file's content.
struct StatusReading {
  bool running = false;
  std::optional<utils::JsonMap> state;  // none when there is no file or it holds no JSON object
  std::string problem;                  // why `state` is none, in a few words
};
StatusReading ReadStatus(const std::string& programPath);

// A time in the state file's form, RFC 3339 in UTC ("2024-05-01T12:00:00Z"), and back; none for
// any other text.
std::string StatusTime(std::chrono::system_clock::time_point at);
std::optional<std::chrono::system_clock::time_point> ParseStatusTime(std::string_view text);

}  // namespace morva::file_do
