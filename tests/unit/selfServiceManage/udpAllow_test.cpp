#include "selfServiceManage/udpAllow.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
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

// A local user can send from every address of the terminal: those pass only where an entry names
// them, never by lying in a wider range.
TEST(SenderRefusal, TheTerminalItselfOnlyWhereAnEntryNamesIt) {
  const std::vector<std::string> cards = {"192.168.1.10", "2001:db8::10", "::ffff:10.0.0.5"};
  struct Case {
    std::string list;
    const char* sender;
    const char* refusal;  // the start of it; nullptr: let in
  };
  const Case cases[] = {
      {"", "127.0.0.1", "is a loopback address"},
      {"", "127.8.9.1", "is a loopback address"},
      {"", "::1", "is a loopback address"},
      {"", "::ffff:127.0.0.1", "is a loopback address"},
      {"", "192.168.1.10", "is an address of this terminal"},
      {"", "::ffff:192.168.1.10", "is an address of this terminal"},
      {"", "10.0.0.5", "is an address of this terminal"},
      {"", "2001:db8::10", "is an address of this terminal"},
      {"", "192.168.1.11", nullptr},
      {"127.0.0.1", "127.0.0.1", nullptr},
      {"127.0.0.1", "::ffff:127.0.0.1", nullptr},
      {"127.0.0.1", "127.0.0.2", "is not in udpAllow"},
      {"127.0.0.0/8", "127.0.0.2", nullptr},
      {"127.0.0.0/24", "127.0.0.2", nullptr},
      {"0.0.0.0/0", "127.0.0.1", "is a loopback address"},
      {"::1", "::1", nullptr},
      {"::/0", "::1", "is a loopback address"},
      {"192.168.1.10", "192.168.1.10", nullptr},
      {"192.168.1.10/32", "192.168.1.10", nullptr},
      {"192.168.0.0/16", "192.168.1.10", "is an address of this terminal"},
      {"192.168.0.0/16", "192.168.1.11", nullptr},
      {"192.168.1.0/24, 127.0.0.1", "192.168.1.10", "is an address of this terminal"},
      {"2001:db8::/32", "2001:db8::10", "is an address of this terminal"},
      {"2001:db8::10", "2001:db8::10", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + " / " + c.sender);
    LocalSenders local([&] { return cards; });
    auto refusal = SenderRefusal(AllowedSenders::Parse(c.list), local, sender(c.sender));
    if (!c.refusal) {
      EXPECT_FALSE(refusal) << *refusal;
    } else {
      ASSERT_TRUE(refusal);
      EXPECT_TRUE(refusal->starts_with(c.refusal)) << *refusal;
    }
  }
  LocalSenders local([&] { return cards; });
  EXPECT_EQ(*SenderRefusal({}, local, sender("::ffff:192.168.1.10")),
            "is an address of this terminal, from which every local user can send; to let it in, name it in "
            "udpAllow (udpAllow = 192.168.1.10)");
}

TEST(LocalSenders, TheCardsAreListedAgainOnceTheirListIsASecondOld) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  int listings = 0;
  std::vector<std::string> cards = {"192.0.2.50"};
  LocalSenders local(
      [&] {
        ++listings;
        return cards;
      },
      [&] { return now; });
  EXPECT_TRUE(local.Kind(sender("192.0.2.50")));
  cards = {"192.0.2.51"};  // a new lease
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(local.Kind(sender("192.0.2.51")));
  EXPECT_TRUE(local.Kind(sender("127.0.0.1"))) << "loopback needs no listing";
  EXPECT_EQ(listings, 1);
  now += std::chrono::seconds(1);
  EXPECT_TRUE(local.Kind(sender("192.0.2.51")));
  EXPECT_FALSE(local.Kind(sender("192.0.2.50")));
  EXPECT_EQ(listings, 2);
}

}  // namespace
}  // namespace morva::selfServiceManage
