#include "main/statusCommand.hpp"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <vector>

#include "base/utf8.hpp"
#include "file_do/downloadProgress.hpp"
#include "file_do/file.hpp"
#include "file_do/upgradeStore.hpp"

namespace morva::app {
namespace {

using Json = utils::Json;
using std::chrono::system_clock;

constexpr std::size_t kLabelWidth = 14;
// The package table's columns stay within 80 columns; a longer name or version pushes its row.
constexpr std::size_t kNameWidth = 20, kVersionWidth = 12, kTimeWidth = 19;

// Texts from the files are escaped: a package name from the server must not steer the terminal.
std::string shown(std::string_view text) { return base::EscapeForLog(text); }

const Json* member(const Json* object, const char* key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto found = object->find(key);
  return found == object->end() || found->is_null() ? nullptr : &*found;
}

std::string textOf(const Json* value) {
  if (value == nullptr) return {};
  return value->is_string() ? shown(value->get_ref<const std::string&>()) : shown(utils::ValueText(*value));
}

std::optional<std::uint64_t> countOf(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    auto n = value->get<long long>();
    return n < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
  }
  double d = value->get<double>();
  return d < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(d));
}

std::string localTime(system_clock::time_point at) {
  std::time_t seconds = system_clock::to_time_t(at);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local));
}

// A time of the state file in local time; a text of another form as it stands.
std::string timeOf(const Json* value) {
  std::string text = textOf(value);
  auto at = file_do::ParseStatusTime(text);
  return at ? localTime(*at) : text;
}

// "42 s", "3 min", "5 h": how far apart two times are, roughly.
std::string spanText(std::chrono::seconds span) {
  auto s = span.count();
  if (s < 120) return std::to_string(s) + " s";
  if (s < 120 * 60) return std::to_string(s / 60) + " min";
  return std::to_string(s / 3600) + " h";
}

