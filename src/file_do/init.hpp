#pragma once
// The agent's configuration: the record of "conf/app.conf", the values of "conf/init.json" and
// "conf/telegraf.json", loaded once at start by InitConfig() into one process-wide store.
//
// Thread safety: the store is filled on the main task before any other task starts. Afterwards
// only ServerAddress and PathInfluxDB change; they are read and replaced whole under the store's
// lock. Everything else is read-only after start-up.
#include <expected>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "utils/json.hpp"

namespace morva::file_do {

// The settings of "conf/app.conf", in the order in which the "config" command shows them.
struct Config {
  std::string Appname;          // appname
  std::string Httpaddr;         // httpaddr
  std::string Port;             // httpport
  long long UdpPort = 0;        // updPort
  std::string ProgramPath;      // program_path
  std::string Runmode;          // runmode
  std::string Autorender;       // autorender
  std::string Copyrequestbody;  // copyrequestbody
  std::string CheckUpdateCron;  // CheckUpdateCron
  std::string Version;          // version
  std::string LogConsole;       // log_console
  std::string LogLevel;         // log_level
  std::string LogFile;          // log_file
};

// "{" the thirteen values separated by single blanks "}".
std::string ConfigLine(const Config& config);

// A configuration file that lacks a required key, or holds it with the wrong JSON type. It ends
// start-up through the top-level failure handler.
class StartupFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ConfigStore {
 public:
  Config Con;
  std::string InstallPath;
  utils::JsonMap initJson;  // "conf/init.json" as it was at start

  std::string Frawork, InterName, Browser, WebContext, APIContext, DownloadPath,
      GetInfluxDbAddress, GetSoftWare, UrlActivate, UrlHelp, UniqueCodeType;
  double SleepTime = 0;  // nanoseconds

  std::string Hostname, ReportInterval, ClientUsedType;

  std::string ServerAddress() const;
  void SetServerAddress(std::string address);
  std::string PathInfluxDB() const;
  void SetPathInfluxDB(std::string path);

  // Back to the empty state before InitConfig (for tests).
  void Reset();

 private:
  mutable std::mutex mutex_;
  std::string serverAddress_;
  std::string pathInfluxDB_;
};

// The process-wide store.
ConfigStore& Store();

// Reads an INI file's default section (keys before any section, or under [DEFAULT]) into a Config.
// On failure: the record as far as it was filled (empty when the file cannot be read) and the
// failure's text, which has also been logged.
std::pair<Config, std::optional<std::string>> ReadConfig(const std::string& path);

// Loads all three files into Store(), printing its lines to standard output. Throws StartupFault.
void InitConfig();

// The value text of an optional JSON member: empty when absent or null.
std::string toString(const utils::Json* value);

// The working directory without its last path element ("/opt/morva" gives "/opt", "/" gives "").
std::string InstallPathOf(const std::string& workingDirectory);

}  // namespace morva::file_do
