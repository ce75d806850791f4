#include "softwareControl/appOta/changeProgram.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "file_do/status.hpp"
#include "support/agent_state.hpp"
#include "support/as_nobody.hpp"
#include "support/local_server.hpp"
#include "support/log_capture.hpp"
#include "support/openssl_keys.hpp"
#include "support/test_support.hpp"
#include "utils/httpUtil.hpp"
#include "utils/signature.hpp"

namespace morva::softwareControl {
namespace {

// A server that counts every request it gets.
struct CountingServer {
  CountingServer() {
    server.routes().Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content("x", "application/octet-stream");
    });
    server.start();
  }
  test::LocalServer server;
  std::atomic<int> requests{0};
};

TEST(PackageRecord, ADownloadPathMustBeginWithASlashAndHoldNoNul) {
  test::TempDir dir;
  test::WriteFile(dir / "conf/programs.json", "{}");
  CountingServer platform, other;
  file_do::AgentSettings settings;
  settings.Con.ProgramPath = dir.str() + "/";
  settings.DownloadPath = (dir / "dl").string();
  settings.atStart.ServerAddress = platform.server.url("");
  test::AgentState state(std::move(settings));
  state.interfaces({});

  const std::string elsewhere = "@127.0.0.1:" + std::to_string(other.server.port()) + "/pkg_1.sh";
  const std::string cut("/p/pkg_1.tar\0/other", 19);  // libcurl would ask for /p/pkg_1.tar
  const std::tuple<std::string, std::string, std::string> paths[] = {
      {elsewhere, "/s/install.sh", "does not begin with \"/\""},
      {"/p/pkg_1.tar", elsewhere, "does not begin with \"/\""},
      {":" + std::to_string(other.server.port()) + "/pkg", "/s/install.sh", "does not begin with \"/\""},
      {"pkg_1.tar", "/s/install.sh", "does not begin with \"/\""},
      {cut, "/s/install.sh", "\"downloadPath\" holds a NUL byte"},
      {"/p/pkg_1.tar", cut, "\"installShellPath\" holds a NUL byte"},
  };
  for (const auto& [package, script, fault] : paths) {
    SCOPED_TRACE(package + " " + script);
    test::LogCapture log;
    DistributionPass pass;
    changeProgram(utils::Json{{"name", "app"},
                              {"version", "1.0.0"},
                              {"downloadPath", package},
                              {"filehash", "x"},
                              {"installShellPath", script},
                              {"scripthash", "y"}},
                  pass);
    auto errors = log.at("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].firstLine().starts_with("服务端获取软件分发版本接口异常信息: ")) << errors[0].message;
    EXPECT_NE(errors[0].message.find(fault), std::string::npos) << errors[0].message;
  }
  EXPECT_EQ(platform.requests, 0) << "nothing is fetched for such a record";
  EXPECT_EQ(other.requests, 0);
  EXPECT_EQ(test::ReadFile(dir / "conf/programs.json"), "{}");
}

TEST(PackageRecord, ABusyServersRetryAfterReachesThePollLoop) {
  test::TempDir dir;
  test::WriteFile(dir / "conf/programs.json", "{}");
  test::LocalServer platform;
  std::atomic<int> downloads{0};
  platform.routes().Get("/p/pkg_1.tar", [&](const httplib::Request&, httplib::Response& res) {
    ++downloads;
    res.status = 503;
    res.set_header("Retry-After", "45");
    res.set_content("busy", "text/plain");
  });
  platform.routes().Put("/patch/software/declareInfo", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"code":200,"message":"ok"})", "application/json");
  });
  platform.start();
  file_do::AgentSettings settings;
  settings.Con.ProgramPath = dir.str() + "/";
  settings.DownloadPath = (dir / "dl").string();
  settings.atStart.ServerAddress = platform.url("");
  test::AgentState state(std::move(settings));
  state.interfaces({});
  test::LogCapture log;

  DistributionPass pass;
  RecordOutcome outcome = changeProgram(utils::Json{{"name", "app"},
                                                    {"version", "1.0.0"},
                                                    {"downloadPath", "/p/pkg_1.tar"},
                                                    {"filehash", "x"},
                                                    {"installShellPath", "/s/install.sh"},
                                                    {"scripthash", "y"}},
                                        pass);
  EXPECT_EQ(outcome.retryAfter, std::chrono::seconds(45));
  EXPECT_EQ(downloads, 1) << "a busy server is not asked again in the pass";
  EXPECT_EQ(test::ReadFile(dir / "dl/pkg.tar"), "busy") << "its page is stored and fails the digest, as before";
  EXPECT_TRUE(log.at("ERROR").empty());
  utils::CloseIdleConnections();  // kept-alive connections would hold the server's stop
}

