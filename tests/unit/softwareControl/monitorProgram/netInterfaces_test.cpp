/*
 * Tests the text forms of interface flags and hardware addresses, then the listing of the
 * machine's real interfaces. The real list is compared with the kernel's name index and with what
 * the loopback link must look like. The last test swaps the lister through AgentState and checks
 * that the real one returns.
 */
#include "softwareControl/monitorProgram/netInterfaces.hpp"

#include <gtest/gtest.h>

#include <net/if.h>
#include "support/agent_state.hpp"

#include <algorithm>
#include <memory>
#include <set>

#include "base/cHandle.hpp"

namespace morva::softwareControl {
namespace {

TEST(InterfaceText, FlagsInTheirFixedOrder) {
  // No flags gives "0" and not an empty text.
  EXPECT_EQ(FlagsText(0), "0");
  EXPECT_EQ(FlagsText(kFlagRunning | kFlagMulticast | kFlagBroadcast | kFlagUp), "up|broadcast|multicast|running");
  EXPECT_EQ(FlagsText(kFlagLoopback | kFlagUp), "up|loopback");
  EXPECT_EQ(FlagsText(kFlagPointToPoint), "pointtopoint");
  // 0x3f sets all six flags at once and so shows the complete order.
  EXPECT_EQ(FlagsText(0x3f), "up|broadcast|loopback|pointtopoint|multicast|running");
}

TEST(InterfaceText, HardwareAddressInLowerCasePairs) {
  const std::uint8_t six[] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  const std::uint8_t eight[] = {0xFF, 0, 1, 2, 3, 4, 5, 0xAB};
  EXPECT_EQ(HardwareAddrText(six), "0a:1b:2c:3d:4e:5f");
  EXPECT_EQ(HardwareAddrText(eight), "ff:00:01:02:03:04:05:ab");
  EXPECT_EQ(HardwareAddrText({}), "");
}

// The system's list agrees with the kernel's own name index, and the loopback link looks as the
// identity rules expect it: flagged loopback, no hardware address, 127.0.0.1 among its addresses.
TEST(SystemInterfaces, MatchesTheKernelsIndexAndShowsLoopback) {
  auto listed = SystemInterfaces();
  ASSERT_TRUE(listed) << listed.error();
  // Sets of index and name, so the order in which either side lists the links does not matter.
  std::set<std::pair<int, std::string>> kernel, ours;
  base::CHandle<struct if_nameindex, ::if_freenameindex> names(::if_nameindex());
  ASSERT_NE(names, nullptr);
  // The kernel's array has no length; an entry with index 0 ends it.
  for (auto* n = names.get(); n->if_index != 0; ++n) kernel.emplace(static_cast<int>(n->if_index), n->if_name);
  for (const auto& item : *listed) ours.emplace(item.index, item.name);
  EXPECT_EQ(ours, kernel);

  auto lo = std::find_if(listed->begin(), listed->end(), [](const NetInterface& i) { return i.name == "lo"; });
  ASSERT_NE(lo, listed->end());
  EXPECT_TRUE(lo->flags & kFlagLoopback);
  EXPECT_TRUE(lo->flags & kFlagUp);
  EXPECT_EQ(lo->hardwareAddr, "");
  ASSERT_TRUE(lo->addrs);
  std::vector<std::uint8_t> loopback{127, 0, 0, 1};
  EXPECT_TRUE(std::any_of(lo->addrs->begin(), lo->addrs->end(), [&](const InterfaceAddress& a) {
    return a.kind == InterfaceAddress::Kind::Net && a.ip == loopback;
  }));
  for (const auto& item : *listed) {
    if (item.hardwareAddr.empty()) continue;
    // Each byte takes two digits with a colon between bytes, so n bytes give 3n - 1 characters: 6
    // bytes make 17, and 17 % 3 is 2.
    EXPECT_EQ(item.hardwareAddr.size() % 3, 2u) << item.name;
  }
}

TEST(SystemInterfaces, TheListerCanBeReplacedAndRestored) {
  {
    // The replacement lasts as long as this object, so the real lister is asked only after the
    // block has closed.
    test::AgentState state;
    state.interfaces({{7, "made-up", "", 0, {}}});
    auto fake = ListInterfaces();
    ASSERT_TRUE(fake);
    ASSERT_EQ(fake->size(), 1u);
    EXPECT_EQ(fake->front().name, "made-up");
  }
  auto real = ListInterfaces();
  ASSERT_TRUE(real);
  EXPECT_TRUE(std::any_of(real->begin(), real->end(), [](const NetInterface& i) { return i.name == "lo"; }));
}

}  // namespace
}  // namespace morva::softwareControl
