#include "file_do/init.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/agent_state.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace morva::file_do {
namespace {

using namespace std::chrono_literals;
using morva::test::Lines;
using morva::test::ScopedWorkingDirectory;
using morva::test::TempDir;
using morva::test::WriteFile;

// Holds odd values on purpose: a null, a number and a boolean where the settings keep text, and an
// unknown key. A later test finds the spellings 6e10 and "eth0" in this text to replace them, so
// changing either here breaks that test.
const char* const kInitJson = R"({"APIContext":"/api","Browser":"firefox","DownloadPath":"/tmp/dl/",
  "Frawork":"x86-deb","GetInfluxDbAddress":"/influx","GetSoftWare":"/soft","InterName":"eth0",
  "ServerAddress":"http://127.0.0.1:8000","SleepTime":6e10,"UniqueCodeType":true,"UrlActivate":null,
  "UrlHelp":1000000,"WebContext":"/web","Extra":"kept"})";
const char* const kTelegrafJson =
    R"({"hostname":"aa:bb","PathInfluxDB":"10.0.0.1:8089","ReportInterval":"60s","ClientUsedType":"desktop"})";

// The log as before start-up configures it: on standard output, where InitConfig prints too.
class ConfigTest : public ::testing::Test {
 protected:
  void layOut(const std::filesystem::path& dir, const std::string& appConf, const std::string& init = kInitJson,
              const std::string& telegraf = kTelegrafJson) {
    WriteFile(dir / "conf/app.conf", appConf);
    WriteFile(dir / "conf/init.json", init);
    WriteFile(dir / "conf/telegraf.json", telegraf);
  }

  // Runs InitConfig in `dir`, returning what it printed, or the fault's text after "FAULT:". The
  // settings it read are kept in loaded_.
  std::string initConfigIn(const std::filesystem::path& dir) {
    // The guard covers the whole call, because the conf files are looked up from the working
    // directory.
    ScopedWorkingDirectory cwd(dir);
    testing::internal::CaptureStdout();
    std::string fault;
    try {
      loaded_ = InitConfig();
    } catch (const StartupFault& e) {
      fault = e.what();
    }
    // The capture has to end on both paths, so a StartupFault is kept as text first and what was
    // printed before it is still returned.
    std::string out = testing::internal::GetCapturedStdout();
    return fault.empty() ? out : out + "FAULT:" + fault;
  }

  test::LogCapture console_{test::LogCapture::BuiltIn};
  TempDir dir_;
  AgentSettings loaded_;
};

TEST_F(ConfigTest, ReadConfigMapsTheDefaultSectionOnly) {
  // Either kind of quote is stripped from a value, and [DEFAULT] continues the section that the
  // file starts with. Key names are case-sensitive, so LOG_FILE does not set LogFile, and keys
  // under [other] are ignored.
  WriteFile(dir_ / "app.conf",
            "# comment\n; other comment\nappname = \"morva\"\nhttpport = '8080'\nupdPort = 0x2000\n"
            "version=3.1.0\n[DEFAULT]\nlog_level = debug\nLOG_FILE = ignored-case\n[other]\nlog_file = nope\n"
            "runmode = nope\n");
  auto [config, failure] = ReadConfig((dir_ / "app.conf").string());
  EXPECT_FALSE(failure);
  EXPECT_EQ(config.Appname, "morva");
  EXPECT_EQ(config.Port, "8080");
  EXPECT_EQ(config.UdpPort, 0x2000);
  EXPECT_EQ(config.Version, "3.1.0");
  EXPECT_EQ(config.LogLevel, "debug");
  EXPECT_EQ(config.LogFile, "");
  EXPECT_EQ(config.Runmode, "");
}

TEST_F(ConfigTest, TheUdpAllowListAndConnectionBoundAreReadButNotShown) {
  WriteFile(dir_ / "app.conf", "appname = morva\nudpAllow = 192.0.2.0/24, 10.0.0.1\nhttpmaxconn = 32\n");
  auto [config, failure] = ReadConfig((dir_ / "app.conf").string());
  EXPECT_EQ(config.UdpAllow, "192.0.2.0/24, 10.0.0.1");
  EXPECT_EQ(config.HttpMaxConn, 32);
  // The line made for display must leave the allow list out, although the record holds it.
  EXPECT_EQ(ConfigLine(config).find("192.0.2"), std::string::npos);
}

