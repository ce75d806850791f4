#include "softwareControl/monitorProgram/clientInfo.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "support/identity_fixture.hpp"
#include "support/local_server.hpp"
#include "support/log_capture.hpp"
#include "support/put_capture.hpp"
#include "utils/httpUtil.hpp"

namespace morva::softwareControl {
namespace {

using namespace identity_test;
using test::LogCapture;

TEST(CpuFamily, FirstMatchingTestWinsAndUnknownIsArm) {
  // The match looks for a marker inside the name and ignores case, so the newline that uname
  // prints does no harm. "i686" holds no "x86" and therefore ends in the arm default.
  const std::pair<std::string, std::string> cases[] = {
      {"x86_64\n", "x86"},
      {"aarch64\n", "arm"},
      {"armv7l\n", "arm"},
      {"mips64\n", "mips64"},
      {"mips\n", "mips64"},
      {"loongarch64\n", "loong64"},
      {"i686\n", "arm"},
      {"riscv64\n", "arm"},
      {"", "arm"},
      {"X86_64", "x86"},
      {"AArch64", "arm"},
      // The order of the tests decides when a name has two markers.
      {"aarch-mips", "arm"},
      {"mips-x86", "mips64"},
      {"loong-x86", "loong64"},
  };
  for (const auto& [machine, family] : cases) EXPECT_EQ(cpuFamily(machine), family) << machine;
}

class CpuArch : public IdentityFixture {
 protected:
  // Holds the fake system programs; a program that is not added here counts as not installed.
  StubPath stubs_;
};

TEST_F(CpuArch, FamilyAndPackageFormatFromTheSystem) {
  struct Case {
    std::string label, machine;  // empty machine: no uname at all
    bool rpm, dpkg;
    std::string want;
    std::vector<std::string> formatLines;
  };
  // Each package tool found is logged, rpm before dpkg, but dpkg decides when both exist. With
  // neither tool the format is still deb, so "mips64" alone gives "mips64-deb" and no format line.
  const Case cases[] = {
      {"dpkg only", "x86_64", false, true, "x86-deb", {"OS can use debian."}},
      {"rpm only", "x86_64", true, false, "x86-rpm", {"OS can use rpm."}},
      {"both", "aarch64", true, true, "arm-deb", {"OS can use rpm.", "OS can use debian."}},
      {"neither", "mips64", false, false, "mips64-deb", {}},
      {"i686 is no x86 here", "i686", false, true, "arm-deb", {"OS can use debian."}},
      {"loongarch with rpm", "loongarch64", true, false, "loong64-rpm", {"OS can use rpm."}},
      {"uname missing", "", false, true, "arm-deb", {"OS can use debian."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Stubs from the case before must go: a dpkg left over from "dpkg only" would turn the "rpm
    // only" result into x86-deb.
    std::filesystem::remove_all(stubs_.path());
    std::filesystem::create_directories(stubs_.path());
    // The stub answers only to -m. Called with anything else it prints nothing, and the x86 and
    // mips cases would fall to arm.
    if (!c.machine.empty()) stubs_.add("uname", "[ \"$1\" = -m ] && echo " + c.machine);
    if (c.rpm) stubs_.add("rpm", "exit 0");
    if (c.dpkg) stubs_.add("dpkg", "exit 0");
    LogCapture log;
    ChangeCpuArch();
    EXPECT_EQ(file_do::Live().Frawork.Get(), c.want);
    auto info = log.messages("INFO");
    // The machine name is logged as uname printed it, with the line end still on it; a missing
    // uname leaves the text after the colon empty.
    std::vector<std::string> want{"CPU Architech is:" + (c.machine.empty() ? "" : c.machine + "\n")};
    want.insert(want.end(), c.formatLines.begin(), c.formatLines.end());
    want.insert(want.end(), {c.want, "Encoder success", "完成CPU ARCH修改!--" + c.want});
    EXPECT_EQ(info, want);
    // The file and the map in memory are written separately, so both are compared.
    EXPECT_EQ(utils::ParseJsonObject(initText()).value()["Frawork"], c.want);
    EXPECT_EQ(file_do::Live().InitJson.Get()["Frawork"], c.want);
  }
}

TEST_F(CpuArch, RewritesTheFileFromDiskWithOnlyFraworkChanged) {
  stubs_.add("uname", "echo x86_64");
  stubs_.add("dpkg", "exit 0");
  // What the agent loaded at start differs from the disk: the disk wins for every other key.
  file_do::Live().InitJson.Set({{"Frawork", "mips64-rpm"}, {"ServerAddress", "http://stale"}});
  // The keys are unsorted and hold characters that the writer escapes, so the comparison below
  // shows the output format as well as the values.
  test::WriteFile(program_ / "conf/init.json",
                  R"({"a<b":"&","Zeta":{"b":[1,"x"]},"SleepTime":60000000000,"Frawork":"arm-rpm","Browser":""})");
  ChangeCpuArch();
  EXPECT_EQ(initText(),
            "{\n\t\"Browser\": \"\",\n\t\"Frawork\": \"x86-deb\",\n\t\"SleepTime\": 60000000000,\n\t\"Zeta\": {\n"
            "\t\t\"b\": [\n\t\t\t1,\n\t\t\t\"x\"\n\t\t]\n\t},\n\t\"a\\u003cb\": \"\\u0026\"\n}\n");
  EXPECT_EQ(file_do::Live().InitJson.Get(), (utils::JsonMap{{"Frawork", "x86-deb"}, {"ServerAddress", "http://stale"}}))
      << "the in-memory copy changes only its Frawork";
}

TEST_F(CpuArch, AFileThatIsNoObjectIsLeftAlone) {
  stubs_.add("uname", "echo aarch64");
  const std::string path = (program_ / "conf/init.json").string();
  // An array, an object cut short and an empty file: the first is valid JSON of the wrong kind,
  // the other two do not parse, which is why the expected messages differ.
  for (const std::string content : {"[1,2]", "{\"Frawork\":", ""}) {
    test::WriteFile(program_ / "conf/init.json", content);
    LogCapture log;
    ChangeCpuArch();
    // The live value is set even though the file cannot be updated, so the rest of the agent still
    // sees the right platform.
    EXPECT_EQ(file_do::Live().Frawork.Get(), "arm-deb");
    EXPECT_EQ(initText(), content);
    auto errors = log.messages("ERROR");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), content == "[1,2]" ? path + ": a JSON array is no object" : path + ": not valid JSON");
    // The last INFO line still carries the value after the error.
    EXPECT_NE(log.messages("INFO").back().find("arm-deb"), std::string::npos);
  }
  // With the file gone there is nothing to merge into, and ChangeCpuArch must not create a file
  // holding Frawork alone.
  std::filesystem::remove(program_ / "conf/init.json");
  LogCapture log;
  ChangeCpuArch();
  EXPECT_FALSE(std::filesystem::exists(program_ / "conf/init.json"));
  EXPECT_EQ(log.messages("ERROR").back(), "open " + path + ": no such file or directory");
}

// This machine's own value: no stubs, the machine name from the system and the package tools on
// PATH. A build for another processor runs this under user-mode emulation, where the emulator
// answers uname(2) for the emulated processor, and so checks the value the agent reports there.
using ThisMachine = IdentityFixture;

TEST_F(ThisMachine, PlatformValue) {
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  const std::map<std::string, std::string> families{
      {"x86_64", "x86"}, {"aarch64", "arm"}, {"armv7l", "arm"}, {"mips64", "mips64"}, {"loongarch64", "loong64"}};
  auto family = families.find(names.machine);
  if (family == families.end()) GTEST_SKIP() << "no known platform value for the machine " << names.machine;
  auto onPath = [](const std::string& program) {
    std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
      if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
  };
  const std::string format = onPath("dpkg") || !onPath("rpm") ? "deb" : "rpm";

  ChangeCpuArch();
  const std::string frawork = file_do::Live().Frawork.Get();
  RecordProperty("frawork", frawork);
  EXPECT_EQ(frawork, family->second + "-" + format);
}

// --- Client report -------------------------------------------------------------------------------

class ClientReport : public IdentityFixture {
 protected:
  // The base fixture is set up first; the settings, interface and serial number below are then
  // laid over it.
  void SetUp() override {
    IdentityFixture::SetUp();
    settings([](file_do::AgentSettings& s) {
      s.APIContext = "/api";
      s.ClientUsedType = "desktop";
      s.ReportInterval = "60s";
      s.Con.Version = "3.1.0";
    });
    file_do::Live().Frawork.Set("x86-deb");
    stubs_.add("dmidecode", "printf '\\tSerial Number: SER-1\\n'");
    useInterfaces({card(2, "enp1s0", "0a:00:00:00:00:02", kRunningCard)});
    server_.start();
    file_do::Live().ServerAddress.Set(server_.url(""));
  }
  void TearDown() override {
    // Closes the client's kept-open connections first, so that none to this server outlives the
    // test.
    utils::CloseIdleConnections();
    server_.stop();
  }