// The entries separated by commas; "-" when the state file has no such list.
std::string joined(const Json* list, const std::string& whenEmpty) {
  if (list == nullptr || !list->is_array()) return "-";
  if (list->empty()) return whenEmpty;
  std::string text;
  for (const auto& entry : *list) text += (text.empty() ? "" : ", ") + textOf(&entry);
  return text;
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

class StatusLines {
 public:
  void add(std::string_view label, const std::string& value) {
    text_ += padded(std::string(label), kLabelWidth) + value + "\n";
  }
  void raw(const std::string& line) { text_ += line + "\n"; }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

std::string agentText(const StatusFacts& facts, const Json* state) {
  std::string pid = textOf(member(state, "pid"));
  std::string started = timeOf(member(state, "started"));
  if (facts.reading.running) {
    if (pid.empty()) return "running";
    return "running (pid " + pid + (started.empty() ? "" : ", started " + started) + ")";
  }
  if (pid.empty()) return "not running";
  return "not running (last run: pid " + pid + (started.empty() ? "" : ", started " + started) + ")";
}

std::string versionText(const StatusFacts& facts, const Json* state) {
  std::string running = textOf(member(state, "version"));
  if (!facts.reading.running || running.empty() || running == facts.binaryVersion) return facts.binaryVersion;
  return facts.binaryVersion + " (the running agent: " + running + ")";
}

std::string serverText(const StatusFacts& facts, const Json* state) {
  std::string address = facts.reading.running ? textOf(member(state, "serverAddress")) : std::string();
  if (address.empty()) address = shown(facts.configuredServerAddress);
  return address.empty() ? "-" : address;
}

std::string pollText(const Json* state) {
  const Json* poll = member(state, "poll");
  if (poll == nullptr) return "none yet";
  std::string outcome = textOf(member(poll, "outcome"));
  std::string what = outcome;
  if (outcome == "records") {
    auto n = countOf(member(poll, "records")).value_or(0);
    what = std::to_string(n) + (n == 1 ? " record" : " records");
  } else if (outcome == "empty") {
    what = "empty list";
  } else if (outcome == "not-modified") {
    auto n = countOf(member(poll, "records")).value_or(0);
    what = "not modified, " + std::to_string(n) + (n == 1 ? " record" : " records") + " remembered";
  } else if (outcome == "no-answer") {
    what = "no answer";
  } else if (outcome == "retry-after") {
    auto wait = countOf(member(poll, "retryAfter"));
    what =
        "server busy" + (wait ? ", asked to wait " + std::to_string(*wait) + " s" : std::string()) + " (Retry-After)";
  }
  return timeOf(member(poll, "time")) + ": " + what;
}

std::string nextPollText(const StatusFacts& facts, const Json* state) {
  const Json* next = member(state, "nextPoll");
  if (!facts.reading.running || next == nullptr) return "-";
  auto at = file_do::ParseStatusTime(textOf(next));
  if (!at) return textOf(next);
  auto span = std::chrono::duration_cast<std::chrono::seconds>(*at - facts.now);
  return localTime(*at) + (span.count() >= 0 ? " (in " + spanText(span) + ")" : " (" + spanText(-span) + " ago)");
}

std::string downloadText(const StatusFacts& facts, const Json* state) {
  const Json* download = member(state, "download");
  if (download == nullptr) return "none";
  std::string share = file_do::DownloadShareText(countOf(member(download, "bytes")).value_or(0),
                                                 countOf(member(download, "total")).value_or(0));
  std::string tail = facts.reading.running ? file_do::RateText(countOf(member(download, "bytesPerSecond")).value_or(0))
                                           : std::string("interrupted");
  return textOf(member(download, "name")) + ": " + share + ", " + tail;
}

std::string collectorText(const Json* state) {
  const Json* collector = member(state, "collector");
  if (collector == nullptr) return "unknown";
  std::string since = timeOf(member(collector, "since"));
  return textOf(member(collector, "state")) + (since.empty() ? "" : " (since " + since + ")");
}

// "2 reports, the oldest 2 h old; 0 dropped, 1 superseded": what waits for the server.
std::string outboxText(const StatusFacts& facts) {
  const file_do::OutboxSummary& outbox = facts.outbox;
  std::string text;
  if (!outbox.problem.empty()) {
    text = shown(outbox.problem);
  } else if (outbox.depth == 0) {
    text = "empty";
  } else {
    text = std::to_string(outbox.depth) + (outbox.depth == 1 ? " report" : " reports");
    if (outbox.oldest) {
      auto age = std::chrono::duration_cast<std::chrono::seconds>(facts.now - *outbox.oldest);
      text += std::string(outbox.depth == 1 ? ", " : ", the oldest ") + spanText(std::max(age, age.zero())) + " old";
    }
  }
  return text + "; " + std::to_string(outbox.counts.dropped) + " dropped, " + std::to_string(outbox.counts.superseded) +
         " superseded";
}

std::string stateFileText(const StatusFacts& facts, const Json* state) {
  if (!facts.reading.state) return shown(facts.reading.problem);
  return std::string(file_do::kStatusFile) + ", written " + timeOf(member(state, "updated"));
}

// One row of the package table: the version recorded in conf/programs.json and the last install
// that this agent saw (a failed first install is in the state file only).
struct PackageRow {
  std::string recorded = "-", installed = "-", result = "-";
};

std::map<std::string, PackageRow> packageRows(const StatusFacts& facts, const Json* state) {
  std::map<std::string, PackageRow> rows;
  if (facts.programs) {
    for (const auto& [name, record] : *facts.programs) {
      auto version = utils::TextMember(record, "version");
      rows[shown(name)].recorded = version ? shown(*version) : "-";
    }
  }
  const Json* installs = member(state, "packages");
  if (installs == nullptr || !installs->is_object()) return rows;
  for (const auto& [name, install] : installs->items()) {
    PackageRow& row = rows[shown(name)];
    row.installed = timeOf(member(&install, "time"));
    row.result = textOf(member(&install, "result"));
    std::string version = textOf(member(&install, "version"));
    if (!version.empty() && version != row.recorded) row.result += " (" + version + ")";
  }
  return rows;
}

void addPackages(StatusLines& lines, const StatusFacts& facts, const Json* state) {
  if (!facts.programs) {
    lines.add("packages", "conf/programs.json: " + shown(facts.programsProblem));
  } else {
    std::size_t n = facts.programs->size();
    lines.add("packages", std::to_string(n) + (n == 1 ? " package" : " packages") + " in conf/programs.json");
  }
  auto rows = packageRows(facts, state);
  if (rows.empty()) return;
  auto row = [](const std::string& name, const std::string& version, const std::string& time,
                const std::string& result) {
    return "  " + padded(name, kNameWidth) + "  " + padded(version, kVersionWidth) + "  " + padded(time, kTimeWidth) +
           "  " + result;
  };
  lines.raw(row("NAME", "VERSION", "LAST INSTALL", "RESULT"));
  for (const auto& [name, r] : rows) lines.raw(row(name, r.recorded, r.installed, r.result));
}

}  // namespace

std::string EnterProgramDirectoryOfBinary() {
  std::error_code ec;
  if (std::filesystem::exists("conf/app.conf", ec)) return {};
  auto binary = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto dir = binary.parent_path();
  if (!std::filesystem::exists(dir / "conf/app.conf", ec) || ::chdir(dir.c_str()) != 0) return {};
  return dir.string();
}

StatusFacts GatherStatusFacts(const std::string& programPath, std::string binaryVersion,
                              std::string programDirectoryNote, std::string configuredServerAddress) {
  StatusFacts facts{.binaryVersion = std::move(binaryVersion),
                    .programDirectoryNote = std::move(programDirectoryNote),
                    .configuredServerAddress = std::move(configuredServerAddress),
                    .reading = file_do::ReadStatus(programPath),
                    .programs = std::nullopt,
                    .programsProblem = {},
                    .upgrade = file_do::UpgradeStateLine(programPath + std::string(file_do::kRollbackStoreDir)),
                    .outbox = file_do::ReadOutboxSummary(programPath),
                    .now = system_clock::now()};
  auto programs = file_do::GetJson(programPath + "conf/programs.json");
  if (!programs) {
    facts.programsProblem = programs.error();
  } else if (!(facts.programs = utils::ParseJsonObject(*programs))) {
    facts.programsProblem = utils::NotAnObjectReason(*programs);
  }
  return facts;
}

std::string StatusText(const StatusFacts& facts) {
  const Json stateValue = facts.reading.state ? Json(*facts.reading.state) : Json();
  const Json* state = facts.reading.state ? &stateValue : nullptr;
  StatusLines lines;
  lines.add("agent", agentText(facts, state));
  lines.add("version", versionText(facts, state));
  if (!facts.programDirectoryNote.empty())
    lines.add("program dir", shown(facts.programDirectoryNote) + " (the binary's; no conf/ in the working directory)");
  lines.add("server", serverText(facts, state));
  lines.add("last poll", pollText(state));
  lines.add("next poll", nextPollText(facts, state));
  lines.add("download", downloadText(facts, state));
  lines.add("collector", collectorText(state));
  lines.add("UDP allow", joined(member(state, "udpAllow"), "every sender but the terminal itself"));
  lines.add("signing keys", joined(member(state, "signingKeys"), "none"));
  if (facts.upgrade) lines.add("self-upgrade", *facts.upgrade);
  lines.add("outbox", outboxText(facts));
  lines.add("state file", stateFileText(facts, state));
  addPackages(lines, facts, state);
  return lines.take();
}

int StatusExitStatus(const StatusFacts& facts) {
  if (!facts.settingsReadable) return kStatusUnknown;
  if (facts.reading.running) return kStatusRunning;
  return facts.reading.state ? kStatusNotRunning : kStatusUnknown;
}

}  // namespace morva::app
