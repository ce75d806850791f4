#pragma once
// The rollback store of the agent's own upgrade: ProgramPath + "run/rollback/", a directory of
// root's alone (0700), outside the download directory. It holds the package of the version that
// ran before the upgrade and the new one (at most those two), the guard that judges the upgrade
// (a copy of the old package's upgrade-guard), and small files of KEY=VALUE lines, each written
// whole and renamed into place by its one writer:
//
//   plan         the old agent, before its install script runs: from, to, digest, started, …
//   guard.state  the guard: outcome (pending, committed, rolling-back, rolled-back, …), reason, …
//   facts        the new agent while the guard watches it: what it has done that the guard asks for
//   restored     the agent that the rollback brought back, once it has dealt with the rollback
//   failed, refused   versions and digests not to try again (a failed upgrade, no room for one)
//
// Thread safety: UpgradeWatch() may be called from any thread; everything else belongs to the
// main task (the package procedure and start-up).
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace morva::file_do {

inline constexpr std::string_view kRollbackStoreDir = "run/rollback";

// The files of the store.
namespace store_file {
inline constexpr std::string_view kPlan = "plan";
inline constexpr std::string_view kGuardState = "guard.state";
inline constexpr std::string_view kFacts = "facts";
inline constexpr std::string_view kRestored = "restored";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kRefused = "refused";
inline constexpr std::string_view kEntry = "entry.json";        // the agent's programs.json entry before
inline constexpr std::string_view kScriptExit = "script-exit";  // the old agent outlived its script
inline constexpr std::string_view kGuard = "guard";             // the old package's upgrade-guard
inline constexpr std::string_view kPreviousStem = "previous";   // previous.deb or previous.rpm
inline constexpr std::string_view kCurrentStem = "current";     // the new package, kept for next time
inline constexpr std::string_view kCurrentVersion = "current.version";
}  // namespace store_file

using KeyValues = std::map<std::string, std::string>;

// The KEY=VALUE lines of a store file, the last value of a key counting; empty when it is missing.
KeyValues ReadKeyValues(const std::string& path);
// Writes them (mode 0600), whole, renamed into place.
std::expected<void, std::string> WriteKeyValues(const std::string& path, const KeyValues& values);

// Whether a text may go into a store file and a unit as it is: 1 to 256 of [A-Za-z0-9._+~:-].
// Versions and digests that are not are never guarded.
bool IsPlainStoreValue(std::string_view text);

// The store's absolute path for the installed settings.
std::string RollbackStorePath();
// Creates the store (0700) when missing; an existing one must be a directory of root's, not a link,
// and is made 0700. The path, or why it cannot be used.
std::expected<std::string, std::string> ReadyRollbackStore(const std::string& path);

// The versions and digests that are not tried again: a failed upgrade for good (until a new digest
// or a higher version), one refused for room until the free space it needed is there (the bytes
// remembered with it).
bool IsRememberedFailure(const std::string& store, const std::string& version, const std::string& digest);
void RememberFailure(const std::string& store, const std::string& version, const std::string& digest);
std::optional<std::uint64_t> RefusedForRoomNeeding(const std::string& store, const std::string& version,
                                                   const std::string& digest);
void RememberRefusal(const std::string& store, const std::string& version, const std::string& digest,
                     std::uint64_t needed);

// What the new agent tells the guard while it watches the upgrade to this agent's version: written
// to the store's "facts" at each change. Until Begin, nothing is watched and the notes do nothing.
class UpgradeFacts {
 public:
  // Watches when the store's plan is an upgrade to `version` that the guard has not decided yet.
  void Begin(const std::string& store, const std::string& version, long pid);
  bool Watched() const;

  void NoteStartupReportAnswered();
  // A poll pass ran: `answered` when the server answered it, `handled` when at least one record of
  // the answer went through the package procedure.
  void NotePoll(bool answered, bool handled);
  // The agent asks for its own restart (systemctl restart morva): the guard does not count it.
  void NoteRestartAsked();

 private:
  void set(const std::string& key, const std::string& value);

  mutable std::mutex mutex_;
  std::string file_;  // empty: not watched
  KeyValues facts_;
};

// The process's facts.
UpgradeFacts& UpgradeWatch();
void ResetUpgradeWatchForTest();

// The upgrade's state for `morva status`: none when the store holds no plan. One line such as
// "3.1.0 to 3.1.1 since 2027-01-04T10:00:00Z: pending, 1 attempt" or "rolled back from 3.1.1:
// its main process changed 3 times".
std::optional<std::string> UpgradeStateLine(const std::string& store);

}  // namespace morva::file_do
