/*
 * Tests the launcher files jihuo.conf and helper.conf, from the choice of a browser to the text on
 * disk. findBrowser picks a command from the setting or the built-in candidates, jihuoLine and
 * helperLine build a shell line around such a command, and InitHostname leaves both lines in
 * client-helper under the install path. Because a shell runs the lines, quoting is tested as
 * closely as content. The Launcher fixture sets the server address, interface and serial number
 * that end up in the activation address.
 */
#include "softwareControl/monitorProgram/launcher.hpp"

#include <gtest/gtest.h>

#include "support/identity_fixture.hpp"
#include "support/log_capture.hpp"

namespace morva::softwareControl {
namespace {

using namespace identity_test;
using namespace std::chrono_literals;
using test::LogCapture;

TEST(LauncherQuoting, ShellWordsAndDoubleQuotedValues) {
  // A word of plain characters stays bare and anything else goes into single quotes. A single
  // quote inside has to close the quoting, be escaped and open it again, so it's becomes
  // 'it'\''s'. An empty word needs '' or it would vanish from the line.
  const std::pair<std::string, std::string> words[] = {
      {"firefox", "firefox"},
      {"/opt/apps/com.360.browser-stable/files/com.360.browser",
       "/opt/apps/com.360.browser-stable/files/com.360.browser"},
      {"my browser", "'my browser'"},
      {"it's", "'it'\\''s'"},
      {"$(reboot)", "'$(reboot)'"},
      {"a=b", "'a=b'"},  // would be an assignment as the first word
      {"~/bin/x", "'~/bin/x'"},
      {"", "''"},
  };
  for (const auto& [text, want] : words) EXPECT_EQ(shellWord(text), want) << text;

  // Between double quotes the shell still interprets the double quote, backslash, dollar and
  // backquote, so just these four get a backslash. The single quote has no meaning there and stays
  // as it is.
  EXPECT_EQ(inDoubleQuotes("plain-0a:1b?&="), "plain-0a:1b?&=");
  EXPECT_EQ(inDoubleQuotes(R"(a"b\c$d`e'f)"), R"(a\"b\\c\$d\`e'f)");
}

TEST(LauncherQuoting, TheTwoLines) {
  EXPECT_EQ(jihuoLine("xdg-open", "http://10.0.0.1:8000", "/web", "/#/terminal/activate", "0a:1b:2c:3d:4e:5f", "PF2ABC",
                      "x86-deb", "desktop"),
            "xdg-open \"http://10.0.0.1:8000/web/#/terminal/activate?hostname=0a:1b:2c:3d:4e:5f&sn=PF2ABC"
            "&framework=x86-deb&clientype=desktop\"");
  // Empty values keep their parameter names, so the query has the same shape in every case.
  EXPECT_EQ(jihuoLine("firefox", "", "", "", "", "", "", ""), "firefox \"?hostname=&sn=&framework=&clientype=\"");
  // Server, context and path are joined with nothing between them: "s", "w" and "a" give "swa".
  // The blank in the serial number is not URL-encoded; the double quotes keep it in one argument.
  EXPECT_EQ(jihuoLine("firefox", "s", "w", "a", "id", "To Be \"Filled\"", "f", "t"),
            R"(firefox "swa?hostname=id&sn=To Be \"Filled\"&framework=f&clientype=t")");
  EXPECT_EQ(helperLine("firefox", "8080"), "firefox \"http://127.0.0.1:8080/index\"");
}

// A launcher runs the line through a shell: whatever the values hold, the browser gets exactly one
// argument, the address as the agent meant it, and nothing else runs.
TEST(LauncherQuoting, HostileValuesStayData) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  // The browser's own name needs quoting too: it has blanks, a single quote and a variable.
  const std::string browser = "odd browser's $HOME";
  auto stub = dir / "bin" / browser;
  // Prints each argument in its own brackets, so an address split in two would show as two lines.
  test::WriteFile(stub, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  ::chmod(stub.c_str(), 0755);

  const std::string serial = "$(touch pwned1)`touch pwned2`\"; touch pwned3; \"\\";
  const std::string line = jihuoLine(browser, "http://h", "/web", "/#/a", "id", serial, "x86-deb", "desk$PATH");
  auto run = test::RunProcess({"/bin/sh", "-c", line}, dir.path(), 10s, {{"PATH", (dir / "bin").string()}});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // One bracket pair means one argument, and $PATH comes through unexpanded.
  EXPECT_EQ(run.out, "[http://h/web/#/a?hostname=id&sn=" + serial + "&framework=x86-deb&clientype=desk$PATH]\n");
  for (const char* file : {"pwned1", "pwned2", "pwned3"}) EXPECT_FALSE(std::filesystem::exists(dir / file));
}

class Launcher : public IdentityFixture {
 protected:
  void SetUp() override {
    IdentityFixture::SetUp();
    settings([&](file_do::AgentSettings& s) {
      s.InstallPath = root_.str();
      s.WebContext = "/web";
      s.UrlActivate = "/#/terminal/activate";
      s.ClientUsedType = "desktop";
      s.Con.Port = "8080";
    });
    file_do::Live().ServerAddress.Set("http://10.0.0.1:8000");
    file_do::Live().Frawork.Set("x86-deb");
    useInterfaces({card(2, "enp1s0", "0a:00:00:00:00:02", kRunningCard)});
    // The serial number contains a double quote, so the escaping is also exercised on the way into
    // the file.
    stubs_.add("dmidecode", "printf '\\tSerial Number: SN\"7\\n'");
  }
  std::string launcherFile(const std::string& name) const { return test::ReadFile(root_ / "client-helper" / name); }

  StubPath stubs_;
};

TEST_F(Launcher, CandidateOrder) {
  // One character over the longest accepted name of 150.
  const std::string tooLong(151, 'b');
  struct Case {
    std::string label, setting;
    std::vector<std::string> installed;
    std::string want;
    bool complains;
  };
  // Names from the setting are split at commas and tried before the built-in ones. The search ends
  // at the first name found: the one that is too long leads to the firefox fallback although
  // xdg-open is installed. Blanks are not trimmed, so " mybrowser" does not find mybrowser.
  const Case cases[] = {
      {"empty setting, xdg-open installed", "", {"xdg-open", "firefox"}, "xdg-open", false},
      {"the setting comes first", "mybrowser", {"xdg-open", "mybrowser"}, "mybrowser", false},
      {"both names of the setting, in order", "nope,second", {"xdg-open", "second"}, "second", false},
      {"the first name of the setting wins", "first,second", {"first", "second"}, "first", false},
      {"a later built-in candidate", "", {"htbrowser.sh", "firefox"}, "htbrowser.sh", false},
      {"a shell built-in counts", "echo", {}, "echo", false},
      {"no browser at all", "", {}, "firefox", true},
      {"a found name over 150 bytes", tooLong, {tooLong, "xdg-open"}, "firefox", true},
      {"a blank is part of the name", " mybrowser", {"mybrowser"}, "firefox", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the programs of the case before, since one left behind could be found in place of the
    // expected one.
    std::filesystem::remove_all(stubs_.path());
    std::filesystem::create_directories(stubs_.path());
    for (const auto& name : c.installed) stubs_.add(name, "exit 0");
    settings([&](file_do::AgentSettings& s) { s.Browser = c.setting; });
    LogCapture log;
    EXPECT_EQ(findBrowser(), c.want);
    bool complained = false;
    // Looks through all errors and compares first lines, so other entries or further lines do not
    // disturb the check.
    for (const auto& e : log.at("ERROR")) complained |= e.firstLine() == "Can't find useful browser!";
    EXPECT_EQ(complained, c.complains);
    if (!c.complains) {
      EXPECT_EQ(log.at("INFO").back().message, c.want + " is the useful browser.");
    }
  }
}

TEST_F(Launcher, ANameFromTheSettingsNeverRuns) {
  const auto marker = root_ / "ran";
  settings([&](file_do::AgentSettings& s) {
    // The commas make three names of this, one each with a semicolon, $( ) and backquotes. Each is
    // looked up as a literal name, and none exists.
    s.Browser = "x;touch " + marker.string() + ",$(touch " + marker.string() + "),`touch " + marker.string() + "`";
  });
  // Makes touch reachable by its bare name, so that a name which did run would leave the marker.
  stubs_.add("touch", "exec /usr/bin/touch \"$@\"");
  EXPECT_EQ(findBrowser(), "firefox");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(Launcher, WritesBothFilesBesideTheProgramDirectory) {
  // InitHostname does not create this directory, so the test has to.
  std::filesystem::create_directories(root_ / "client-helper");
  stubs_.add("xdg-open", "exit 0");
  LogCapture log;
  InitHostname();
  EXPECT_EQ(log.at("INFO").front().message, "To find the userful browser.");
  EXPECT_EQ(launcherFile("jihuo.conf"),
            "xdg-open \"http://10.0.0.1:8000/web/#/terminal/activate?hostname=0a:00:00:00:00:02&sn=SN\\\"7"
            "&framework=x86-deb&clientype=desktop\"");
  EXPECT_EQ(launcherFile("helper.conf"), "xdg-open \"http://127.0.0.1:8080/index\"");
  // New files get mode 0666 less the process umask; with a umask of 022 that is 0644.
  EXPECT_EQ(std::filesystem::status(root_ / "client-helper/helper.conf").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0666 & ~[] {
              // The umask can be read only by setting it, so it is set to 0 and put back at once.
              mode_t mask = ::umask(0);
              ::umask(mask);
              return mask;
            }()));
}

TEST_F(Launcher, RewritesExistingFilesAndFallsBackToFirefox) {
  std::filesystem::create_directories(root_ / "client-helper");
  // The old text is longer than the new line, so a write without truncation would leave its tail
  // behind.
  test::WriteFile(root_ / "client-helper/helper.conf", "an old and much longer line that must go away entirely");
  settings([](file_do::AgentSettings& s) {
    // An empty port leaves the colon in the address, and an empty activation path puts the query
    // right after "/web".
    s.Con.Port = "";
    s.UrlActivate = "";
  });
  InitHostname();
  EXPECT_EQ(launcherFile("helper.conf"), "firefox \"http://127.0.0.1:/index\"");
  EXPECT_TRUE(launcherFile("jihuo.conf").starts_with("firefox \"http://10.0.0.1:8000/web?hostname="));
}

TEST_F(Launcher, AMissingDirectoryIsReportedForEachFileAndNotCreated) {
  LogCapture log;
  InitHostname();
  EXPECT_FALSE(std::filesystem::exists(root_ / "client-helper"));
  auto failures = log.messages("ERROR", "Create file failed. ");
  // One error for each file: the failure of the first does not stop the attempt at the second.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_NE(failures[0].find("jihuo.conf"), std::string::npos);
  EXPECT_NE(failures[1].find("helper.conf"), std::string::npos);
}

}  // namespace
}  // namespace morva::softwareControl