using test::Md5Of;
using test::Sha256Of;

// The platform's install report endpoint on `platform`, which keeps every report it is sent.
class ReportRecorder {
 public:
  explicit ReportRecorder(test::LocalServer& platform) {
    platform.routes().Put("/patch/software/declareInfo", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      reports_.push_back(utils::Json::parse(req.body));
      res.set_content(R"({"code":200,"message":"ok"})", "application/json");
    });
  }

  std::vector<utils::Json> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::vector<utils::Json> reports_;  // guarded by mutex_
};

// Settings of the program directory `dir` against the platform at `server`; downloads go to
// `downloadPath`, dir/dl when it is empty.
file_do::AgentSettings programSettings(const test::TempDir& dir, const std::string& server,
                                       const std::string& downloadPath = "") {
  file_do::AgentSettings settings;
  settings.Con.ProgramPath = dir.str() + "/";
  settings.DownloadPath = downloadPath.empty() ? (dir / "dl").string() : downloadPath;
  settings.atStart.ServerAddress = server;
  return settings;
}

// A server that offers one package and its install script and records the install reports.
class Sha256Members : public ::testing::Test {
 protected:
  void SetUp() override {
    test::WriteFile(dir_ / "conf/programs.json", "{}");
    platform_.routes().Get("/p/pkg_1.tar", [this](const httplib::Request&, httplib::Response& res) {
      ++packageRequests_;
      res.set_content(kPackage, "application/octet-stream");
    });
    platform_.routes().Get("/s/install.sh", [this](const httplib::Request&, httplib::Response& res) {
      ++scriptRequests_;
      if (scriptBusy_) {
        res.status = 503;
        res.set_content("busy", "text/plain");
        return;
      }
      res.set_content(script_, "application/octet-stream");
    });
    platform_.start();
    state_.install(programSettings(dir_, platform_.url("")));
    state_.interfaces({});
  }
  void TearDown() override { utils::CloseIdleConnections(); }

  utils::Json record() const {
    return {{"name", "app"},
            {"version", "1.0.0"},
            {"downloadPath", "/p/pkg_1.tar"},
            {"filehash", Md5Of(kPackage)},
            {"filesha256", Sha256Of(kPackage)},
            {"installShellPath", "/s/install.sh"},
            {"scripthash", Md5Of(script_)},
            {"scriptsha256", Sha256Of(script_)}};
  }

  std::vector<utils::Json> reports() { return recorder_.reports(); }

  static constexpr const char* kPackage = "the package's bytes";
  test::TempDir dir_;
  const std::string script_ = "#!/bin/sh\ntouch '" + (dir_ / "ran").string() + "'\n";
  test::AgentState state_;
  test::LocalServer platform_;
  std::atomic<int> packageRequests_{0}, scriptRequests_{0};
  std::atomic<bool> scriptBusy_{false};  // the script is turned away with 503
  ReportRecorder recorder_{platform_};
};

// What a package that arrived whole and matched leaves for its record's next try.
using KeptDownloads = Sha256Members;

TEST_F(KeptDownloads, APackageThatMatchedIsNotFetchedAgainWhenItsScriptWasTurnedAway) {
  scriptBusy_ = true;
  DistributionPass first;
  changeProgram(record(), first);
  EXPECT_EQ(packageRequests_, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ran"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "dl/pkg.tar.part.json")) << "the matched package keeps its sidecar";

  scriptBusy_ = false;
  test::LogCapture log;
  DistributionPass next;
  changeProgram(record(), next);
  EXPECT_EQ(packageRequests_, 1) << "the package is taken from the disk, its digests taken again";
  EXPECT_EQ(scriptRequests_, 2);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "ran"));
  EXPECT_EQ(log.messages("INFO", "download of " + (dir_ / "dl/pkg.tar").string() + " taken from").size(), 1u);
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_EQ(reports()[1]["result"], 1);
  for (const char* sidecar : {"dl/pkg.tar.part.json", "dl/install.sh.part.json"})
    EXPECT_FALSE(std::filesystem::exists(dir_ / sidecar)) << sidecar << ": kept only until the install ran";
}

