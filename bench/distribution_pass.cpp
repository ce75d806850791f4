// One distribution poll pass over N installed packages that are all up to date: conf/programs.json
// holds N records and the list's answer, served from loopback, names the same N at the same
// versions, so each record ends at its version comparison. What a pass with nothing to do costs,
// and how that grows with N.
//
// The log is written as the packaged settings write it (level info, to a daily file), except for
// the copy on standard output, which would mix with the figures: every record writes its two Info
// entries. MORVA_BENCH_LOG_LEVEL=warn leaves them out, to show the log's share of a pass;
// MORVA_BENCH_LOG_CONSOLE=1 adds the copy (send standard output elsewhere and take the figures
// from --benchmark_out=FILE).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "file_do/init.hpp"
#include "file_do/status.hpp"
#include "log/log.hpp"
#include "softwareControl/appOta/pollLoop.hpp"
#include "utils/httpUtil.hpp"
#include "utils/json.hpp"

namespace {

using morva::utils::Json;

// N package records, keyed by name, as the server sends them and as programs.json keeps them.
Json packageRecords(int n) {
  Json list = Json::object();
  for (int i = 0; i < n; ++i) {
    std::string name = "package-" + std::to_string(i);
    list[name] = {{"name", name},
                  {"version", "1.2." + std::to_string(i)},
                  {"downloadPath", "/files/" + name + "_build7.tar.gz"},
                  {"filehash", "0123456789abcdef0123456789abcdef"},
                  {"installShellPath", "/files/install-" + name + ".sh"},
                  {"scripthash", "fedcba9876543210fedcba9876543210"}};
  }
  return list;
}

// A program directory, the agent's settings and log pointed at it, and a loopback server that
// answers the list request with whatever `answer` holds. One for the whole run: the settings and
// the log are set up once per process.
class Terminal {
 public:
  Terminal() : dir_(makeDirectory()) {
    std::filesystem::create_directories(dir_ / "conf");
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    server_.Get("/api/list", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.set_content(answer_, "application/json");
    });
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    installSettings();
  }
  ~Terminal() {
    server_.stop();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }

  // conf/programs.json and the list's answer both hold the same n records.
  void holdUpToDate(int n) {
    const std::string text = packageRecords(n).dump();
    std::ofstream(dir_ / "conf/programs.json") << text << '\n';
    std::lock_guard lock(mutex_);
    answer_ = text;
  }

 private:
  static std::filesystem::path makeDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morva-bench-pass-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }

  void installSettings() {
    morva::file_do::AgentSettings s;
    s.Con.ProgramPath = dir_.string() + "/";
    s.Con.Appname = "morva";
    s.Con.Version = "3.1.0";
    s.APIContext = "/api";
    s.GetSoftWare = "/list";
    s.DownloadPath = (dir_ / "dl").string();
    s.SleepTime = 6e10;
    s.ClientUsedType = "server";
    s.atStart.Frawork = "x86-deb";
    s.atStart.ServerAddress = "http://127.0.0.1:" + std::to_string(port_);
    morva::file_do::InstallSettings(std::move(s));
    morva::log::LogSettings log;
    const char* level = std::getenv("MORVA_BENCH_LOG_LEVEL");
    log.LogLevel = level != nullptr ? level : "info";
    log.ZapFile = (dir_ / "logs/ZKTelvaroClient").string();
    log.EncodeLevel = morva::log::kCapitalLevel;
    log.ShowConsole = std::getenv("MORVA_BENCH_LOG_CONSOLE") != nullptr;
    morva::log::Configure(std::move(log));
    if (auto opened = morva::file_do::Status().Open(dir_.string() + "/"); !opened)
      throw std::runtime_error(opened.error());
  }

  std::filesystem::path dir_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::string answer_;  // guarded by mutex_
};

Terminal& terminal() {
  static Terminal t;
  return t;
}

void BM_UpToDatePass(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  terminal().holdUpToDate(n);
  for (auto _ : state) benchmark::DoNotOptimize(morva::softwareControl::monitorProgramPass());
  // Here, while the HTTP client's pool is alive: the terminal's own end comes after it, at exit.
  morva::utils::CloseIdleConnections();
  // Seconds a record, printed with its SI prefix (2.07ms).
  state.counters["per_record"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetComplexityN(n);
}
BENCHMARK(BM_UpToDatePass)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity();

}  // namespace
