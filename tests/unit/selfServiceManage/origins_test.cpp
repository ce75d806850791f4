// Which requests may change the agent: sent to the agent itself, by its own pages or by no page.
#include "selfServiceManage/origins.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace morva::selfServiceManage {
namespace {

using Values = std::vector<std::string>;

TEST(SameOrigin, OnlyRequestsToTheAgentFromItsOwnPagesMayChangeIt) {
  const auto cards = [] { return Values{"192.0.2.7", "2001:db8::7", "not an address"}; };
  struct Case {
    std::string configured;
    Values hosts, origins;
    bool allowed;
  };
  const Case cases[] = {
      // Loopback names, with and without a page behind the request.
      {"127.0.0.1", {"127.0.0.1:8080"}, {}, true},
      {"127.0.0.1", {"127.0.0.1:8080"}, {"http://127.0.0.1:8080"}, true},
      {"127.0.0.1", {"localhost:8080"}, {"http://LocalHost:8080"}, true},
      {"127.0.0.1", {"127.0.0.1:8080"}, {"http://localhost:8080"}, true},  // both pages are the agent's
      {"127.0.0.1", {"127.9.8.7:8080"}, {}, true},
      {"127.0.0.1", {"[::1]:8080"}, {"http://[::1]:8080"}, true},
      {"127.0.0.1", {"[::ffff:127.0.0.1]:8080"}, {}, true},
      // The configured address, a name or an address.
      {"Terminal.Example", {"terminal.example:8080"}, {"http://terminal.example:8080"}, true},
      {"0.0.0.0", {"0.0.0.0:8080"}, {}, true},
      {"2001:db8::9", {"[2001:DB8:0::9]:8080"}, {"http://[2001:db8::9]:8080"}, true},
      {"terminal.example", {"other.example:8080"}, {}, false},
      // The cards' addresses.
      {"0.0.0.0", {"192.0.2.7:8080"}, {"http://192.0.2.7:8080"}, true},
      {"0.0.0.0", {"[2001:db8::7]:8080"}, {"http://[2001:db8:0::7]:8080"}, true},
      {"0.0.0.0", {"192.0.2.8:8080"}, {}, false},
      // A site whose name leads to the agent: its Host or its Origin gives it away.
      {"0.0.0.0", {"rebind.example:8080"}, {"http://rebind.example:8080"}, false},
      {"0.0.0.0", {"rebind.example:8080"}, {}, false},
      {"127.0.0.1", {"127.0.0.1.rebind.example:8080"}, {}, false},
      {"127.0.0.1", {"127.0.0.1:8080"}, {"http://rebind.example:8080"}, false},
      // Foreign origins.
      {"127.0.0.1", {"127.0.0.1:8080"}, {"null"}, false},
      {"127.0.0.1", {"127.0.0.1:8080"}, {""}, false},
      {"127.0.0.1", {"127.0.0.1:8080"}, {"https://127.0.0.1:8080"}, false},
      {"127.0.0.1", {"127.0.0.1:8080"}, {"http://127.0.0.1:8080/"}, false},
      {"127.0.0.1", {"127.0.0.1:8080"}, {"http://user@127.0.0.1:8080"}, false},
      {"127.0.0.1", {"127.0.0.1:8080"}, {"http://127.0.0.1:8080", "http://127.0.0.1:8080"}, false},
      // Wrong or missing ports.
      {"127.0.0.1", {"127.0.0.1:8081"}, {}, false},
      {"127.0.0.1", {"127.0.0.1:8080"}, {"http://127.0.0.1:8081"}, false},
      {"127.0.0.1", {"127.0.0.1:8080"}, {"http://127.0.0.1"}, false},
      {"127.0.0.1", {"127.0.0.1"}, {}, false},
      {"127.0.0.1", {"127.0.0.1:"}, {}, false},
      {"127.0.0.1", {"127.0.0.1:+8080"}, {}, false},
      {"127.0.0.1", {"127.0.0.1:08080x"}, {}, false},
      // Malformed, missing or repeated Host headers.
      {"127.0.0.1", {}, {}, false},
      {"127.0.0.1", {""}, {}, false},
      {"127.0.0.1", {"127.0.0.1:8080", "127.0.0.1:8080"}, {}, false},
      {"127.0.0.1", {"::1:8080"}, {}, false},
      {"127.0.0.1", {"[127.0.0.1]:8080"}, {}, false},
      {"127.0.0.1", {"[localhost]:8080"}, {}, false},
      {"127.0.0.1", {"local host:8080"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured + " Host " + testing::PrintToString(c.hosts) + " Origin " +
                 testing::PrintToString(c.origins));
    EXPECT_EQ(SameOrigin(c.configured, 8080, cards).allows(c.hosts, c.origins), c.allowed);
  }
}

TEST(SameOrigin, TheDefaultPortNeedsNoNumber) {
  SameOrigin own("127.0.0.1", 80, {});
  EXPECT_TRUE(own.allows({"localhost"}, {"http://localhost"}));
  EXPECT_TRUE(own.allows({"localhost:80"}, {"http://localhost"}));
  EXPECT_FALSE(SameOrigin().allows({"localhost"}, {}));  // a server never bound allows nothing
}

TEST(CardAddresses, ListsNumericAddressesIncludingLoopback) {
  auto addresses = CardAddresses();
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
  for (const auto& address : addresses) {
    unsigned char buffer[16];
    EXPECT_TRUE(::inet_pton(AF_INET, address.c_str(), buffer) == 1 ||
                ::inet_pton(AF_INET6, address.c_str(), buffer) == 1)
        << address;
  }
}

}  // namespace
}  // namespace morva::selfServiceManage