TEST_F(ConfigTest, LogMaxSizeIsReadButNotShown) {
  WriteFile(dir_ / "app.conf", "appname = morva\nlog_max_size = 64M\n");
  auto [config, failure] = ReadConfig((dir_ / "app.conf").string());
  EXPECT_EQ(config.LogMaxSize, "64M");
  EXPECT_EQ(ConfigLine(config).find("64M"), std::string::npos);
}

TEST_F(ConfigTest, FleetKeysAreReadButNotShown) {
  WriteFile(dir_ / "app.conf",
            "appname = morva\ndownloadRate = 512k\npollJitter = 17\nsecureViaProxy = true\n"
            "requireSignatures = true\nsignatureForm = v2\ndownloadMaxSize = 4G\ndownloadReserve = 1G\n");
  auto [config, failure] = ReadConfig((dir_ / "app.conf").string());
  EXPECT_EQ(config.DownloadRate, "512k");
  EXPECT_EQ(config.PollJitter, "17");
  EXPECT_EQ(config.SecureViaProxy, "true");
  EXPECT_EQ(config.RequireSignatures, "true");
  EXPECT_EQ(config.SignatureForm, "v2");
  EXPECT_EQ(config.DownloadMaxSize, "4G");
  EXPECT_EQ(config.DownloadReserve, "1G");
  EXPECT_EQ(ConfigLine(config), "{morva   0         }");
}

TEST(FleetKeys, DownloadRateAndPollJitterTexts) {
  const std::pair<const char*, std::optional<std::uint64_t>> rates[] = {
      {"", 0},
      {"0", 0},
      {"2M", std::uint64_t{2} << 20},
      {"512k", 512 << 10},
      {"1000", 1000},
      {"2 M", std::nullopt},
      {"fast", std::nullopt},
      {"-1", std::nullopt},
      {"1.5M", std::nullopt},
  };
  for (const auto& [text, rate] : rates) EXPECT_EQ(DownloadRateOf(text), rate) << text;
  const std::pair<const char*, std::optional<int>> jitters[] = {
      {"", 0},
      {"0", 0},
      {"10", 10},
      {"50", 50},
      {"51", std::nullopt},
      {"-1", std::nullopt},
      {"10%", std::nullopt},
      {"2.5", std::nullopt},
      {" 10", std::nullopt},
      {"ten", std::nullopt},
  };
  for (const auto& [text, percent] : jitters) EXPECT_EQ(PollJitterOf(text), percent) << text;
  // Only the exact word turns it on: whatever else an administrator wrote keeps the requests direct.
  for (const char* text : {"", "false", "True", "TRUE", "1", "yes", "on", "true "})
    EXPECT_FALSE(SecureViaProxyOf(text)) << text;
  EXPECT_TRUE(SecureViaProxyOf("true"));
}

TEST(FleetKeys, SignatureAndDownloadBoundTexts) {
  // The signature keys fail closed: whatever else was written means the stricter setting.
  for (const char* text : {"", "false"}) EXPECT_FALSE(RequireSignaturesOf(text)) << text;
  for (const char* text : {"true", "yes", "1", "False"}) EXPECT_TRUE(RequireSignaturesOf(text)) << text;
  for (const char* text : {"", "v1"}) EXPECT_EQ(SignatureFormsOf(text), SignatureForms::Either) << text;
  for (const char* text : {"v2", "V1", "2", "both"})
    EXPECT_EQ(SignatureFormsOf(text), SignatureForms::RecordOnly) << text;
  EXPECT_EQ(DownloadMaxSizeOf(""), 0u);
  EXPECT_EQ(DownloadMaxSizeOf("4G"), std::uint64_t{4} << 30);
  EXPECT_EQ(DownloadMaxSizeOf("4 G"), std::nullopt);
  EXPECT_EQ(DownloadReserveOf(""), kDefaultDownloadReserve);
  EXPECT_EQ(DownloadReserveOf("0"), (DiskReserve{0, 0}));
  EXPECT_EQ(DownloadReserveOf("1G"), (DiskReserve{std::uint64_t{1} << 30, 0}));
  EXPECT_EQ(DownloadReserveOf("5%"), std::nullopt);
}

