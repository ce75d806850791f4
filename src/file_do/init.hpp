#pragma once
// The agent's configuration: the record of "conf/app.conf", the values of "conf/init.json" and
// "conf/telegraf.json", read once at start by InitConfig() into an immutable settings value, and
// the few values that change while the agent runs, each behind its own lock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/duration.hpp"
#include "base/liveValue.hpp"
#include "utils/json.hpp"
#include "utils/pacing.hpp"

namespace morva::file_do {

// The settings of "conf/app.conf", in the order in which the "config" command shows them.
struct Config {
  std::string Appname;            // appname
  std::string Httpaddr;           // httpaddr
  std::string Port;               // httpport
  long long UdpPort = 0;          // updPort
  std::string ProgramPath;        // program_path
  std::string Runmode;            // runmode
  std::string Autorender;         // autorender
  std::string Copyrequestbody;    // copyrequestbody
  std::string CheckUpdateCron;    // CheckUpdateCron
  std::string Version;            // version
  std::string LogConsole;         // log_console
  std::string LogLevel;           // log_level
  std::string LogFile;            // log_file
  std::string UdpAllow;           // udpAllow: who may send UDP updates (not shown by "config")
  long long HttpMaxConn = 0;      // httpmaxconn: web connections served at once, 0 for the default (not shown)
  std::string LogMaxSize;         // log_max_size: the bound on the log files together, as written (not shown)
  std::string DownloadRate;       // downloadRate: the downloads' rate cap, as written (not shown)
  std::string PollJitter;         // pollJitter: the spread of the poll loop's pauses, as written (not shown)
  std::string SecureViaProxy;     // secureViaProxy: "true" sends https requests through the proxy too (not shown)
  std::string ServerAllow;        // serverAllow: servers the page or a datagram may move the agent to (not shown)
  std::string RequireSignatures;  // requireSignatures: a missing keys file refuses every package (not shown)
  std::string SignatureForm;      // signatureForm: "v2" takes record signatures only (not shown)
  std::string DownloadMaxSize;    // downloadMaxSize: the largest download, as written (not shown)
  std::string DownloadReserve;    // downloadReserve: the free space a download must leave, as written (not shown)
  std::string UpgradeWindow;      // upgradeWindow: how long the guard of the agent's own upgrade waits (not shown)
};

// The bound that a "log_max_size" text names: a number of bytes, with an optional k, M or G
// (1024-based, either case); empty gives the default; 0 means no bound. None for any other text.
std::optional<std::uint64_t> LogMaxSizeOf(std::string_view text);

// The cap that a "downloadRate" text names, in bytes per second: a number with an optional k, M or
// G as for log_max_size; empty or 0 mean no cap (0). None for any other text.
std::optional<std::uint64_t> DownloadRateOf(std::string_view text);

// The percentage that a "pollJitter" text names: a whole number from 0 to 50; empty means 0. None
// for any other text.
std::optional<int> PollJitterOf(std::string_view text);

// Whether a "secureViaProxy" text turns the proxy on for the secure variant of the JSON calls:
// exactly "true"; anything else leaves them direct.
bool SecureViaProxyOf(std::string_view text);

// Whether a "requireSignatures" text asks for signatures also while the keys file is missing: empty
// and "false" do not; "true" does, and so does any other text (start-up reports it), since a site
// that wrote the key at all meant to tighten, not to loosen.
bool RequireSignaturesOf(std::string_view text);

// Which statements a "signatureForm" text lets sign a record: empty and "v1" take either form, the
// one statement of the whole record ("recordsig") and the older one of each file; "v2" the record
// statement only, and so does any other text (start-up reports it).
enum class SignatureForms { Either, RecordOnly };
SignatureForms SignatureFormsOf(std::string_view text);

// The cap that a "downloadMaxSize" text names in bytes, as for log_max_size; empty or 0 mean no cap
// (0). None for any other text.
std::optional<std::uint64_t> DownloadMaxSizeOf(std::string_view text);

// The free space a download must leave in its file system: `bytes`, or `percent` of the file
// system's size, whichever is more.
struct DiskReserve {
  std::uint64_t bytes = 0;
  unsigned percent = 0;
  bool operator==(const DiskReserve&) const = default;
};
// Without "downloadReserve": the larger of 256 MiB and 5 % of the file system.
inline constexpr DiskReserve kDefaultDownloadReserve{std::uint64_t{256} << 20, 5};

// The reserve that a "downloadReserve" text names: a number of bytes as for log_max_size (0: none);
// empty gives kDefaultDownloadReserve. None for any other text.
std::optional<DiskReserve> DownloadReserveOf(std::string_view text);

// The window that an "upgradeWindow" text names: whole seconds, or whole minutes with an "m";
// empty gives kDefaultUpgradeWindow. None for any other text.
inline constexpr std::chrono::seconds kDefaultUpgradeWindow{600};
std::optional<std::chrono::seconds> UpgradeWindowOf(std::string_view text);

// "{" the thirteen values separated by single blanks "}".
std::string ConfigLine(const Config& config);

// A configuration file that lacks a required key, or holds it with the wrong JSON type. It ends
// start-up through the top-level failure handler.
class StartupFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The values that change while the agent runs, as the settings files gave them at start.
struct LiveAtStart {
  std::string ServerAddress;  // "ServerAddress" of init.json
  std::string PathInfluxDB;   // "PathInfluxDB" of telegraf.json
  std::string Hostname;       // "hostname" of telegraf.json: the identifier remembered from before
  std::string InterName;      // "InterName" of init.json: the card remembered from before
  std::string Frawork;        // "Frawork" of init.json
  utils::JsonMap InitJson;    // "conf/init.json" as it was read
};

// The agent's settings as InitConfig read them at start. Built once and then only read.
struct AgentSettings {
  Config Con;
  std::string InstallPath;  // the working directory without its last path element