TEST_F(Sha256Members, EachIsComparedAfterTheMd5AndAMismatchTakesTheMd5sPath) {
  const std::string wrong(64, 'a');
  const std::string packagePairs = Md5Of(kPackage) + "-" + Md5Of(kPackage) + " " + Sha256Of(kPackage) + "-" + wrong;
  const std::string scriptPairs = Md5Of(script_) + "-" + Md5Of(script_) + " " + Sha256Of(script_) + "-" + wrong;
  struct Case {
    std::string label;
    std::function<void(utils::Json&)> change;
    std::optional<int> result;  // none: the report carries no result
    std::string integrity;      // the Info entry, or "" for none
    bool scriptFetched, scriptRan;
  };
  const std::vector<Case> cases = {
      {"both match", [](utils::Json&) {}, 1, "", true, true},
      {"package's differs", [&](utils::Json& r) { r["filesha256"] = wrong; }, 2,
       "文件完整性校验未通过！" + packagePairs, false, false},
      {"upper-case digits never match",
       [](utils::Json& r) {
         std::string upper = r["filesha256"];
         for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         r["filesha256"] = upper;
       },
       2, "", false, false},
      {"script's differs", [&](utils::Json& r) { r["scriptsha256"] = wrong; }, std::nullopt,
       "脚本完整性校验未通过！" + scriptPairs, true, false},
      {"the MD5 differs too: its pair alone",
       [&](utils::Json& r) {
         r["filehash"] = std::string(32, '0');
         r["filesha256"] = wrong;
       },
       2, "文件完整性校验未通过！" + Md5Of(kPackage) + "-" + std::string(32, '0'), false, false},
      {"none named: MD5 only", [](utils::Json& r) { r.erase("filesha256"), r.erase("scriptsha256"); }, 1, "", true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(dir_ / "ran");
    test::WriteFile(dir_ / "conf/programs.json", "{}");  // a new package each time
    const int scriptsBefore = scriptRequests_;
    const auto reportsBefore = reports().size();
    test::LogCapture log;
    utils::Json r = record();
    c.change(r);
    DistributionPass pass;
    changeProgram(r, pass);
    auto sent = reports();
    ASSERT_EQ(sent.size(), reportsBefore + 1);
    EXPECT_EQ(sent.back().contains("result") ? std::optional<int>(sent.back()["result"].get<int>()) : std::nullopt,
              c.result);
    auto infos = log.messages("INFO");
    const bool integrityLogged = std::ranges::any_of(infos, [](const std::string& m) {
      return m.starts_with("文件完整性校验未通过！") || m.starts_with("脚本完整性校验未通过！");
    });
    if (c.integrity.empty()) {
      EXPECT_EQ(integrityLogged, c.result != 1) << "a mismatch always has its message";
    } else {
      EXPECT_NE(std::ranges::find(infos, c.integrity), infos.end()) << c.integrity;
    }
    EXPECT_EQ(scriptRequests_ > scriptsBefore, c.scriptFetched);
    EXPECT_EQ(std::filesystem::exists(dir_ / "ran"), c.scriptRan);
    EXPECT_TRUE(log.at("ERROR").empty());
  }
}

TEST_F(Sha256Members, OneThatIsNotATextEndsTheRecordBeforeAnythingIsFetched) {
  test::LogCapture log;
  utils::Json r = record();
  r["filesha256"] = 42;
  DistributionPass pass;
  changeProgram(r, pass);
  auto errors = log.messages("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "服务端获取软件分发版本接口异常信息: ");
  EXPECT_NE(log.at("ERROR")[0].message.find("\"filesha256\" is not a text"), std::string::npos);
  EXPECT_EQ(packageRequests_, 0);
  EXPECT_TRUE(reports().empty());
}

// Records whose downloads a directory of another user's would hold.
class UnsafeDownloadDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir_.str().c_str(), 0755), 0);
    platform_.routes().Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++downloads_;
      res.set_content("x", "application/octet-stream");
    });
    platform_.start();
  }
  void TearDown() override { utils::CloseIdleConnections(); }

  void installSettings(const std::string& downloadPath) {
    state_.install(programSettings(dir_, platform_.url(""), downloadPath));
    state_.interfaces({});
  }

  utils::Json record(const std::string& name) const {
    return {{"name", name},
            {"version", "2.0"},
            {"downloadPath", "/p/" + name + "_1.tar"},
            {"filehash", "x"},
            {"installShellPath", "/s/install-" + name + ".sh"},
            {"scripthash", "y"},
            {"postInstall", "touch '" + (dir_ / ("post-" + name)).string() + "'"}};
  }

  std::vector<utils::Json> reports() { return recorder_.reports(); }

  test::TempDir dir_;
  test::AgentState state_;
  test::LocalServer platform_;
  std::atomic<int> downloads_{0};
  ReportRecorder recorder_{platform_};
};