  StubPath stubs_;
  test::LocalServer server_;
  // Must stay below server_: members are built in the order of declaration, and this one takes the
  // server's routes in its constructor.
  test::PutCapture report_{server_.routes(), "/api/patch/software/terminalInfo", R"({"code":200})"};
};

TEST_F(ClientReport, SendsTheFiveMembers) {
  ReportClientInfo();
  EXPECT_EQ(
      report_.last().body,
      R"({"clientType":"desktop","frawork":"x86-deb","remark":"启动上报.desktop.60s.SER-1","tVersion":"3.1.0","uniqueCode":"0a:00:00:00:00:02"})");
  EXPECT_EQ(report_.last().contentType, "application/json;charset=utf-8");
}

TEST_F(ClientReport, EmptyIntervalAndSerialLeaveTheDots) {
  // The firmware's "Not Specified" counts as no serial number. Both separators stay when the parts
  // around them are empty, so "desktop", "" and "" give "desktop..".
  stubs_.add("dmidecode", "printf '\\tSerial Number: Not Specified\\n'");
  settings([](file_do::AgentSettings& s) { s.ReportInterval = ""; });
  EXPECT_EQ(clientReport()["remark"], "启动上报.desktop..");
}

TEST_F(ClientReport, VerdictDependsOnTheBodyOnly) {
  struct Case {
    std::string answer;
    int status;
    std::vector<std::string> errors;
  };
  // A JSON object counts as success whatever the status or its members say, even {"error":"x"}
  // with 500. An array fails although it came with 200.
  const Case cases[] = {
      {R"({"code":200})", 200, {}},
      {R"({"error":"x"})", 500, {}},
      {"{}", 404, {}},
      {"<html>oops</html>", 500, {"result：", "client report answer: not valid JSON"}},
      {"[]", 200, {"result：", "client report answer: a JSON array is no object"}},
  };
  // The identity is settled at start, before the report.
  GetUniqIdentify();
  // Whatever these two calls log falls before the captures below, which expect exact lists of
  // lines.
  getSn();
  const std::vector<std::string> opening{"上报当前客户端信息!", "上报当前客户端信息------start !",
                                         server_.url("/api/patch/software/terminalInfo")};
  for (const auto& c : cases) {
    report_.answer(c.status, c.answer);
    LogCapture log;
    ReportClientInfo();
    auto want = opening;
    // The success line appears only when the answer was an object; otherwise INFO ends with the
    // address.
    if (c.errors.empty()) want.push_back("上报当前客户端信息成功!");
    EXPECT_EQ(log.messages("INFO"), want) << c.answer;
    EXPECT_EQ(log.messages("ERROR"), c.errors) << c.answer;
  }
}

TEST_F(ClientReport, NoAnswerIsLoggedTwice) {
  GetUniqIdentify();
  getSn();
  // Nothing listens on this port, so the request fails before there is any answer to judge.
  file_do::Live().ServerAddress.Set("http://127.0.0.1:" + std::to_string(test::DeadPort()));
  LogCapture log;
  ReportClientInfo();
  auto errors = log.messages("ERROR");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[1], "上报当前客户端信息失败：");
  EXPECT_EQ(errors[0], errors[2]) << "the transport failure, by the client and again here";
  // The address is the last INFO line, which shows that no success line followed.
  EXPECT_EQ(log.messages("INFO").back(), file_do::Live().ServerAddress.Get() + "/api/patch/software/terminalInfo");
}

}  // namespace
}  // namespace morva::softwareControl
