#include "selfServiceManage/udpUpdate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/agent_state.hpp"
#include "support/as_nobody.hpp"
#include "support/test_support.hpp"

namespace morva::selfServiceManage {
namespace {

using utils::Json;

TEST(UdpUpdateRefusal, EachKeyIsVettedForWhatItLetsASenderDo) {
  struct Case {
    const char* key;
    Json value;
    const char* refusal;  // nullptr: applied
  };
  const Case cases[] = {
      // Appended to the server's address: a path, or nothing.
      {"APIContext", "/api", nullptr},
      {"APIContext", "", nullptr},
      {"APIContext", "@other.example:9/x", "\"APIContext\" must be empty or begin with \"/\""},
      {"GetSoftWare", "x/list", "\"GetSoftWare\" must be empty or begin with \"/\""},
      {"GetInfluxDbAddress", ".other.example/x", "\"GetInfluxDbAddress\" must be empty or begin with \"/\""},
      {"GetSoftWare", "/patch/software/getSoftWareVersion", nullptr},
      {"UrlHelp", "/#/help?lang=zh-CN,en%20US", nullptr},
      {"UrlHelp", 5, "\"UrlHelp\" must hold a text"},
      {"UrlActivate", nullptr, "\"UrlActivate\" must hold a text"},
      // Written into the launcher lines: nothing a shell would read as a command line.
      {"WebContext", "/web;reboot", "\"WebContext\" may hold letters, digits and /-._~#?=%:@+, only, not \";\""},
      {"UrlActivate", "/#/a&id", "\"UrlActivate\" may hold letters, digits and /-._~#?=%:@+, only, not \"&\""},
      {"WebContext", "/a b", "\"WebContext\" may hold letters, digits and /-._~#?=%:@+, only, not \" \""},
      {"WebContext", "/$(id)", "\"WebContext\" may hold letters, digits and /-._~#?=%:@+, only, not \"$\""},
      // The launchers run it: names of commands, never a file the sender names.
      {"Browser", "firefox,uos-browser", nullptr},
      {"Browser", "", nullptr},
      {"Browser", "/opt/htbrowser/htbrowser.sh,xdg-open", nullptr},
      {"Browser", "/tmp/x", "\"Browser\" may name only the browsers the launchers know"},
      {"Browser", "firefox,../../tmp/x", "\"Browser\" may name only the browsers the launchers know"},
      {"Browser", "eval", "\"Browser\" may name only the browsers the launchers know"},
      {"Browser", "sh", "\"Browser\" may name only the browsers the launchers know"},
      {"Browser", "firefox ", "\"Browser\" may name only the browsers the launchers know"},
      // No rule of their own.
      {"Frawork", "anything", nullptr},
      {"InterName", "eth1", nullptr},
      {"UniqueCodeType", "SN", nullptr},
      {"SleepTime", 0, nullptr},
      {"NoSuchKey", "/../x;y", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    auto refusal = UdpUpdateRefusal({{c.key, c.value}});
    if (!c.refusal) {
      EXPECT_FALSE(refusal) << *refusal;
    } else {
      ASSERT_TRUE(refusal);
      EXPECT_TRUE(refusal->starts_with(c.refusal)) << *refusal;
    }
  }
}

// The two keys that decide where root's code comes from and where its files go.
TEST(UdpUpdateRefusal, TheServerAndTheDownloadDirectoryMoveOnlyWhereRootsRulesAllow) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "theirs");
  test::GiveToNobody(dir / "theirs");
  test::WriteFile(dir / "full/file", "x");
  file_do::AgentSettings settings;
  settings.atStart.ServerAddress = "http://192.0.2.1:8000";
  settings.DownloadPath = "/opt/morva-downloads/";
  settings.Con.ServerAllow = "*.fleet.test";
  test::AgentState state(std::move(settings));
  struct Case {
    const char* key;
    Json value;
    std::string refusal;  // empty: applied
  };
  const Case cases[] = {
      {"ServerAddress", "http://192.0.2.1:8000", ""},
      {"ServerAddress", "https://a.fleet.test:8443", ""},
      {"ServerAddress", "http://192.0.2.9:8000",
       "\"ServerAddress\" refused: http://192.0.2.9:8000 is not an address that the platform offers"},
      {"ServerAddress", "http://a.fleet.test@192.0.2.9", "\"ServerAddress\" refused: \"http://a.fleet.test@"},
      {"ServerAddress", 8000, "\"ServerAddress\" must hold a text"},
      {"DownloadPath", "/opt/morva-downloads/", ""},
      {"DownloadPath", (dir / "new/dl/").string(), ""},
      {"DownloadPath", "relative/dl", "\"DownloadPath\" must be an absolute path without \"..\""},
      {"DownloadPath", (dir / "new/../full").string(), "\"DownloadPath\" must be an absolute path without \"..\""},
      {"DownloadPath", (dir / "full").string(),
       "\"DownloadPath\" names " + (dir / "full").string() + ", which holds files"},
      {"DownloadPath", "/etc", "\"DownloadPath\" names /etc, which holds files"},
      {"DownloadPath", (dir / "theirs/dl").string(),
       "\"DownloadPath\" names a directory that root does not download into"},
      {"DownloadPath", "/tmp", "\"DownloadPath\" names a directory that root does not download into"},
      {"DownloadPath", "/tmp/morva-test-not-there/dl",
       "\"DownloadPath\" names a directory to be made where every user may write (/tmp)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    auto refusal = UdpUpdateRefusal({{c.key, c.value}});
    if (c.refusal.empty()) {
      EXPECT_FALSE(refusal) << *refusal;
    } else {
      ASSERT_TRUE(refusal);
      EXPECT_TRUE(refusal->starts_with(c.refusal)) << *refusal;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "new")) << "vetting creates nothing";
}

TEST(UdpUpdateRefusal, OneRefusedMemberRefusesTheWholeUpdate) {
  auto refusal = UdpUpdateRefusal({{"UrlHelp", "/ok"}, {"WebContext", "x"}, {"Browser", "/bin/sh"}});
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->starts_with("\"Browser\"")) << "the first in key order is named: " << *refusal;
  EXPECT_FALSE(UdpUpdateRefusal({}));
}

}  // namespace
}  // namespace morva::selfServiceManage