TEST_F(UnsafeDownloadDirectory, RefusesEveryRecordAsAMismatchWithOneErrorAPass) {
  const std::string nobody = std::to_string(test::Nobody().uid);
  const auto p = dir_ / "p";
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string problem;
  };
  const Case cases[] = {
      {"another user's",
       [&] {
         std::filesystem::create_directories(p / "dl");
         test::GiveToNobody(p / "dl");
       },
       (p / "dl").string() + " is owned by uid " + nobody + "; chown root and chmod go-w it"},
      {"below another user's",
       [&] {
         std::filesystem::create_directories(p);
         test::GiveToNobody(p);
       },
       p.string() + " is owned by uid " + nobody + "; chown root and chmod go-w it"},
      {"below one that others may write",
       [&] {
         std::filesystem::create_directories(p);
         ::chmod(p.c_str(), 0777);
       },
       p.string() + " may be written by group or others (mode 0777) and is not sticky; chmod go-w it"},
  };
  const std::string programs = R"({"known":{"version":"1.0"}})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(p);
    c.arrange();
    installSettings((p / "dl").string());
    test::WriteFile(dir_ / "conf/programs.json", programs);
    const auto reportsBefore = reports().size();
    test::LogCapture log;

    DistributionPass pass;
    for (const char* name : {"known", "new"}) changeProgram(record(name), pass);
    const std::string error = "root does not download into " + (p / "dl").string() + ": " + c.problem;
    EXPECT_EQ(log.messages("ERROR"), std::vector<std::string>{error}) << "once a pass";
    DistributionPass next;
    changeProgram(record("new"), next);
    EXPECT_EQ(log.messages("ERROR").size(), 2u) << "and again the next pass";

    EXPECT_EQ(downloads_, 0);
    auto sent = reports();
    ASSERT_EQ(sent.size(), reportsBefore + 3);
    for (auto i = reportsBefore; i < sent.size(); ++i) EXPECT_EQ(sent[i]["result"], 2);
    EXPECT_EQ(test::ReadFile(dir_ / "conf/programs.json"), programs) << "nothing is recorded";
    EXPECT_EQ(file_do::Status().Snapshot()["packages"]["new"]["result"], "download directory unsafe");
    EXPECT_FALSE(std::filesystem::exists(p / "dl/install-new.sh"));
    // Without keys a known package's postInstall runs after a mismatch, and after this refusal too:
    // it is the server's command, not a file of the directory.
    EXPECT_TRUE(std::filesystem::exists(dir_ / "post-known"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "post-new"));
    std::filesystem::remove(dir_ / "post-known");
  }
}

// A server that offers any package NAME (/p/NAME_1.tar, /s/install-NAME.sh, whose script touches
// ran-NAME beside the program directory's conf/) and records the downloads and install reports.
class PassRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.routes().Get(R"(/p/([^/]+)_1\.tar)", [this](const httplib::Request& req, httplib::Response& res) {
      ++downloads_;
      res.set_content(package(req.matches[1]), "application/octet-stream");
    });
    platform_.routes().Get(R"(/s/install-([^/]+)\.sh)", [this](const httplib::Request& req, httplib::Response& res) {
      ++downloads_;
      res.set_content(script(req.matches[1]), "application/octet-stream");
    });
    platform_.start();
    state_.install(programSettings(dir_, platform_.url("")));
    state_.interfaces({});
  }
  void TearDown() override { utils::CloseIdleConnections(); }

  static std::string package(const std::string& name) { return "package " + name; }
  std::string script(const std::string& name) const {
    return "#!/bin/sh\ntouch '" + (dir_ / ("ran-" + name)).string() + "'\n";
  }

  // A record whose files match its digests; `name` is also the files' name unless `files` is given.
  utils::Json record(const std::string& name, const std::string& version, const std::string& files = "") const {
    const std::string f = files.empty() ? name : files;
    return {{"name", name},
            {"version", version},
            {"downloadPath", "/p/" + f + "_1.tar"},
            {"filehash", Md5Of(package(f))},
            {"installShellPath", "/s/install-" + f + ".sh"},
            {"scripthash", Md5Of(script(f))}};
  }

  std::filesystem::path programs() const { return dir_ / "conf/programs.json"; }
  utils::Json list() const { return utils::Json::parse(test::ReadFile(programs())); }

  std::size_t reportCount() { return recorder_.reports().size(); }

  test::TempDir dir_;
  test::AgentState state_;
  test::LocalServer platform_;
  std::atomic<int> downloads_{0};
  ReportRecorder recorder_{platform_};
};

