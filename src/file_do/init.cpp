#include "file_do/init.hpp"

#include <ini.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>

#include "base/console.hpp"
#include "base/wholeNumber.hpp"
#include "file_do/file.hpp"
#include "log/log.hpp"
#include "utils/runEvery.hpp"
#include "utils/stringUtil.hpp"

namespace morva::file_do {
namespace {

// Strips one pair of matching outer quotes: 'a' in single quotes gives a, while a value with
// different quotes at its ends stays as it is. The size check keeps a lone quote character from
// counting as both ends.
std::string unquote(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

using FieldSetter = std::function<void(Config&, const std::string&)>;

const std::map<std::string, FieldSetter>& fieldSetters() {
  static const std::map<std::string, FieldSetter> setters = {
      {"appname", [](Config& c, const std::string& v) { c.Appname = v; }},
      {"httpaddr", [](Config& c, const std::string& v) { c.Httpaddr = v; }},
      {"httpport", [](Config& c, const std::string& v) { c.Port = v; }},
      // A value that is no integer literal leaves the port at 0, without a failure.
      {"updPort", [](Config& c, const std::string& v) { c.UdpPort = utils::ParseIntegerLiteral(v).value_or(0); }},
      {"program_path", [](Config& c, const std::string& v) { c.ProgramPath = v; }},
      {"runmode", [](Config& c, const std::string& v) { c.Runmode = v; }},
      {"autorender", [](Config& c, const std::string& v) { c.Autorender = v; }},
      {"copyrequestbody", [](Config& c, const std::string& v) { c.Copyrequestbody = v; }},
      {"CheckUpdateCron", [](Config& c, const std::string& v) { c.CheckUpdateCron = v; }},
      {"version", [](Config& c, const std::string& v) { c.Version = v; }},
      {"log_console", [](Config& c, const std::string& v) { c.LogConsole = v; }},
      {"log_level", [](Config& c, const std::string& v) { c.LogLevel = v; }},
      {"log_file", [](Config& c, const std::string& v) { c.LogFile = v; }},
      {"udpAllow", [](Config& c, const std::string& v) { c.UdpAllow = v; }},
      {"httpmaxconn",
       [](Config& c, const std::string& v) { c.HttpMaxConn = utils::ParseIntegerLiteral(v).value_or(0); }},
      {"log_max_size", [](Config& c, const std::string& v) { c.LogMaxSize = v; }},
      {"downloadRate", [](Config& c, const std::string& v) { c.DownloadRate = v; }},
      {"pollJitter", [](Config& c, const std::string& v) { c.PollJitter = v; }},
      {"secureViaProxy", [](Config& c, const std::string& v) { c.SecureViaProxy = v; }},
      {"serverAllow", [](Config& c, const std::string& v) { c.ServerAllow = v; }},
      {"requireSignatures", [](Config& c, const std::string& v) { c.RequireSignatures = v; }},
      {"signatureForm", [](Config& c, const std::string& v) { c.SignatureForm = v; }},
      {"downloadMaxSize", [](Config& c, const std::string& v) { c.DownloadMaxSize = v; }},
      {"downloadReserve", [](Config& c, const std::string& v) { c.DownloadReserve = v; }},
      {"upgradeWindow", [](Config& c, const std::string& v) { c.UpgradeWindow = v; }},
  };
  return setters;
}

// The ini_parse callback, with the Config being filled as `user`. It returns 1 (success to the
// parser) even for a foreign section or an unknown key, so only malformed lines make ini_parse
// report a failure. A repeated key overwrites the earlier value.
int onIniValue(void* user, const char* section, const char* name, const char* value) {
  std::string_view heading(section);
  if (!heading.empty() && heading != "DEFAULT") return 1;
  auto setter = fieldSetters().find(name);
  if (setter != fieldSetters().end()) setter->second(*static_cast<Config*>(user), unquote(value));
  return 1;
}

std::string workingDirectory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// A read failure becomes an empty map and its text is dropped, so an unreadable file shows up as a
// StartupFault about the first required key looked up.
utils::JsonMap readJsonObject(const std::string& path) {
  auto bytes = GetJson(path);
  return bytes ? utils::GetParams(*bytes) : utils::JsonMap{};
}

std::string requiredText(const utils::JsonMap& map, const std::string& key, const std::string& file) {
  auto text = utils::TextMember(map, key);
  if (!text) throw StartupFault(file + ": the key \"" + key + "\" is missing or does not hold a JSON string");
  return std::move(*text);
}

double requiredNumber(const utils::JsonMap& map, const std::string& key, const std::string& file) {
  auto number = utils::NumberMember(map, key);
  if (!number) throw StartupFault(file + ": the key \"" + key + "\" is missing or does not hold a JSON number");
  return *number;
}

// Unlike requiredText, this accepts any JSON type and turns it into text.
std::string optionalText(const utils::JsonMap& map, const std::string& key) {
  auto found = map.find(key);
  return toString(found == map.end() ? nullptr : &found->second);
}

// Needs atStart.InitJson filled beforehand, since the values are taken from it. The required keys
// and their types must stay in step with kRequiredInitKeys, by which StartupBreakingUpdate refuses
// updates that this function would reject at the next start.
void takeInitValues(AgentSettings& s, const std::string& file) {
  const utils::JsonMap& m = s.atStart.InitJson;
  s.atStart.Frawork = requiredText(m, "Frawork", file);
  s.atStart.InterName = requiredText(m, "InterName", file);
  s.Browser = requiredText(m, "Browser", file);
  s.atStart.ServerAddress = requiredText(m, "ServerAddress", file);
  s.WebContext = requiredText(m, "WebContext", file);
  s.APIContext = requiredText(m, "APIContext", file);
  s.DownloadPath = requiredText(m, "DownloadPath", file);
  s.GetInfluxDbAddress = requiredText(m, "GetInfluxDbAddress", file);
  s.GetSoftWare = requiredText(m, "GetSoftWare", file);
  s.UrlActivate = optionalText(m, "UrlActivate");
  s.UrlHelp = optionalText(m, "UrlHelp");
  s.UniqueCodeType = optionalText(m, "UniqueCodeType");
  s.SleepTime = requiredNumber(m, "SleepTime", file);
}

void takeTelegrafValues(AgentSettings& s, const std::string& file) {
  utils::JsonMap m = readJsonObject(file);
  s.atStart.Hostname = requiredText(m, "hostname", file);
  s.atStart.PathInfluxDB = requiredText(m, "PathInfluxDB", file);
  s.ReportInterval = requiredText(m, "ReportInterval", file);
  s.ClientUsedType = requiredText(m, "ClientUsedType", file);
}

// The settings and live values of this process. Replaced whole only by InstallSettings.
struct Installed {
  // `live` is built from the member `settings`, not from the moved-from `value`, so `settings`
  // must stay declared first.
  explicit Installed(AgentSettings value) : settings(std::move(value)), live(settings.atStart) {}
  AgentSettings settings;
  LiveValues live;
};

// Starts with default settings, so the pointer is never null, even before InstallSettings.
std::unique_ptr<Installed>& installed() {
  static std::unique_ptr<Installed> current = std::make_unique<Installed>(AgentSettings{});
  return current;
}

// A number of bytes with an optional k, M or G (1024-based, either case).
std::optional<std::uint64_t> byteCountOf(std::string_view text) {
  unsigned shift = 0;
  switch (text.back()) {
    case 'k':
    case 'K': shift = 10; break;
    case 'm':
    case 'M': shift = 20; break;
    case 'g':
    case 'G': shift = 30; break;
    default: break;
  }
  if (shift != 0) text.remove_suffix(1);
  // Decimal digits only, no more than the multiple still holds in 64 bits.
  const base::WholeNumberGrammar<std::uint64_t> grammar{.max = std::numeric_limits<std::uint64_t>::max() >> shift};
  auto count = base::WholeNumberOf(text, grammar);
  if (!count) return std::nullopt;
  return *count << shift;
}

}  // namespace

std::optional<std::uint64_t> LogMaxSizeOf(std::string_view text) {
  if (text.empty()) return log::kDefaultLogMaxSize;
  return byteCountOf(text);
}

std::optional<std::uint64_t> DownloadRateOf(std::string_view text) {
  if (text.empty()) return 0;
  return byteCountOf(text);
}

std::optional<int> PollJitterOf(std::string_view text) {
  if (text.empty()) return 0;
  // Decimal digits after an optional '-' ("-0" is 0).
  constexpr base::WholeNumberGrammar<int> kPercent{.minus = true, .min = 0, .max = 50};
  return base::WholeNumberOf(text, kPercent);
}

bool SecureViaProxyOf(std::string_view text) { return text == "true"; }

bool RequireSignaturesOf(std::string_view text) { return !text.empty() && text != "false"; }

SignatureForms SignatureFormsOf(std::string_view text) {
  return text.empty() || text == "v1" ? SignatureForms::Either : SignatureForms::RecordOnly;
}

std::optional<std::uint64_t> DownloadMaxSizeOf(std::string_view text) { return DownloadRateOf(text); }

std::optional<DiskReserve> DownloadReserveOf(std::string_view text) {
  if (text.empty()) return kDefaultDownloadReserve;
  auto bytes = byteCountOf(text);
  if (!bytes) return std::nullopt;
  return DiskReserve{.bytes = *bytes, .percent = 0};
}

std::optional<std::chrono::seconds> UpgradeWindowOf(std::string_view text) {
  if (text.empty()) return kDefaultUpgradeWindow;
  const bool minutes = text.ends_with('m');
  if (minutes) text.remove_suffix(1);
  constexpr base::WholeNumberGrammar<long long> kCount{.minus = false, .min = 1, .max = 7 * 24 * 3600};
  auto count = base::WholeNumberOf(text, kCount);
  if (!count) return std::nullopt;
  return std::chrono::seconds(*count * (minutes ? 60 : 1));
}

std::chrono::seconds UpgradeWindow() {
  const auto configured = UpgradeWindowOf(Settings().Con.UpgradeWindow).value_or(kDefaultUpgradeWindow);
  const auto twoSleeps = std::chrono::ceil<std::chrono::seconds>(SleepPause(2));
  return std::max(configured, twoSleeps);
}

// The first loop puts a blank after each value and the second one before, so the UDP port between
// them has one on either side. An empty value still keeps its blank.
std::string ConfigLine(const Config& c) {
  std::string line = "{";
  for (const std::string* v : {&c.Appname, &c.Httpaddr, &c.Port}) line += *v + " ";
  line += std::to_string(c.UdpPort);
  for (const std::string* v : {&c.ProgramPath, &c.Runmode, &c.Autorender, &c.Copyrequestbody, &c.CheckUpdateCron,
                               &c.Version, &c.LogConsole, &c.LogLevel, &c.LogFile})
    line += " " + *v;
  return line + "}";
}

const AgentSettings& Settings() { return installed()->settings; }

LiveValues& Live() { return installed()->live; }

// Destroys the previous instance, so references obtained earlier from Settings() or Live() dangle
// after this call.
void InstallSettings(AgentSettings settings) { installed() = std::make_unique<Installed>(std::move(settings)); }

std::pair<Config, std::optional<std::string>> ReadConfig(const std::string& path) {
  Config config;
  // Cleared so that an errno left by an earlier call is not reported as the reason for a failed
  // open.
  errno = 0;
  int result = ini_parse(path.c_str(), onIniValue, &config);
  if (result == 0) return {config, std::nullopt};
  // ini_parse gives -1 when the file cannot be opened and the number of the first bad line for a
  // syntax error. ENOENT stands in when the failed open set no errno.
  std::string failure = result == -1 ? utils::PathError("open", path, errno ? errno : ENOENT)
                                     : path + ": line " + std::to_string(result) + ": not a key = value line";
  log::Error("load config file fail!" + failure);
  // Values parsed from the good lines are discarded too, so callers never see a half-filled
  // record.
  return {Config{}, failure};
}

AgentSettings InitConfig() {
  AgentSettings s;
  auto [config, failure] = ReadConfig("./conf/app.conf");
  s.Con = config;
  base::PrintLine("Con.ProgramPath:" + s.Con.ProgramPath);
  if (failure) base::PrintLine(*failure);
  std::string cwd = workingDirectory();
  base::PrintLine("文件路径：" + cwd);
  s.InstallPath = InstallPathOf(cwd);
  // Holds after a failed read as well as when program_path is absent or empty; the second read
  // replaces the whole record.
  if (s.Con.ProgramPath.empty()) {
    auto [again, againFailure] = ReadConfig(cwd + "/" + "conf/app.conf");
    s.Con = again;
    if (againFailure) base::PrintLine(*againFailure);
  }
  // The path is joined without a separator, so program_path has to end in a slash: "/opt/morva/"
  // gives "/opt/morva/conf/init.json", and an empty one leaves the path relative to the working
  // directory.
  const std::string initFile = s.Con.ProgramPath + "conf/init.json";
  s.atStart.InitJson = readJsonObject(initFile);
  takeInitValues(s, initFile);
  takeTelegrafValues(s, s.Con.ProgramPath + "conf/telegraf.json");
  return s;
}

void WarnOfSleepTimeBelowZero() {
  const AgentSettings& settings = Settings();
  // Written as a negation so that a NaN would also return here without a warning.
  if (!(settings.SleepTime < 0)) return;
  log::Warn(settings.Con.ProgramPath + "conf/init.json: the key \"SleepTime\" holds " +
            utils::ValueText(utils::Json(settings.SleepTime)) + ", below 0: its pauses last " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(utils::kShortestPause).count()) +
            " ms");
}

void WarnOfUnusableOptionalKeys() {
  const Config& con = Settings().Con;
  if (!DownloadRateOf(con.DownloadRate))
    log::Warn("downloadRate: \"" + con.DownloadRate + "\" is no rate; downloads are not capped");
  if (!PollJitterOf(con.PollJitter))
    log::Warn("pollJitter: \"" + con.PollJitter +
              "\" is no whole percentage from 0 to 50; the agent's loops keep their exact pauses");
  // Any text but "true" leaves the secure requests direct; a "yes" or "1" most likely meant otherwise.
  if (!con.SecureViaProxy.empty() && con.SecureViaProxy != "false" && !SecureViaProxyOf(con.SecureViaProxy))
    log::Warn("secureViaProxy: \"" + con.SecureViaProxy +
              "\" is neither true nor false; the JSON requests to https addresses keep off the proxy");
  if (!DownloadMaxSizeOf(con.DownloadMaxSize))
    log::Warn("downloadMaxSize: \"" + con.DownloadMaxSize + "\" is no size; downloads are not capped");
  if (!DownloadReserveOf(con.DownloadReserve))
    log::Warn("downloadReserve: \"" + con.DownloadReserve +
              "\" is no size; downloads leave the larger of 256 MiB and 5 % of their file system free");
  if (!UpgradeWindowOf(con.UpgradeWindow))
    log::Warn(
        "upgradeWindow: \"" + con.UpgradeWindow +
        "\" is no number of seconds or minutes (\"10m\"); the agent's own upgrade has 10 minutes to prove itself");
  // The signature keys fail closed: a value that says neither thing is taken as the stricter one.
  if (!con.RequireSignatures.empty() && con.RequireSignatures != "false" && con.RequireSignatures != "true")
    log::Warn("requireSignatures: \"" + con.RequireSignatures +
              "\" is neither true nor false; taken as true: without the keys file every package is refused");
  if (!con.SignatureForm.empty() && con.SignatureForm != "v1" && con.SignatureForm != "v2")
    log::Warn("signatureForm: \"" + con.SignatureForm +
              "\" is neither v1 nor v2; taken as v2: only records signed whole (\"recordsig\") are installed");
}

utils::BasePause SleepBase(int times) {
  const std::chrono::nanoseconds length = SleepPause(times);
  if (times == 1) return {length, "SleepTime " + utils::SecondsText(length)};
  return {length, std::to_string(times) + " × SleepTime = " + utils::SecondsText(length)};
}

int PollJitterPercent() { return PollJitterOf(Settings().Con.PollJitter).value_or(0); }

std::string toString(const utils::Json* value) {
  if (value == nullptr || value->is_null()) return {};
  return utils::ValueText(*value);
}

// Text without a slash, such as the empty result of a failed workingDirectory(), gives an empty
// path.
std::string InstallPathOf(const std::string& workingDirectory) {
  auto last = workingDirectory.rfind('/');
  return last == std::string::npos ? std::string() : workingDirectory.substr(0, last);
}

}  // namespace morva::file_do
