/*
 * Parses allow lists of single addresses and CIDR ranges and asks the result about IPv4 and IPv6
 * senders, passed as socket addresses. A list without entries admits everyone. One whose entries
 * are all unusable admits nobody and reports them in their order.
 */
#include "selfServiceManage/udpAllow.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

namespace morva::selfServiceManage {
namespace {

sockaddr_storage sender(const char* address) {
  sockaddr_storage from{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&from);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&from);
  if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else {
    EXPECT_EQ(::inet_pton(AF_INET6, address, &v6->sin6_addr), 1) << address;
    v6->sin6_family = AF_INET6;
  }
  return from;
}

TEST(AllowedSenders, AddressesAndRangesOfBothFamilies) {
  struct Case {
    std::string list;
    std::vector<std::pair<const char*, bool>> senders;
  };
  const Case cases[] = {
      {"", {{"192.0.2.7", true}, {"2001:db8::1", true}}},
      {" , ", {{"192.0.2.7", true}}},
      {"192.0.2.7", {{"192.0.2.7", true}, {"192.0.2.8", false}, {"::ffff:192.0.2.7", true}}},
      {"10.0.0.0/8, 192.0.2.128/25",
       {{"10.255.1.2", true},
        {"11.0.0.1", false},
        {"192.0.2.200", true},
        {"192.0.2.100", false},
        {"::ffff:10.1.1.1", true}}},
      {"192.0.2.1/31", {{"192.0.2.0", true}, {"192.0.2.1", true}, {"192.0.2.2", false}}},
      {"0.0.0.0/0", {{"203.0.113.9", true}, {"2001:db8::1", false}}},
      {"2001:db8::/32", {{"2001:db8:ffff::1", true}, {"2001:db9::1", false}, {"192.0.2.7", false}}},
      {"::1", {{"::1", true}, {"127.0.0.1", false}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> rejected;
    auto allowed = AllowedSenders::Parse(c.list, &rejected);
    EXPECT_TRUE(rejected.empty()) << c.list;
    for (const auto& [address, want] : c.senders)
      EXPECT_EQ(allowed.Allows(sender(address)), want) << c.list << " " << address;
  }
}

TEST(AllowedSenders, EntriesThatAreNoAddressLetNobodyIn) {
  std::vector<std::string> rejected;
  auto allowed = AllowedSenders::Parse("host.example, 192.0.2.0/33, 192.0.2.0/x, 192.0.2.0/, 300.1.1.1", &rejected);
  EXPECT_EQ(rejected,
            (std::vector<std::string>{"host.example", "192.0.2.0/33", "192.0.2.0/x", "192.0.2.0/", "300.1.1.1"}));
  EXPECT_FALSE(allowed.AllowsEveryone());
  EXPECT_FALSE(allowed.Allows(sender("192.0.2.1")));
}

}  // namespace
}  // namespace morva::selfServiceManage