TEST_F(PassRecords, EachRecordSeesTheListAsItsFileHoldsIt) {
  utils::Json bad = record("bad", "1.0");
  bad["filehash"] = std::string(32, '0');
  const utils::Json good = record("good", "1.0");
  const utils::Json pkg = record("pkg", "2.0");
  const utils::Json edited = {{"kept", {{"version", "9.0"}}}};
  struct Case {
    std::string label;
    std::optional<std::string> file;  // conf/programs.json before the pass; none: missing
    std::vector<std::function<void(DistributionPass&)>> steps;
    utils::Json expected;  // conf/programs.json after the pass
    int downloads;
    std::size_t errors;
  };
  auto handle = [](const utils::Json& r) { return [r](DistributionPass& pass) { changeProgram(r, pass); }; };
  auto write = [this](const std::string& text) {
    return [this, text](DistributionPass&) { test::WriteFile(programs(), text); };
  };
  const Case cases[] = {
      {"what a failed record put in is dropped, the next one's success kept",
       "{}",
       {handle(bad), handle(good)},
       {{"good", good}},
       3,
       0},
      {"a later record finds what an earlier one recorded", "{}", {handle(pkg), handle(pkg)}, {{"pkg", pkg}}, 2, 0},
      {"an edit between records is followed, not written over",
       "{}",
       {handle(good), write(edited.dump()), handle(record("kept", "2.0")), handle(pkg)},
       {{"kept", edited["kept"]}, {"pkg", pkg}},
       4,
       0},
      // No write of the pass's own comes between: the file's identity alone shows the edit.
      {"an edit after a record that wrote nothing is followed",
       edited.dump(),
       {handle(record("kept", "9.0")), write("{}"), handle(record("kept", "9.0"))},
       {{"kept", record("kept", "9.0")}},
       2,
       0},
      {"a list that could not be read is tried again at the next record",
       std::nullopt,
       {handle(good), write("{}"), handle(pkg)},
       {{"pkg", pkg}},
       2,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(programs());
    if (c.file) test::WriteFile(programs(), *c.file);
    const int downloadsBefore = downloads_;
    test::LogCapture log;
    DistributionPass pass;
    for (const auto& step : c.steps) step(pass);
    EXPECT_EQ(list(), c.expected);
    EXPECT_EQ(downloads_ - downloadsBefore, c.downloads);
    EXPECT_EQ(log.at("ERROR").size(), c.errors);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ran-bad"));
}

TEST_F(PassRecords, ANameOrVersionOver256BytesEndsTheRecordBeforeAnythingOfIt) {
  const std::string atMost(256, 'n');
  std::string huge(31, 'x');  // then 1 MiB of "é": the entry's 32 bytes would cut the first one
  for (int i = 0; i < (1 << 19); ++i) huge += "é";
  struct Case {
    std::string label;
    utils::Json record;
    std::string fault;  // the safety net's description; empty: the record is installed
  };
  const Case cases[] = {
      {"a name of 257 bytes", record(std::string(257, 'n'), "1.0", "p1"),
       "package record: \"name\" is 257 bytes long, more than 256: " + std::string(32, 'n') + "…"},
      {"a version of 257 bytes", record("p2", std::string(257, '1')),
       "package record: \"version\" is 257 bytes long, more than 256: " + std::string(32, '1') + "…"},
      {"a name of 1 MiB", record(huge, "1.0", "p3"),
       "package record: \"name\" is " + std::to_string(huge.size()) +
           " bytes long, more than 256: " + std::string(31, 'x') + "…"},
      {"both of 256 bytes", record(atMost, atMost, "p4"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::WriteFile(programs(), "{}");
    const int downloadsBefore = downloads_;
    const std::size_t reportsBefore = reportCount();
    test::LogCapture log;
    DistributionPass pass;
    changeProgram(c.record, pass);
    const std::string name = c.record["name"];
    const bool statusKnowsIt = file_do::Status().Snapshot()["packages"].contains(name);
    if (c.fault.empty()) {
      EXPECT_TRUE(log.at("ERROR").empty());
      EXPECT_EQ(list()[name]["version"], atMost);
      EXPECT_TRUE(statusKnowsIt);
      continue;
    }
    auto errors = log.at("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    const auto lines = test::Lines(errors[0].message);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "服务端获取软件分发版本接口异常信息: ");
    EXPECT_EQ(lines[1], " " + c.fault);
    EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{}) << "no step of the procedure ran";
    EXPECT_EQ(downloads_, downloadsBefore);
    EXPECT_EQ(reportCount(), reportsBefore) << "the server hears nothing, as for the other record checks";
    EXPECT_EQ(test::ReadFile(programs()), "{}");
    EXPECT_FALSE(statusKnowsIt);
  }
}

TEST_F(PassRecords, TheStateFileKeepsTheRecordedPackagesAndTheNewestOthers) {
  test::WriteFile(programs(), R"({"kept":{"name":"kept","version":"1.0"}})");
  file_do::Status().InstallDone("kept", "1.0", std::chrono::system_clock::now() - std::chrono::hours(24 * 365),
                                file_do::install_result::kInstalled);
  DistributionPass pass;
  for (int i = 0; i < 40; ++i) {
    // Refused at their package file's digest: never recorded, each a name of its own.
    utils::Json r = record("n" + std::to_string(100 + i), "1.0", "pkg");
    r["filehash"] = std::string(32, '0');
    changeProgram(r, pass);
  }
  const utils::Json packages = file_do::Status().Snapshot()["packages"];
  EXPECT_EQ(packages.size(), 1 + file_do::kOtherPackagesKept);
  EXPECT_TRUE(packages.contains("kept")) << "a package of conf/programs.json stays, however old";
  EXPECT_TRUE(packages.contains("n139")) << "the last one is always kept";
}

// Records that a terminal with a distribution key handles, from a server that counts what it serves
// and runs a test's hook while it serves the package. Public, so that the cases of a table can
// reach it.
class SignedRecords : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    keys_ = std::make_unique<test::OpensslKeys>();
    keys_->make("ed", {"-algorithm", "ed25519"});
    keys_->make("edNew", {"-algorithm", "ed25519"});
  }
  static void TearDownTestSuite() { keys_.reset(); }

  void SetUp() override {
    platform_.routes().Get("/p/pkg_1.tar", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      if (whilePackageIsServed_) whilePackageIsServed_();
      res.set_content(package_, "application/octet-stream");
    });
    platform_.routes().Get("/s/install.sh", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content(script_, "application/octet-stream");
    });
    platform_.start();
    file_do::AgentSettings settings = programSettings(dir_, platform_.url(""));
    settings.atStart.Frawork = "x86-deb";
    state_.install(std::move(settings));
    state_.interfaces({});
    test::WriteFile(dir_ / "conf/programs.json", "{}");
    installKeys({"ed"});
  }
  void TearDown() override { utils::CloseIdleConnections(); }

  void installKeys(const std::vector<std::string>& names) const {
    std::string text;
    for (const auto& name : names) text += keys_->publicKey(name);
    test::WriteFile(keysFile(), text);
  }
  std::filesystem::path keysFile() const { return dir_ / "conf/distribution-keys.pem"; }

  // The record of the served files, with the sizes given (the files' own by default), signed whole
  // by `key` for `frawork`.
  utils::Json record(const std::string& key = "ed", const std::string& frawork = "x86-deb",
                     std::optional<std::uint64_t> fileSize = std::nullopt,
                     std::optional<std::uint64_t> scriptSize = std::nullopt) const {
    utils::Json r = {{"name", "app"},
                     {"version", "1.0.0"},
                     {"downloadPath", "/p/pkg_1.tar"},
                     {"filehash", Md5Of(package_)},
                     {"filesha256", Sha256Of(package_)},
                     {"filesize", fileSize.value_or(package_.size())},
                     {"installShellPath", "/s/install.sh"},
                     {"scripthash", Md5Of(script_)},
                     {"scriptsha256", Sha256Of(script_)},
                     {"scriptsize", scriptSize.value_or(script_.size())},
                     {"postInstall", "touch '" + (dir_ / "post-ran").string() + "'"}};
    auto statement = utils::RecordStatement({.name = "app",
                                             .version = "1.0.0",
                                             .frawork = frawork,
                                             .downloadPath = "/p/pkg_1.tar",
                                             .fileSha256 = Sha256Of(package_),
                                             .fileSize = r["filesize"].get<std::uint64_t>(),
                                             .installShellPath = "/s/install.sh",
                                             .scriptSha256 = Sha256Of(script_),
                                             .scriptSize = r["scriptsize"].get<std::uint64_t>(),
                                             .postInstall = r["postInstall"].get<std::string>(),
                                             .notAfter = std::nullopt});
    r["recordsig"] = utils::SignStatement(keys_->privateKey(key), statement.value()).value();
    return r;
  }

  // What one record came to: the result it reported (none: no result), the state file's text.
  struct Outcome {
    std::optional<int> result;
    std::string stateText;
  };
  Outcome handle(const utils::Json& r) {
    DistributionPass pass;
    changeProgram(r, pass);
    auto sent = recorder_.reports();
    EXPECT_FALSE(sent.empty());
    if (sent.empty()) return {};
    const utils::Json last = sent.back();
    return {last.contains("result") ? std::optional<int>(last["result"].get<int>()) : std::nullopt,
            file_do::Status().Snapshot()["packages"]["app"]["result"].get<std::string>()};
  }

  bool scriptRan() const { return std::filesystem::exists(dir_ / "ran"); }

  static inline std::unique_ptr<test::OpensslKeys> keys_;
  test::TempDir dir_;
  const std::string package_ = "the package's bytes";
  const std::string script_ = "#!/bin/sh\ntouch '" + (dir_ / "ran").string() + "'\n";
  test::AgentState state_;
  test::LocalServer platform_;
  std::atomic<int> requests_{0};
  std::function<void()> whilePackageIsServed_;
  ReportRecorder recorder_{platform_};
};