TEST(FleetKeys, UnusableValuesAreReportedOnceEach) {
  test::AgentState state;
  state.settings([](AgentSettings& s) {
    s.Con.DownloadRate = "fast";
    s.Con.PollJitter = "60";
    s.Con.SecureViaProxy = "yes";
    s.Con.DownloadMaxSize = "big";
    s.Con.DownloadReserve = "5%";
    s.Con.RequireSignatures = "yes";
    s.Con.SignatureForm = "both";
  });
  test::LogCapture log;
  WarnOfUnusableOptionalKeys();
  EXPECT_EQ(
      log.messages("WARN"),
      (std::vector<std::string>{
          "downloadRate: \"fast\" is no rate; downloads are not capped",
          "pollJitter: \"60\" is no whole percentage from 0 to 50; the agent's loops keep their exact pauses",
          "secureViaProxy: \"yes\" is neither true nor false; the JSON requests to https addresses keep off the "
          "proxy",
          "downloadMaxSize: \"big\" is no size; downloads are not capped",
          "downloadReserve: \"5%\" is no size; downloads leave the larger of 256 MiB and 5 % of their file system "
          "free",
          "requireSignatures: \"yes\" is neither true nor false; taken as true: without the keys file every "
          "package is refused",
          "signatureForm: \"both\" is neither v1 nor v2; taken as v2: only records signed whole (\"recordsig\") "
          "are installed"}));
  for (const char* secureViaProxy : {"", "true", "false"}) {
    state.settings([&](AgentSettings& s) {
      s.Con.DownloadRate = "2M";
      s.Con.PollJitter = "";
      s.Con.SecureViaProxy = secureViaProxy;
      s.Con.DownloadMaxSize = "4G";
      s.Con.DownloadReserve = "";
      s.Con.RequireSignatures = secureViaProxy;
      s.Con.SignatureForm = "v2";
    });
    test::LogCapture quiet;
    WarnOfUnusableOptionalKeys();
    EXPECT_TRUE(quiet.at("WARN").empty()) << secureViaProxy;
  }
}

TEST(LogMaxSize, BytesWithAnOptionalSuffix) {
  // Suffixes multiply by powers of 1024, so 64k is 65536. Signs, blanks, fractions and longer
  // suffixes are rejected. The last case has digits that fit in 64 bits, but 17179869184 is 2^34
  // and G adds a factor of 2^30, so the product is one past the largest value and the overflow has
  // to be caught after the suffix is applied.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"", std::uint64_t{1} << 30},  // absent: the default
      {"0", 0},                      // no bound
      {"4096", 4096},
      {"64k", 64 << 10},
      {"64K", 64 << 10},
      {"10M", 10 << 20},
      {"2G", std::uint64_t{2} << 30},
      {"1.5G", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"G", std::nullopt},
      {"1T", std::nullopt},
      {"1 G", std::nullopt},
      {"1GB", std::nullopt},
      {"0x10", std::nullopt},
      {"18446744073709551616", std::nullopt},  // 2^64
      {"17179869184G", std::nullopt},          // 2^64 bytes
  };
  // An empty optional differs from 0, so bad text cannot be confused with "no bound".
  for (const auto& [text, bytes] : cases) EXPECT_EQ(LogMaxSizeOf(text), bytes) << text;
}

