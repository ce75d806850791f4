#include "selfServiceManage/udpUpdate.hpp"

#include <gtest/gtest.h>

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
      {"Browser", "/tmp/x", "\"Browser\" may name commands only, without \"/\""},
      {"Browser", "firefox,../../tmp/x", "\"Browser\" may name commands only, without \"/\""},
      // No rule of their own.
      {"Frawork", "anything", nullptr},
      {"InterName", "eth1", nullptr},
      {"UniqueCodeType", "SN", nullptr},
      {"SleepTime", 0, nullptr},
      {"NoSuchKey", "/../x;y", nullptr},
      // Rules of their own to come; every value passes for now.
      {"ServerAddress", "http://192.0.2.9:8000", nullptr},
      {"DownloadPath", "/tmp/", nullptr},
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

TEST(UdpUpdateRefusal, OneRefusedMemberRefusesTheWholeUpdate) {
  auto refusal = UdpUpdateRefusal({{"UrlHelp", "/ok"}, {"WebContext", "x"}, {"Browser", "/bin/sh"}});
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->starts_with("\"Browser\"")) << "the first in key order is named: " << *refusal;
  EXPECT_FALSE(UdpUpdateRefusal({}));
}

}  // namespace
}  // namespace morva::selfServiceManage