TEST_F(SignedRecords, ARecordWhoseSignatureDoesNotVerifyCausesNoRequestAtAll) {
  struct Case {
    std::string label;
    std::function<utils::Json(SignedRecords&)> make;
    std::string refusal;
    std::string_view stateText = file_do::install_result::kSignatureRefused;
  };
  const std::vector<Case> cases = {
      {"by a key that is not in the file", [](SignedRecords& t) { return t.record("edNew"); },
       "\"recordsig\": no key verifies it"},
      {"for another platform", [](SignedRecords& t) { return t.record("ed", "arm-deb"); },
       "\"recordsig\": no key verifies it"},
      {"unsigned",
       [](SignedRecords& t) {
         utils::Json r = t.record();
         r.erase("recordsig");
         return r;
       },
       "\"filesig\": missing"},
      {"without the SHA-256 of its script",
       [](SignedRecords& t) {
         utils::Json r = t.record();
         r.erase("scriptsha256");
         return r;
       },
       "\"scriptsha256\" is missing or not 64 lower-case hexadecimal characters"},
      {"a keys file that others may write",
       [](SignedRecords& t) {
         std::filesystem::permissions(t.keysFile(), std::filesystem::perms::others_write,
                                      std::filesystem::perm_options::add);
         return t.record();
       },
       "the distribution keys cannot be used: " + keysFile().string() + " may be written by group or others",
       file_do::install_result::kKeysUnusable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    installKeys({"ed"});
    test::LogCapture log;
    const Outcome outcome = handle(c.make(*this));
    EXPECT_EQ(requests_, 0) << "nothing of a record that does not verify is asked for";
    EXPECT_EQ(outcome.result, 2);
    EXPECT_EQ(outcome.stateText, c.stateText);
    const auto errors = log.messages("ERROR");
    ASSERT_FALSE(errors.empty());
    EXPECT_TRUE(errors.back().starts_with("package app 1.0.0 refused: " + c.refusal)) << errors.back();
    EXPECT_FALSE(scriptRan());
  }
}

TEST_F(SignedRecords, TheKeysAreTakenAgainBeforeTheScriptRuns) {
  struct Case {
    std::string label;
    std::function<void()> duringDownload;
    std::string refusal;  // empty: installed
  };
  const std::vector<Case> cases = {
      {"the key removed, another put in its place", [this] { installKeys({"edNew"}); },
       "\"recordsig\": no key verifies it"},
      {"the keys file removed", [this] { std::filesystem::remove(keysFile()); },
       "the distribution keys went away while the package was handled: conf/distribution-keys.pem does not exist"},
      {"another key added beside it",
       [this] {
         installKeys({"edNew", "ed"});
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    installKeys({"ed"});
    // A known package, so that a "postInstall" would run after it.
    test::WriteFile(dir_ / "conf/programs.json", R"({"app":{"name":"app","version":"0.9.0"}})");
    std::filesystem::remove(dir_ / "ran");
    std::filesystem::remove(dir_ / "post-ran");
    // A record refused this late keeps the files that matched for its next try: each case fetches.
    for (const char* sidecar : {"dl/pkg.tar.part.json", "dl/install.sh.part.json"})
      std::filesystem::remove(dir_ / sidecar);
    requests_ = 0;
    whilePackageIsServed_ = c.duringDownload;
    test::LogCapture log;
    const Outcome outcome = handle(record());
    whilePackageIsServed_ = {};
    EXPECT_EQ(requests_, 2) << "both files were fetched before the keys changed";
    const bool installed = c.refusal.empty();
    EXPECT_EQ(scriptRan(), installed);
    EXPECT_EQ(std::filesystem::exists(dir_ / "post-ran"), installed);
    EXPECT_EQ(outcome.result, installed ? 1 : 2);
    if (!installed) {
      EXPECT_EQ(log.messages("ERROR"), std::vector<std::string>{"package app 1.0.0 refused: " + c.refusal});
      EXPECT_EQ(utils::Json::parse(test::ReadFile(dir_ / "conf/programs.json"))["app"]["version"], "0.9.0");
    }
  }
}

TEST_F(SignedRecords, KeptFilesAreTakenOnlyOnceTheSignaturesPassAgainAndTheirDigestsAreTakenAgain) {
  const std::string taken = "download of " + (dir_ / "dl/").string();
  auto takenFromDisk = [&](const test::LogCapture& log) {
    std::size_t count = 0;
    for (const auto& m : log.messages("INFO", taken))
      count += m.find(" taken from the complete file") != std::string::npos;
    return count;
  };
  // Both files matched, then the key was replaced before the script could run: they stay kept.
  whilePackageIsServed_ = [this] { installKeys({"edNew"}); };
  EXPECT_EQ(handle(record()).result, 2);
  whilePackageIsServed_ = {};
  ASSERT_EQ(requests_, 2);
  ASSERT_TRUE(std::filesystem::exists(dir_ / "dl/pkg.tar.part.json"));

  {
    test::LogCapture log;
    EXPECT_EQ(handle(record()).result, 2);
    EXPECT_EQ(requests_, 2) << "refused before anything is fetched or taken";
    EXPECT_EQ(takenFromDisk(log), 0u);
  }
  // Bytes changed in place, size and time as they were: the package's digests no longer match.
  installKeys({"ed"});
  const auto package = dir_ / "dl/pkg.tar";
  const auto when = std::filesystem::last_write_time(package);
  test::WriteFile(package, std::string(package_.size(), 'x'));
  std::filesystem::last_write_time(package, when);
  {
    test::LogCapture log;
    EXPECT_EQ(handle(record()).result, 1);
    EXPECT_EQ(requests_, 3) << "the package fetched again, the script taken from the disk";
    EXPECT_EQ(takenFromDisk(log), 1u);
    EXPECT_EQ(log.messages("INFO", taken + "pkg.tar: the complete file of an earlier download is not taken: "),
              std::vector<std::string>{taken + "pkg.tar: the complete file of an earlier download is not taken: "
                                               "its digests no longer match"});
  }
  EXPECT_TRUE(scriptRan());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "dl/pkg.tar.part.json")) << "kept only until the install ran";
}

TEST_F(SignedRecords, ADownloadPastItsSignedSizeOrTheCapTakesTheMismatchPath) {
  const std::string tooLarge(file_do::install_result::kDownloadTooLarge);
  struct Case {
    std::string label;
    std::string maxSize;  // downloadMaxSize
    std::optional<std::uint64_t> fileSize, scriptSize;
    Outcome outcome;
    std::string error;
    int requests;
  };
  const std::uint64_t packageSize = package_.size(), scriptSize = script_.size();
  const std::string package = (dir_ / "dl/pkg.tar").string(), script = (dir_ / "dl/install.sh").string();
  const std::vector<Case> cases = {
      {"a package larger than signed",
       "",
       packageSize - 1,
       std::nullopt,
       {2, tooLarge},
       "download of " + package + " refused: the server announces " + std::to_string(packageSize) +
           " bytes, more than the " + std::to_string(packageSize - 1) + " bytes its signature names",
       1},
      {"a script larger than signed",
       "",
       std::nullopt,
       scriptSize - 1,
       {std::nullopt, tooLarge},
       "download of " + script + " refused: the server announces " + std::to_string(scriptSize) +
           " bytes, more than the " + std::to_string(scriptSize - 1) + " bytes its signature names",
       2},
      {"a signed package larger than the cap",
       "8",
       std::nullopt,
       std::nullopt,
       {2, tooLarge},
       "download of " + package + " refused: its signature names " + std::to_string(packageSize) +
           " bytes, more than downloadMaxSize (8 bytes)",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    state_.settings([&](file_do::AgentSettings& s) { s.Con.DownloadMaxSize = c.maxSize; });
    requests_ = 0;
    test::LogCapture log;
    const Outcome outcome = handle(record("ed", "x86-deb", c.fileSize, c.scriptSize));
    EXPECT_EQ(outcome.result, c.outcome.result);
    EXPECT_EQ(outcome.stateText, c.outcome.stateText);
    EXPECT_EQ(log.messages("ERROR"), std::vector<std::string>{c.error});
    EXPECT_EQ(requests_, c.requests);
    for (const auto& info : log.messages("INFO")) EXPECT_EQ(info.find("完整性校验未通过"), std::string::npos) << info;
    EXPECT_FALSE(scriptRan());
  }
}

}  // namespace
}  // namespace morva::softwareControl