TEST_F(ConfigTest, UdpPortLiterals) {
  // The prefix selects the base: 010 is octal 8 and 0b11 is binary 3. Because of its leading zero
  // 08765 is read as octal, where 8 is no digit, so it gives 0. Text that is no number gives 0 as
  // well, without making the whole read fail.
  const std::pair<const char*, long long> cases[] = {{"8765", 8765}, {"010", 8}, {"08765", 0}, {"abc", 0}, {"0b11", 3}};
  for (const auto& [text, port] : cases) {
    WriteFile(dir_ / "app.conf", std::string("updPort = ") + text + "\n");
    auto [config, failure] = ReadConfig((dir_ / "app.conf").string());
    EXPECT_FALSE(failure) << text;
    EXPECT_EQ(config.UdpPort, port) << text;
  }
}

TEST_F(ConfigTest, ReadConfigFailuresGiveAnEmptyRecordAndAreLogged) {
  // The first line is valid, yet Appname must be empty afterwards: a fault anywhere discards the
  // values that were already read.
  WriteFile(dir_ / "garbage.conf", "appname = x\nthis line has no separator\n");
  testing::internal::CaptureStdout();
  auto [missing, missingFailure] = ReadConfig((dir_ / "none.conf").string());
  auto [garbage, garbageFailure] = ReadConfig((dir_ / "garbage.conf").string());
  std::string console = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(missingFailure);
  EXPECT_EQ(*missingFailure, "open " + (dir_ / "none.conf").string() + ": no such file or directory");
  EXPECT_NE(console.find("load config file fail!" + *missingFailure), std::string::npos);
  ASSERT_TRUE(garbageFailure);
  EXPECT_EQ(garbage.Appname, "");
}

TEST_F(ConfigTest, ConfigLineKeepsTheBlanksOfEmptyFields) {
  Config c;
  c.Appname = "morva";
  c.UdpPort = 8765;
  c.Version = "3.1.0";
  // The runs of blanks carry meaning. Read as fields joined by one blank, the three after "morva"
  // stand for two empty fields before the port.
  EXPECT_EQ(ConfigLine(c), "{morva   8765      3.1.0   }");
}

TEST_F(ConfigTest, InitConfigLoadsEveryValueAndPrintsItsLines) {
  layOut(dir_.path(), "appname = morva\nupdPort = 010\n");
  std::string out = initConfigIn(dir_.path());
  // The program prints the resolved working directory, so links in the temporary path have to be
  // resolved before the comparison.
  auto cwd = std::filesystem::canonical(dir_.path()).string();
  EXPECT_EQ(out, "Con.ProgramPath:\n文件路径：" + cwd + "\n");
  const AgentSettings& s = loaded_;
  EXPECT_EQ(s.Con.Appname, "morva");
  EXPECT_EQ(s.Con.UdpPort, 8);
  EXPECT_EQ(s.InstallPath, std::filesystem::path(cwd).parent_path().string());
  EXPECT_EQ(s.atStart.Frawork, "x86-deb");
  EXPECT_EQ(s.atStart.InterName, "eth0");
  EXPECT_EQ(s.atStart.ServerAddress, "http://127.0.0.1:8000");
  EXPECT_EQ(s.SleepTime, 60e9);
  // A null counts as absent text. The number 1000000 below becomes "1e+06", because it is turned
  // into text with six significant digits.
  EXPECT_EQ(s.UrlActivate, "");
  EXPECT_EQ(s.UrlHelp, "1e+06");
  EXPECT_EQ(s.UniqueCodeType, "true");
  EXPECT_EQ(s.atStart.Hostname, "aa:bb");
  EXPECT_EQ(s.atStart.PathInfluxDB, "10.0.0.1:8089");
  EXPECT_EQ(s.ClientUsedType, "desktop");
  EXPECT_EQ(s.atStart.InitJson.at("Extra"), "kept");
}

TEST_F(ConfigTest, ProgramPathPointsTheJsonFilesElsewhere) {
  // The working directory gets only app.conf, so the values loaded in this test can only come from
  // the JSON files below program_path.
  TempDir program;
  layOut(program.path(), "");
  WriteFile(dir_ / "conf/app.conf", "program_path = " + program.str() + "/\n");
  std::string out = initConfigIn(dir_.path());
  EXPECT_TRUE(out.starts_with("Con.ProgramPath:" + program.str() + "/\n")) << out;
  EXPECT_EQ(loaded_.atStart.Frawork, "x86-deb");
}

