#pragma once
// The reports that the management server has not taken yet, kept on disk until they are delivered:
// one file a report in ProgramPath + "run/outbox/" (a directory of root's alone, 0700), named after
// its sequence number only ("42.json", mode 0600), written atomically and synced, so that a report
// survives a restart, a kill -9 and a power cut. The store is bounded (kOutboxMaxReports reports,
// kOutboxMaxBytes bytes): beyond that the oldest report is dropped with one Warn entry. How many
// reports were dropped so, and how many start-up reports a newer one superseded, is counted in
// ProgramPath + "run/outbox.json", which survives restarts too.
//
// Main task only: the package procedure, the start-up report and the poll loop use the process's
// store one after another. `morva status` reads the directory from another process
// (ReadOutboxSummary), which the atomic writes keep safe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json.hpp"

namespace morva::file_do {

// Below the program directory (ProgramPath).
inline constexpr std::string_view kOutboxDir = "run/outbox";
inline constexpr std::string_view kOutboxCountsFile = "run/outbox.json";

// The bounds of the store: whichever is reached first.
inline constexpr std::size_t kOutboxMaxReports = 1000;
inline constexpr std::uint64_t kOutboxMaxBytes = std::uint64_t{1} << 20;

// The bounds of one store; tests give smaller ones.
struct OutboxBounds {
  std::size_t reports = kOutboxMaxReports;
  std::uint64_t bytes = kOutboxMaxBytes;
};

// What a kept report is, which also tells where it goes: the install report or the client report
// sent at start.
enum class ReportKind { Install, Startup };

// "install report" or "start-up report", for log entries.
std::string_view ReportKindText(ReportKind kind);

struct KeptReport {
  std::uint64_t sequence = 0;
  std::chrono::system_clock::time_point made;
  ReportKind kind = ReportKind::Install;
  utils::JsonMap body;  // the report as it was made, byte for byte once written
};

struct OutboxCounts {
  std::uint64_t dropped = 0;     // dropped for the bound, or unreadable
  std::uint64_t superseded = 0;  // start-up reports that a newer one made needless
};

class ReportOutbox {
 public:
  explicit ReportOutbox(OutboxBounds bounds = {}) : bounds_(bounds) {}
  ReportOutbox(const ReportOutbox&) = delete;
  ReportOutbox& operator=(const ReportOutbox&) = delete;

  // Makes programPath + "run/outbox" the store (created 0700; an existing one must be a directory of
  // the agent's user, and is made 0700) and takes up what an earlier run kept there: a file that is
  // not a regular file of the agent's user with one link, or not a kept report, is removed and
  // counted as dropped, with one Warn entry. The failure's text (one Error entry) when the directory
  // cannot be used: reports are then sent as before and not kept. Once open, a further call does
  // nothing.
  std::expected<void, std::string> Open(const std::string& programPath);

  // Whether Open was asked for at all: a store that never was (tests, the commands) keeps nothing
  // and says nothing about it; one that could not be opened says why it keeps nothing.
  bool Opened() const { return opened_; }
  bool Usable() const { return problem_.empty() && opened_; }
  const std::string& Problem() const { return problem_; }

  std::size_t Depth() const { return index_.size(); }
  bool Empty() const { return index_.empty(); }
  // Whether it holds a report of another kind than `kind`.
  bool HoldsOtherThan(ReportKind kind) const;

  // Keeps a report made at `made` under the next sequence number, then drops the oldest reports
  // while the store is beyond its bounds (one Warn entry each, naming the bounds). Its sequence number, or the
  // failure's text (nothing kept, nothing counted: the caller may still send it): the store is not
  // usable, the report alone is beyond the bound, or the write failed.
  std::expected<std::uint64_t, std::string> Keep(ReportKind kind, const utils::JsonMap& body,
                                                 std::chrono::system_clock::time_point made);

  // The oldest report that can be read; one that cannot is removed and counted as dropped, with
  // one Warn entry, and the next is looked at. None when nothing is kept.
  std::optional<KeptReport> Oldest();

  // Removes a report once it is delivered. A removal that a power cut undoes gives the server the
  // report once more.
  void Remove(std::uint64_t sequence);

  // Removes the start-up reports kept before `sequence`, counted as superseded (one Info entry
  // each); how many.
  std::size_t SupersedeStartupReports(std::uint64_t before);

  // Counts a report that could neither be delivered nor kept as dropped.
  void CountLost();

  OutboxCounts Counts() const { return counts_; }
  // Where the report of this sequence number is kept (for log entries).
  std::string FileOf(std::uint64_t sequence) const;

 private:
  struct Entry {
    ReportKind kind;
    std::uint64_t bytes;
  };

  void takeUpEarlierReports();
  void readCounts();
  void writeCounts();
  // Counts them first, so that a report never goes without a trace, then removes their files.
  void dropForBounds();
  void discard(std::uint64_t sequence);

  OutboxBounds bounds_;
  bool opened_ = false;
  std::string problem_;
  std::string dir_;                       // programPath + "run/outbox/"
  std::string countsFile_;                // programPath + "run/outbox.json"
  std::map<std::uint64_t, Entry> index_;  // oldest first
  std::uint64_t bytes_ = 0;
  std::uint64_t next_ = 1;
  OutboxCounts counts_;
};

// The process's store, opened by start-up. Before that (tests, the commands) it keeps nothing.
ReportOutbox& Outbox();
// Puts a new, unopened store with these bounds in its place. For tests, while no agent task runs.
void ResetOutboxForTest(OutboxBounds bounds = {});

// What `morva status` shows of the store, read without changing anything (also by another user
// than the agent's, who may see less).
struct OutboxSummary {
  std::size_t depth = 0;
  std::optional<std::chrono::system_clock::time_point> oldest;  // when the oldest was made
  OutboxCounts counts;
  std::string problem;  // why the store could not be read, in a few words
};
OutboxSummary ReadOutboxSummary(const std::string& programPath);

}  // namespace morva::file_do
