/*
 * Checks how a terminal gets its unique identifier: from a network card's hardware address, from
 * an IPv4 address, or from the serial number that dmidecode prints. The choosing functions are
 * first tested alone against made-up interface lists and command output. The Identifier tests then
 * go through GetUniqIdentify and CheckUniqueId, with stub commands that record their calls.
 * Hostname and InterName in the live settings are shared state: a lookup reads them as remembered
 * values and stores a new choice there. GetUniqIdentify caches its result, so a test that changes
 * the source has to reset it first. Many expectations are exact log lines, which makes their text
 * and order part of what is tested.
 */
#include "softwareControl/monitorProgram/uniqueId.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/identity_fixture.hpp"
#include "support/log_capture.hpp"

namespace morva::softwareControl {
namespace {

using namespace identity_test;
using test::LogCapture;

// --- MAC choice ---------------------------------------------------------------------------------

class MacChoice : public IdentityFixture {};

// A remembered address or name decides first. Failing that, a card whose name has a preferred
// prefix wins even when it is down, then the first running card, then a card that is down.
// Loopback links and cards without a hardware address never win, and a card with flags 0 wins only
// when it is remembered.
TEST_F(MacChoice, RulesAndRememberedValues) {
  struct Case {
    std::string label;
    std::vector<NetInterface> interfaces;
    // Despite its name, hostname holds a hardware address here, the one chosen earlier.
    std::string hostname, interName;  // remembered values
    std::string want;
    std::string stored;   // InterName written to init.json; empty: nothing written
    std::string verdict;  // the last info line
  };
  const std::string lo = "";  // the kernel gives the loopback link no hardware address
  // Lists are given out of index order in several cases to show that the index decides: eth1 (3)
  // is listed before eth0 (2), and eth0 wins. The remembered values are compared on one card
  // before the next is looked at, so eth0 (2), matching by name, beats br1 (5), matching by
  // address.
  const Case cases[] = {
      {"a card name wins over docker0",
       {card(1, "lo", lo, kLoopback), card(3, "docker0", "02:42:00:00:00:03", kRunningCard),
        card(4, "enp2s0", "00:11:22:33:44:04", kRunningCard)},
       "",
       "",
       "00:11:22:33:44:04",
       "enp2s0",
       "returnMacAdd-runningMac:00:11:22:33:44:04"},
      {"no prefix matches: the first running card",
       {card(3, "eth1", "00:00:00:00:00:03", kRunningCard), card(2, "eth0", "00:00:00:00:00:02", kRunningCard)},
       "",
       "",
       "00:00:00:00:00:02",
       "eth0",
       "returnMacAdd-runningMac:00:00:00:00:00:02"},
      {"the prefix rule looks past a running bridge to a down card",
       {card(2, "br0", "0a:00:00:00:00:02", kRunningCard), card(3, "enp3s0", "0a:00:00:00:00:03", kDownCard)},
       "",
       "",
       "0a:00:00:00:00:03",
       "enp3s0",
       "returnMacAdd-runningMac:0a:00:00:00:00:03"},
      {"running cards come before the others",
       {card(2, "eth0", "0a:00:00:00:00:02", kDownCard), card(3, "vnet0", "0a:00:00:00:00:03", kRunningCard)},
       "",
       "",
       "0a:00:00:00:00:03",
       "vnet0",
       "returnMacAdd-runningMac:0a:00:00:00:00:03"},
      {"prefixes ignore case and include the Chinese name",
       {card(2, "eth0", "0a:00:00:00:00:02", kRunningCard), card(5, "以太网 2", "0a:00:00:00:00:05", kRunningCard)},
       "",
       "",
       "0a:00:00:00:00:05",
       "以太网 2",
       "returnMacAdd-runningMac:0a:00:00:00:00:05"},
      {"upper-case WLAN",
       {card(2, "eth0", "0a:00:00:00:00:02", kRunningCard), card(4, "WLAN0", "0a:00:00:00:00:04", kDownCard)},
       "",
       "",
       "0a:00:00:00:00:04",
       "WLAN0",
       "returnMacAdd-runningMac:0a:00:00:00:00:04"},
      {"remembered address on a down bridge",
       {card(2, "enp1s0", "0a:00:00:00:00:02", kRunningCard), card(5, "br1", "0a:00:00:00:00:05", kDownCard)},
       "0a:00:00:00:00:05",
       "",
       "0a:00:00:00:00:05",
       "",
       "returnMacAdd-file_do:0a:00:00:00:00:05"},
      {"remembered name on a card without flags",
       {card(2, "enp1s0", "0a:00:00:00:00:02", kRunningCard), card(7, "wlp2s0", "0a:00:00:00:00:07", 0)},
       "",
       "wlp2s0",
       "0a:00:00:00:00:07",
       "",
       "returnMacAdd-InterName:0a:00:00:00:00:07"},
      {"remembered values are tried card by card in index order",
       {card(5, "br1", "0a:00:00:00:00:05", kDownCard), card(2, "eth0", "0a:00:00:00:00:02", kDownCard)},
       "0a:00:00:00:00:05",
       "eth0",
       "0a:00:00:00:00:02",
       "",
       "returnMacAdd-InterName:0a:00:00:00:00:02"},
      {"a remembered name without a hardware address is passed over",
       {card(2, "tun0", "", kRunningCard), card(3, "eth0", "0a:00:00:00:00:03", kDownCard)},
       "",
       "tun0",
       "0a:00:00:00:00:03",
       "eth0",
       "returnMacAdd-runningMac:0a:00:00:00:00:03"},
      {"only the loopback link", {card(1, "lo", lo, kLoopback)}, "", "", "", "", "returnMacAdd-NULL:"},
      {"loopback with an address, a card without flags, a card without address",
       {card(1, "lo", "00:00:00:00:00:01", kLoopback), card(2, "enp1s0", "0a:00:00:00:00:02", 0),
        card(3, "wg0", "", kFlagUp | kFlagPointToPoint | kFlagRunning)},
       "",
       "",
       "",
       "",
       "returnMacAdd-NULL:"},
      {"no interfaces", {}, "", "", "", "", "returnMacAdd-NULL:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Called by hand so that each case starts over. The framework also calls SetUp before the test
    // and TearDown after it, so both have to bear being called twice in a row.
    SetUp();
    // Read before the remembered values are set, so an equal text later shows that neither setting
    // them nor the lookup touched the file.
    const std::string before = initText();
    file_do::Live().Hostname.Set(c.hostname);
    file_do::Live().InterName.Set(c.interName);
    useInterfaces(c.interfaces);
    LogCapture log;
    EXPECT_EQ(getHardwareAddr(), c.want);
    auto info = log.messages("INFO");
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.back(), c.verdict);
    // Nothing is stored when a remembered value matched, since there is nothing new to keep, nor
    // when no card qualified.
    if (c.stored.empty()) {
      EXPECT_EQ(initText(), before) << "nothing is stored";
      EXPECT_EQ(file_do::Live().InterName.Get(), c.interName);
      EXPECT_EQ(file_do::Live().Hostname.Get(), c.hostname);
    } else {
      // A fresh choice is remembered in both live values: the card's name in InterName and its
      // address in Hostname.
      EXPECT_EQ(file_do::Live().InterName.Get(), c.stored);
      EXPECT_EQ(file_do::Live().Hostname.Get(), c.want);
      auto onDisk = utils::ParseJsonObject(initText());
      ASSERT_TRUE(onDisk);
      EXPECT_EQ((*onDisk)["InterName"], c.stored);
      EXPECT_EQ((*onDisk)["Keep"], utils::Json::parse("{\"a\":[1,2]}")) << "the other keys are kept";
    }
    TearDown();
  }
}

// The cards are handed over as 4, 2, 1, 3 and logged as 1 to 4. Flag names come in a fixed order
// joined by "|", and a missing address leaves its field empty. All cards are listed before the
// choice is made, so docker0 still appears after the winning enp3s0.
TEST_F(MacChoice, LogsEveryInterfaceInIndexOrderUntilTheVerdict) {
  useInterfaces({card(4, "docker0", "02:42:ac:11:00:01", kFlagUp | kFlagBroadcast | kFlagMulticast),
                 card(2, "enp3s0", "0a:1b:2c:3d:4e:5f", kRunningCard), card(1, "lo", "", kLoopback),
                 card(3, "tun0", "", kFlagPointToPoint | kFlagMulticast | kFlagUp | kFlagRunning)});
  LogCapture log;
  getHardwareAddr();
  EXPECT_EQ(log.messages("INFO"),
            (std::vector<std::string>{
                "Index:1,Name:lo,address:,Flags:up|loopback|running",
                "Index:2,Name:enp3s0,address:0a:1b:2c:3d:4e:5f,Flags:up|broadcast|multicast|running",
                "Index:3,Name:tun0,address:,Flags:up|pointtopoint|multicast|running",
                "Index:4,Name:docker0,address:02:42:ac:11:00:01,Flags:up|broadcast|multicast",
                "Encoder success",
                "returnMacAdd-runningMac:0a:1b:2c:3d:4e:5f",
            }));
}

// A failed listing is treated like an empty one: the result is an empty string, and the single
// info line does not show the cause.
TEST_F(MacChoice, AListingFailureMeansNoCandidate) {
  state_.interfaceLister([] { return InterfaceList(std::unexpected("getifaddrs: out of memory")); });
  LogCapture log;
  EXPECT_EQ(getHardwareAddr(), "");
  EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{"returnMacAdd-NULL:"});
}

TEST_F(MacChoice, AFailedInitJsonWriteStillGivesTheIdentifier) {
  // A directory where the file should be: the write fails and is logged by the JSON writer.
  std::filesystem::remove(program_ / "conf/init.json");
  std::filesystem::create_directory(program_ / "conf/init.json");
  useInterfaces({card(2, "enp1s0", "0a:00:00:00:00:02", kRunningCard)});
  LogCapture log;
  EXPECT_EQ(getHardwareAddr(), "0a:00:00:00:00:02");
  // The live value is set although the file could not be written, so a later lookup in this
  // process can still use the remembered card.
  EXPECT_EQ(file_do::Live().InterName.Get(), "enp1s0");
  ASSERT_EQ(log.at("ERROR").size(), 1u);
  EXPECT_TRUE(log.at("ERROR")[0].firstLine().starts_with("Create file failed.")) << log.at("ERROR")[0].message;
}

// --- Address choice -----------------------------------------------------------------------------

TEST(IpFromAddr, FormsOfOneAddress) {
  struct Case {
    std::string label;
    InterfaceAddress address;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"IPv4 with mask", v4(192, 0, 2, 7), "192.0.2.7"},
      {"bare IPv4", {InterfaceAddress::Kind::Ip, {10, 0, 0, 1}}, "10.0.0.1"},
      {"IPv4-mapped", mapped(198, 51, 100, 9), "198.51.100.9"},
      {"loopback", v4(127, 1, 2, 3), std::nullopt},
      {"mapped loopback", mapped(127, 0, 0, 1), std::nullopt},
      {"IPv6 loopback", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), std::nullopt},
      {"link-local IPv6", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0xfc, 0, 0xff, 0xfe, 0, 0, 1}), std::nullopt},
      {"0xffff in the wrong place", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 1, 2, 3, 4}), std::nullopt},
      {"missing address", {InterfaceAddress::Kind::Net, {}}, std::nullopt},
      {"not an address", {InterfaceAddress::Kind::Other, {192, 0, 2, 7}}, std::nullopt},
      {"odd length", {InterfaceAddress::Kind::Net, {1, 2, 3}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(getIpFromAddr(c.address), c.want) << c.label;
}

class AddressChoice : public IdentityFixture {};

// The result is the first IPv4 address found on a card that is up, unless the remembered address
// turns up, which then wins even on a later card. Unlike the hardware address choice, cards are
// taken in the order the system lists them, not by index.
TEST_F(AddressChoice, UpNonLoopbackCardsAndTheRememberedAddress) {
  const auto ll = v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0xfc, 0, 0xff, 0xfe, 0, 0, 1});
  struct Case {
    std::string label;
    std::vector<NetInterface> interfaces;
    std::string hostname;
    std::optional<std::string> want;
    std::vector<std::string> logged;  // the "hostname-ip: " lines
  };
  const Case cases[] = {
      {"first IPv4 of the first up card, in the system's order",
       {card(1, "lo", "", kLoopback, {v4(127, 0, 0, 1)}), card(5, "eth1", "", kRunningCard, {ll, v4(192, 0, 2, 7)}),
        card(2, "eth0", "", kRunningCard, {v4(192, 0, 2, 2)})},
       "",
       "192.0.2.7",
       {"hostname-ip: <nil>", "hostname-ip: 192.0.2.7", "hostname-ip: 192.0.2.2"}},
      {"IPv6 only", {card(2, "eth0", "", kRunningCard, {ll})}, "", std::nullopt, {"hostname-ip: <nil>"}},
      {"down cards and loopback are skipped",
       {card(1, "lo", "", kLoopback, {v4(127, 0, 0, 1)}), card(2, "eth0", "", kDownCard, {v4(192, 0, 2, 2)})},
       "",
       std::nullopt,
       {}},
      {"up without running counts",
       {card(2, "eth0", "", kFlagUp, {mapped(192, 0, 2, 4)})},
       "",
       "192.0.2.4",
       {"hostname-ip: 192.0.2.4"}},
      {"the remembered address on a later card",
       {card(2, "eth0", "", kRunningCard, {v4(192, 0, 2, 2)}),
        card(3, "eth1", "", kRunningCard, {v4(198, 51, 100, 9)})},
       "198.51.100.9",
       "198.51.100.9",
       {"hostname-ip: 192.0.2.2", "hostname-ip: 198.51.100.9"}},
      {"the remembered address ends the walk of its card only",
       {card(2, "eth0", "", kRunningCard, {v4(192, 0, 2, 7), v4(192, 0, 2, 8), v4(192, 0, 2, 9)}),
        card(3, "eth1", "", kRunningCard, {v4(198, 51, 100, 9)})},
       "192.0.2.8",
       "192.0.2.8",
       {"hostname-ip: 192.0.2.7", "hostname-ip: 192.0.2.8", "hostname-ip: 198.51.100.9"}},
      {"an address list that fails ends everything",
       {card(2, "eth0", "", kRunningCard, {v4(192, 0, 2, 2)}),
        {3, "eth1", "", kRunningCard, std::unexpected(std::string("no addresses"))}},
       "",
       std::nullopt,
       {"hostname-ip: 192.0.2.2"}},
      {"the address list of a down card is never asked",
       {{3, "eth1", "", kDownCard, std::unexpected(std::string("no addresses"))},
        card(2, "eth0", "", kRunningCard, {v4(192, 0, 2, 2)})},
       "",
       "192.0.2.2",
       {"hostname-ip: 192.0.2.2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Set anew for each case, because the previous lookup has left its own result in Hostname.
    file_do::Live().Hostname.Set(c.hostname);
    useInterfaces(c.interfaces);
    LogCapture log;
    EXPECT_EQ(externalIP(), c.want);
    EXPECT_EQ(log.messages("INFO", "hostname-ip: "), c.logged);
    // A found address becomes the remembered one; when none is found, the old value stays.
    EXPECT_EQ(file_do::Live().Hostname.Get(), c.want.value_or(c.hostname));
  }
  state_.interfaceLister([] { return InterfaceList(std::unexpected("getifaddrs: out of memory")); });
  EXPECT_EQ(externalIP(), std::nullopt);
}

// --- Serial number ------------------------------------------------------------------------------

TEST(SerialNumber, FirstSerialLineAndPlaceholders) {
  struct Case {
    std::string label, output, want;
    std::optional<std::string> logged;  // the "获取到SN: " value
  };
  const std::string head = "# dmidecode 3.4\nHandle 0x0001, DMI type 1, 27 bytes\nSystem Information\n";
  // The first line with the label decides, even when it holds a placeholder: "N/A" followed by
  // "XYZ" further down gives an empty serial. Placeholders must match the whole value, ignoring
  // case, so "n/a" is dropped but "n/a-7" is kept. In "Serial Number: Serial Number: 42\r\n" both
  // labels are removed and the rest is trimmed to "42".
  const Case cases[] = {
      {"a real number", head + "\tSerial Number: PF2ABCDE \n\tUUID: 1234\n", "PF2ABCDE", "PF2ABCDE"},
      {"Not Specified", head + "\tSerial Number: Not Specified\n", "", "Not Specified"},
      {"placeholder in any case", head + "\tSerial Number: NOT SPECIFIED\n", "", "NOT SPECIFIED"},
      {"OEM filler is kept", head + "\tSerial Number: To Be Filled By O.E.M.\n", "To Be Filled By O.E.M.",
       "To Be Filled By O.E.M."},
      {"N/A first, a number later", head + "\tSerial Number: N/A\nChassis\n\tSerial Number: XYZ\n", "", "N/A"},
      {"n/a", "\tSerial Number: n/a", "", "n/a"},
      {"n/a inside a longer value counts", "\tSerial Number: n/a-7\n", "n/a-7", "n/a-7"},
      {"every label removed, carriage return trimmed", "Serial Number: Serial Number: 42\r\n", "42", "42"},
      {"empty value", head + "\tSerial Number:\n", "", ""},
      {"no serial line", head + "\tUUID: 1234\n", "", std::nullopt},
      {"no output", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(serialFromDmidecode(c.output), c.want) << c.label;
    auto logged = log.messages("INFO", "获取到SN: ");
    // The value is logged as it was read, before a placeholder is turned into an empty string. An
    // empty value still logs the bare prefix, while output without a serial line logs nothing,
    // which tells the two apart.
    EXPECT_EQ(logged, c.logged ? std::vector<std::string>{"获取到SN: " + *c.logged} : std::vector<std::string>{})
        << c.label;
  }
}

// --- Source, caching and the start-up check -----------------------------------------------------

class Identifier : public IdentityFixture {
 protected:
  void SetUp() override {
    IdentityFixture::SetUp();
    // Each run appends one line to a file under root_, which calls() counts. The doubled
    // backslashes leave \n and \t for the shell's printf to expand.
    stubs_.add("dmidecode", "echo run >> '" + (root_ / "dmidecode.calls").string() +
                                "'\nprintf 'System Information\\n\\tSerial Number: SER-1\\n'");
    // Writes down its arguments, so a test can check the exact restart request; the printed word
    // is expected in the log.
    stubs_.add("systemctl", "echo \"$*\" >> '" + (root_ / "systemctl.calls").string() + "'\necho restarting");
    // One card carries both a hardware address and an IPv4 address, so together with the stub's
    // serial each source gives a different value.
    useInterfaces({card(1, "lo", "", kLoopback, {v4(127, 0, 0, 1)}),
                   card(2, "enp1s0", "0a:00:00:00:00:02", kRunningCard, {v4(192, 0, 2, 7)})});
  }
  // Records the pause before the restart instead of waiting for it.
  utils::Sleeper recordPause() {
    return [this](std::stop_token, std::chrono::nanoseconds d) {
      pauses_.push_back(d);
      // After this result CheckUniqueId goes on to ask for the restart.
      return true;
    };
  }
  // A command that never ran has left no file, which counts as zero calls.
  std::size_t calls(const std::string& name) const {
    auto file = root_ / (name + ".calls");
    return std::filesystem::exists(file) ? test::Lines(test::ReadFile(file)).size() : 0;
  }

  StubPath stubs_;
  std::vector<std::chrono::nanoseconds> pauses_;
};

// The type is compared without regard to case but is not trimmed, so " IP" is not "ip". An empty
// or unknown type falls back to the hardware address.
TEST_F(Identifier, UniqueCodeTypeChoosesTheSource) {
  LogCapture quiet;
  struct Case {
    std::string type, want;
  };
  const Case cases[] = {
      {"", "0a:00:00:00:00:02"},
      {"MAC", "0a:00:00:00:00:02"},
      {"mac", "0a:00:00:00:00:02"},
      {"ip", "192.0.2.7"},
      {"Ip", "192.0.2.7"},
      {" IP", "0a:00:00:00:00:02"},
      {"SN", "SER-1"},
      {"sn", "SER-1"},
      {"serial", "0a:00:00:00:00:02"},
  };
  for (const auto& c : cases) {
    // Without the reset, every row after the first would get the cached hardware address.
    state_.resetIdentity();
    settings([&](file_do::AgentSettings& s) { s.UniqueCodeType = c.type; });
    EXPECT_EQ(GetUniqIdentify(), c.want) << "'" << c.type << "'";
  }
}

TEST_F(Identifier, ComputedOnceForAllCallersAtOnce) {
  LogCapture quiet;
  // Atomic because several threads could get into the lister at once if the result were not
  // guarded, and the count has to show that.
  std::atomic<int> listings{0};
  state_.interfaceLister([&] {
    ++listings;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // keep the others waiting at the gate
    return InterfaceList(std::vector<NetInterface>{card(2, "enp1s0", "0a:00:00:00:00:02", kRunningCard)});
  });
  // Sized before the threads start, so the references they hold stay valid; each thread writes
  // only its own element and needs no lock.
  std::vector<std::string> seen(8);
  {
    // The jthreads join when this block ends, so all results are in place before they are read.
    std::vector<std::jthread> callers;
    for (auto& out : seen) callers.emplace_back([&out] { out = GetUniqIdentify(); });
  }
  for (const auto& id : seen) EXPECT_EQ(id, "0a:00:00:00:00:02");
  EXPECT_EQ(listings, 1);
  EXPECT_EQ(GetUniqIdentify(), "0a:00:00:00:00:02");
  EXPECT_EQ(listings, 1);
}

// The identifier and getSn share one reading: three calls in all, but dmidecode runs once.
TEST_F(Identifier, SerialIsReadOnceAlsoWhenItIsTheIdentifier) {
  LogCapture quiet;
  settings([](file_do::AgentSettings& s) { s.UniqueCodeType = "SN"; });
  EXPECT_EQ(GetUniqIdentify(), "SER-1");
  EXPECT_EQ(getSn(), "SER-1");
  EXPECT_EQ(getSn(), "SER-1");
  EXPECT_EQ(calls("dmidecode"), 1u);
}

// An empty result counts as settled, so the second call neither runs dmidecode again nor logs
// another error. A cache that took empty for "not yet computed" would fail here.
TEST_F(Identifier, AnEmptyIdentifierIsCachedToo) {
  stubs_.add("dmidecode", "echo run >> '" + (root_ / "dmidecode.calls").string() + "'\nexit 1");
  settings([](file_do::AgentSettings& s) { s.UniqueCodeType = "SN"; });
  LogCapture log;
  EXPECT_EQ(GetUniqIdentify(), "");
  EXPECT_EQ(GetUniqIdentify(), "");
  EXPECT_EQ(calls("dmidecode"), 1u);
  ASSERT_EQ(log.at("ERROR").size(), 1u);
  EXPECT_EQ(log.at("ERROR")[0].firstLine(), "命令执行错误: ");
}

// The identifier replaces whatever Hostname held before. Only the first and the last two lines are
// compared, because the lines of the card lookup stand in between.
TEST_F(Identifier, CheckWithAnIdentifierSettlesHostname) {
  file_do::Live().Hostname.Set("old-name");
  LogCapture log;
  CheckUniqueId(recordPause());
  EXPECT_EQ(file_do::Live().Hostname.Get(), "0a:00:00:00:00:02");
  auto info = log.messages("INFO");
  ASSERT_GE(info.size(), 3u);
  EXPECT_EQ(info.front(), "检查是否能获取到唯一id Strart.");
  EXPECT_EQ(std::vector<std::string>(info.end() - 2, info.end()),
            (std::vector<std::string>{"0a:00:00:00:00:02", "检查是否能获取到唯一id END."}));
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(calls("systemctl"), 0u);
}

TEST_F(Identifier, CheckWithoutAnIdentifierWaitsAndAsksForARestart) {
  // "ip" on a terminal whose cards have IPv6 addresses only.
  useInterfaces({card(2, "eth0", "0a:00:00:00:00:02", kRunningCard,
                      {v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2})})});
  // The card has a hardware address, yet it is not used as a substitute: when the chosen source
  // gives nothing, the identifier is empty.
  settings([](file_do::AgentSettings& s) { s.UniqueCodeType = "ip"; });
  LogCapture log;
  CheckUniqueId(recordPause());
  // The pause goes through the given sleeper, so the ten seconds are checked without being spent.
  EXPECT_EQ(pauses_, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(10)});
  EXPECT_EQ(test::Lines(test::ReadFile(root_ / "systemctl.calls")), std::vector<std::string>{"restart morva"});
  // The empty line is the identifier itself being logged. The END line is absent, as this path
  // finishes with the output of the restart command.
  EXPECT_EQ(log.messages("INFO"),
            (std::vector<std::string>{"检查是否能获取到唯一id Strart.", "hostname-ip: <nil>", "",
                                      "检查是否能获取到唯一id Restart.", "shell: systemctl restart morva",
                                      "Running Linux cmd: systemctl restart morva", "restarting"}));
  EXPECT_TRUE(log.at("ERROR").empty());
  EXPECT_EQ(file_do::Live().Hostname.Get(), "");
}

TEST_F(Identifier, AFailedRestartIsLoggedAndStartUpGoesOn) {
  // Prints something before failing, to show that the output of a failed command is dropped: the
  // last info line is empty and the exit status goes to the error log.
  stubs_.add("systemctl", "echo partial; exit 5");
  useInterfaces({card(1, "lo", "", kLoopback)});
  LogCapture log;
  // That this call returns is part of the check: a failed restart neither throws nor is tried
  // again, as the single pause shows.
  CheckUniqueId(recordPause());
  EXPECT_EQ(pauses_.size(), 1u);
  auto info = log.messages("INFO");
  EXPECT_EQ(info.back(), "") << "no output on failure";
  ASSERT_EQ(log.at("ERROR").size(), 1u);
  EXPECT_EQ(log.at("ERROR")[0].firstLine(), "exit status 5");
}

}  // namespace
}  // namespace morva::softwareControl