  std::string Browser, WebContext, APIContext, DownloadPath, GetInfluxDbAddress, GetSoftWare, UrlActivate, UrlHelp,
      UniqueCodeType;
  double SleepTime = 0;  // nanoseconds; the loops pause through SleepPause
  std::string ReportInterval, ClientUsedType;

  LiveAtStart atStart;
};

// The values that change while the agent runs. Each is read and replaced whole under its own lock.
struct LiveValues {
  explicit LiveValues(const LiveAtStart& start)
      : ServerAddress(start.ServerAddress),
        PathInfluxDB(start.PathInfluxDB),
        Hostname(start.Hostname),
        InterName(start.InterName),
        Frawork(start.Frawork),
        InitJson(start.InitJson) {}

  base::LiveValue<std::string> ServerAddress;  // moved by the watcher, the web page and UDP updates
  base::LiveValue<std::string> PathInfluxDB;   // moved by the data gateway loop
  base::LiveValue<std::string> Hostname;       // the identifier once it is settled
  base::LiveValue<std::string> InterName;      // the card the identifier was taken from
  base::LiveValue<std::string> Frawork;        // the platform, settled at start
  base::LiveValue<utils::JsonMap> InitJson;    // the start-up copy of init.json
};

// The settings of this process, and its live values. Both are installed together by
// InstallSettings on the main task before any other task starts; afterwards the settings are only
// read and the live values change through their own locks.
const AgentSettings& Settings();
LiveValues& Live();

// The pause of the agent's loops: `times` SleepTime, the fraction of the product dropped. Below 0
// it is no pause, past the range the longest one; the loop runner raises it to its floor.
inline std::chrono::nanoseconds SleepPause(double times = 1) {
  return base::NanosecondsFrom(Settings().SleepTime * times);
}

// SleepPause(times) with what it stands for in a log entry: "SleepTime 20 s", "10 × SleepTime = 200 s".
utils::BasePause SleepBase(int times = 1);

// Makes `settings` the process's settings and its live values fresh ones from settings.atStart.
// The main task calls it once at start; tests call it to begin from a value of their own. Not for
// use while other tasks read the settings.
void InstallSettings(AgentSettings settings);

// Reads an INI file's default section (keys before any section, or under [DEFAULT]) into a Config.
// On failure: an empty record and the failure's text, which has also been logged.
std::pair<Config, std::optional<std::string>> ReadConfig(const std::string& path);

// The keys of "conf/init.json" without which the agent does not start, and the JSON type of each.
struct RequiredInitKey {
  std::string_view key;
  bool isNumber;  // a JSON number; otherwise a JSON string
};
inline constexpr RequiredInitKey kRequiredInitKeys[] = {
    {"Frawork", false},     {"InterName", false},  {"Browser", false},      {"ServerAddress", false},
    {"WebContext", false},  {"APIContext", false}, {"DownloadPath", false}, {"GetInfluxDbAddress", false},
    {"GetSoftWare", false}, {"SleepTime", true},
};

// Reads all three files, printing its lines to standard output, and returns the settings; nothing
// is installed. Throws StartupFault for a required key that is missing or of the wrong type.
AgentSettings InitConfig();

// One Warn entry when the installed SleepTime is below 0, nothing otherwise. Such a value is
// taken at start (refusing it would stop every start under a service manager that restarts the
// agent): the loops pause their shortest pause. Called once the log is set up.
void WarnOfSleepTimeBelowZero();

// One Warn entry for each optional app.conf key whose value the agent cannot use, saying what it
// does instead ("downloadRate", "downloadMaxSize": no cap; "downloadReserve": the default;
// "pollJitter": exact pauses; "secureViaProxy" other than true or false: direct;
// "requireSignatures" other than true or false: true; "signatureForm" other than v1 or v2: v2).
// Called once the log is set up.
void WarnOfUnusableOptionalKeys();

// The window in which the agent's own upgrade must prove itself: the installed "upgradeWindow" (its
// default when unusable), and never less than twice SleepTime.
std::chrono::seconds UpgradeWindow();

// The spread of the loops' pauses, in percent, that the installed "pollJitter" names: 0 when it is
// absent or unusable (start-up reports the latter).
int PollJitterPercent();

// The value text of an optional JSON member: empty when absent or null.
std::string toString(const utils::Json* value);

// The working directory without its last path element ("/opt/morva" gives "/opt", "/" gives "").
std::string InstallPathOf(const std::string& workingDirectory);

}  // namespace morva::file_do