TEST_F(ConfigTest, MissingAppConfIsReadTwiceAndReported) {
  WriteFile(dir_ / "conf/init.json", kInitJson);
  WriteFile(dir_ / "conf/telegraf.json", kTelegrafJson);
  std::string out = initConfigIn(dir_.path());
  auto lines = Lines(out);
  std::vector<std::string> printed;
  // Other lines are printed as well, so only the open errors are counted: one for each of the two
  // reads.
  for (const auto& line : lines)
    if (line.starts_with("open ")) printed.push_back(line);
  ASSERT_EQ(printed.size(), 2u) << out;
  EXPECT_EQ(printed[0], "open ./conf/app.conf: no such file or directory");
  EXPECT_EQ(loaded_.Con.UdpPort, 0);
  EXPECT_EQ(loaded_.atStart.Frawork, "x86-deb");
}

TEST_F(ConfigTest, ARequiredKeyMissingOrMistypedIsAStartupFault) {
  struct Case {
    std::string init, telegraf, key;
  };
  // Each row names the key that the fault must mention. Content that is not a JSON object behaves
  // like an empty one, so the fault falls on the first key looked up: Frawork for init.json,
  // hostname for telegraf.json.
  const Case cases[] = {
      {R"({"InterName":"x"})", kTelegrafJson, "\"Frawork\""},
      {std::string(kInitJson).replace(std::string(kInitJson).find("6e10"), 4, "\"60\""), kTelegrafJson,
       "\"SleepTime\""},
      {std::string(kInitJson).replace(std::string(kInitJson).find("\"eth0\""), 6, "12"), kTelegrafJson,
       "\"InterName\""},
      {"not json", kTelegrafJson, "\"Frawork\""},
      {"[1,2]", kTelegrafJson, "\"Frawork\""},
      {kInitJson, R"({"hostname":"h","PathInfluxDB":"p","ReportInterval":"r"})", "\"ClientUsedType\""},
      {kInitJson, "", "\"hostname\""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    layOut(dir.path(), "", c.init, c.telegraf);
    std::string out = initConfigIn(dir.path());
    auto fault = out.find("FAULT:");
    ASSERT_NE(fault, std::string::npos) << c.init;
    // The search starts at the fault, so a key name printed earlier cannot satisfy it.
    EXPECT_NE(out.find(c.key, fault), std::string::npos) << out;
  }
}

TEST_F(ConfigTest, EveryKeyThatUpdatesMustKeepIsOneThatStartUpRequires) {
  // Ties the table used for checking updates to what InitConfig demands. Each key is removed alone
  // from otherwise complete content, so a table entry that start-up does not need fails here.
  for (const RequiredInitKey& required : kRequiredInitKeys) {
    SCOPED_TRACE(required.key);
    auto init = utils::ParseJsonObject(kInitJson).value();
    init.erase(std::string(required.key));
    TempDir dir;
    layOut(dir.path(), "", utils::Json(init).dump());
    std::string out = initConfigIn(dir.path());
    EXPECT_NE(out.find("FAULT:"), std::string::npos) << out;
    EXPECT_NE(out.find("\"" + std::string(required.key) + "\""), std::string::npos) << out;
  }
}

TEST_F(ConfigTest, AFaultInstallsNothing) {
  AgentSettings before;
  before.atStart.ServerAddress = "http://before";
  InstallSettings(before);
  // The first values are good but SleepTime is missing. Frawork must still be empty afterwards,
  // which shows that the good values are not installed one by one before the fault.
  layOut(dir_.path(), "", R"({"Frawork":"x86-rpm","InterName":"eth0","ServerAddress":"http://s"})");
  EXPECT_NE(initConfigIn(dir_.path()).find("FAULT:"), std::string::npos);
  EXPECT_EQ(Live().ServerAddress.Get(), "http://before");
  EXPECT_EQ(Live().Frawork.Get(), "");
  // Live settings are shared by the whole process, so they are cleared for the tests that follow.
  InstallSettings({});
}

TEST(SleepTimeAtStart, BelowZeroIsTakenWithOneWarnAndPausesAreNeverBelowZero) {
  struct Case {
    double sleepTime;
    bool warned;
    std::chrono::nanoseconds pause, tenfold;  // SleepPause() and SleepPause(10), before the runner's floor
  };
  constexpr auto kLongest = std::chrono::nanoseconds::max();
  // The factor is applied before the fraction is cut: 1.5 gives 1 ns, but ten times 1.5 gives 15
  // ns and not 10. A value too large for the duration type is held at its maximum, since
  // converting such a double directly is undefined. Negative zero gives no warning.
  const Case cases[] = {
      {-1, true, 0ns, 0ns},    {-1e300, true, 0ns, 0ns}, {-0.0, false, 0ns, 0ns},
      {1.5, false, 1ns, 15ns}, {6e10, false, 60s, 600s}, {1e300, false, kLongest, kLongest},
  };
  test::AgentState state;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sleepTime);
    state.settings([&](AgentSettings& s) { s.SleepTime = c.sleepTime; });
    // Created anew in each round, so the count covers this case alone.
    test::LogCapture log;
    WarnOfSleepTimeBelowZero();
    EXPECT_EQ(log.at("WARN").size(), c.warned ? 1u : 0u);
    EXPECT_EQ(SleepPause(), c.pause);
    EXPECT_EQ(SleepPause(10), c.tenfold);
  }
  // The pause itself is 0, but the message speaks of 100 ms, the floor that the runner applies
  // later.
  state.settings([](AgentSettings& s) { s.SleepTime = -1; });
  test::LogCapture log;
  WarnOfSleepTimeBelowZero();
  EXPECT_EQ(
      log.messages("WARN"),
      std::vector<std::string>{"conf/init.json: the key \"SleepTime\" holds -1, below 0: its pauses last 100 ms"});
}

