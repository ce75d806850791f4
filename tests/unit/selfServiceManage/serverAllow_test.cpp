// The addresses the agent may take as its ServerAddress, and which of them serverAllow admits.
#include "selfServiceManage/serverAllow.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::selfServiceManage {
namespace {

TEST(PlatformAddress, TheFormAServerAddressTakes) {
  struct Case {
    const char* text;
    bool taken;
    bool local = false;
  };
  const Case cases[] = {
      {"http://192.0.2.1:8099", true},
      {"https://platform.example.com", true},
      {"https://Platform.Example.com:8443/base/", true},
      {"http://[2001:db8::1]:8000/x", true},
      {"http://127.0.0.1:8000", true, true},
      {"http://127.9.9.9", true, true},
      {"http://localhost:8000", true, true},
      {"http://a.localhost", true, true},
      {"http://[::1]:8000", true, true},
      {"http://0.0.0.0:8000", true, true},
      {"http://[::ffff:127.0.0.1]:8000", true, true},
      {"HTTP://192.0.2.1", false},  // the agent's secure variant looks for "https" in lower case
      {"ftp://192.0.2.1", false},
      {"192.0.2.1:8000", false},
      {"http://", false},
      {"http://:8000", false},
      {"http://user@192.0.2.1", false},
      {"http://user:pw@192.0.2.1", false},
      {"http://192.0.2.1:", false},
      {"http://192.0.2.1:0", false},
      {"http://192.0.2.1:65536", false},
      {"http://192.0.2.1:80a", false},
      {"http://192.0.2.1/a?b=1", false},
      {"http://192.0.2.1/a#b", false},
      {"http://192.0.2.1/a b", false},
      {"http://192.0.2.1/a%2e", false},
      {"http://192.0.2.1\\@evil", false},
      {"http://2001:db8::1/", false},    // an IPv6 address needs its brackets
      {"http://[example.com]/", false},  // and only an IPv6 address has them
      {"http://exa mple.com", false},
      {"http://example.com\n", false},
  };
  for (const Case& c : cases) {
    auto address = ParsePlatformAddress(c.text);
    EXPECT_EQ(address.has_value(), c.taken) << c.text;
    if (address) {
      EXPECT_EQ(address->local(), c.local) << c.text;
    }
  }
  auto address = ParsePlatformAddress("https://Platform.Example.com/Base");
  ASSERT_TRUE(address);
  EXPECT_EQ(address->authority.host, "platform.example.com");
  EXPECT_EQ(address->port(), 443);
  EXPECT_EQ(address->path, "/Base");
}

TEST(ServerAllow, AdmitsAddressesHostsAndHostsBelowADomain) {
  std::vector<std::string> rejected;
  const ServerAllow allow = ServerAllow::Parse(
      " https://platform.example.com:8443/base , 10.0.0.5:8000, [2001:db8::5], *.fleet.example, ftp://x, "
      "*.[::1], a b, http://h/?q",
      &rejected);
  EXPECT_EQ(rejected, (std::vector<std::string>{"ftp://x", "*.[::1]", "a b", "http://h/?q"}));
  struct Case {
    const char* address;
    bool admitted;
  };
  const Case cases[] = {
      {"https://platform.example.com:8443/base", true},
      {"https://PLATFORM.example.com:8443/base", true},
      {"https://platform.example.com:8443/other", false},
      {"http://platform.example.com:8443/base", false},
      {"https://platform.example.com/base", false},
      {"http://10.0.0.5:8000", true},
      {"https://10.0.0.5:8000/any/path", true},
      {"http://10.0.0.5:8001", false},
      {"http://10.0.0.5", false},
      {"http://[2001:db8::5]:1234", true},
      {"https://a.fleet.example", true},
      {"https://b.a.fleet.example:9000/x", true},
      {"https://fleet.example", false},
      {"https://evilfleet.example", false},
      {"http://127.0.0.1:8000", false},
  };
  for (const Case& c : cases) {
    auto address = ParsePlatformAddress(c.address);
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(allow.Admits(*address), c.admitted) << c.address;
  }
  auto local = ParsePlatformAddress("http://127.0.0.1:8000").value();
  EXPECT_FALSE(ServerAllow().Admits(local)) << "no serverAllow admits nothing";
  EXPECT_FALSE(ServerAllow::Parse("ftp://x, , ").Admits(local)) << "a mistyped list admits nothing";
  EXPECT_TRUE(ServerAllow::Parse("*").Admits(local));
  EXPECT_TRUE(ServerAllow::Parse("127.0.0.1").Admits(local));
  EXPECT_EQ(
      ServerAllow::OpenToLocalUsers("*, 127.0.0.1, localhost:8000, 10.0.0.5, [::1], *.localhost, http://127.0.0.1"),
      (std::vector<std::string>{"*", "127.0.0.1", "[::1]"}));
}

}  // namespace
}  // namespace morva::selfServiceManage