TEST(InstallPath, ParentOfTheWorkingDirectory) {
  EXPECT_EQ(InstallPathOf("/opt/morva"), "/opt");
  // The result is the text before the last slash, so a directory directly below the root gives the
  // empty string and not "/".
  EXPECT_EQ(InstallPathOf("/opt"), "");
  EXPECT_EQ(InstallPathOf("/"), "");
}

TEST(ToStringTest, OptionalValueTexts) {
  // The last variable is left without a value and so holds JSON null. It must give the same text
  // as a null pointer, which stands for no value at all.
  utils::Json number = 12.0, big = 1e6, flag = true, null;
  EXPECT_EQ(toString(nullptr), "");
  EXPECT_EQ(toString(&null), "");
  EXPECT_EQ(toString(&number), "12");
  EXPECT_EQ(toString(&big), "1e+06");
  EXPECT_EQ(toString(&flag), "true");
}

TEST(UpgradeWindowSetting, SecondsOrMinutesAndNeverBelowTwiceSleepTime) {
  struct Case {
    const char* text;
    std::optional<std::chrono::seconds> window;
  };
  using std::chrono::seconds;
  for (const Case& c :
       {Case{"", seconds(600)}, Case{"90", seconds(90)}, Case{"15m", seconds(900)}, Case{"0", std::nullopt},
        Case{"-5", std::nullopt}, Case{"1h", std::nullopt}, Case{"m", std::nullopt}, Case{"10 m", std::nullopt}})
    EXPECT_EQ(UpgradeWindowOf(c.text), c.window) << c.text;

  AgentSettings settings;
  settings.Con.UpgradeWindow = "60";
  settings.SleepTime = 45e9;
  test::AgentState state(settings);
  EXPECT_EQ(UpgradeWindow(), seconds(90)) << "twice SleepTime";
  state.settings([](AgentSettings& s) { s.Con.UpgradeWindow = "bad"; });
  EXPECT_EQ(UpgradeWindow(), seconds(600)) << "an unusable value means the default";
}

}  // namespace
}  // namespace morva::file_do
