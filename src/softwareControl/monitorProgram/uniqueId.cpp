#include "softwareControl/monitorProgram/uniqueId.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "file_do/init.hpp"
#include "file_do/initJson.hpp"
#include "file_do/upgradeStore.hpp"
#include "log/log.hpp"
#include "softwareControl/Commond.hpp"
#include "utils/stringUtil.hpp"

namespace morva::softwareControl {
namespace {

// A value computed by the first caller while later callers wait, then only read. Unlike
// std::once_flag it can be opened again for tests.
class OnceValue {
 public:
  // Compute runs with the mutex held, so it must not call Get on the same object. If it throws,
  // done_ stays false and the next caller tries again; an empty result counts as done and is kept.
  template <class Compute>
  std::string Get(Compute&& compute) {
    std::lock_guard lock(mutex_);
    if (!done_) {
      value_ = std::forward<Compute>(compute)();
      done_ = true;
    }
    return value_;
  }

  void Reset() {
    std::lock_guard lock(mutex_);
    done_ = false;
    value_.clear();
  }

 private:
  std::mutex mutex_;
  bool done_ = false;  // guarded by mutex_
  std::string value_;  // guarded by mutex_
};

// In "SN" mode getSn() runs inside the computation of this value, so the lock order is onceMac,
// then onceSn; the serial lookup must not call GetUniqIdentify().
OnceValue onceMac;  // globalUniqIdentify
OnceValue onceSn;   // globalSN

constexpr std::chrono::seconds kRestartDelay{10};
constexpr const char* kRestartCommand = "systemctl restart morva";

// Names of wired and wireless cards in the usual naming schemes (the last is the Chinese
// "Ethernet" that some desktops give their cards); bridges, tunnels and virtual links don't match.
constexpr std::array<std::string_view, 4> strMacNamePrefix{"en", "wlan", "if", "以太"};

struct nameMac {
  std::string name;
  std::string mac;
  int index = 0;
};

// The comparison ignores ASCII case: "enp3s0" and "WLAN0" match, "eth0" and "docker0" do not.
bool hasCardPrefix(const std::string& name) {
  std::string lower = base::AsciiLower(name);
  return std::any_of(strMacNamePrefix.begin(), strMacNamePrefix.end(),
                     [&](std::string_view prefix) { return lower.starts_with(prefix); });
}

}  // namespace

// Goes through the cards by ascending index, returns at once on a remembered one, and otherwise
// collects the usable cards and picks one after the loop. Empty when no card has a usable address.
std::string getHardwareAddr() {
  file_do::LiveValues& live = file_do::Live();
  const std::string remembered = live.Hostname.Get();
  const std::string rememberedCard = live.InterName.Get();
  std::vector<NetInterface> interfaces;
  if (auto listed = ListInterfaces()) {
    interfaces = std::move(*listed);
  } else {
    // A failed listing goes on with no interfaces, which ends in the empty result below.
    log::Error(listed.error());
  }
  // Sorting makes the choice independent of the listing order; cards with equal indexes keep the
  // order they came in.
  std::stable_sort(interfaces.begin(), interfaces.end(),
                   [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });

  std::vector<nameMac> runningMacArr, acrivedMacArr;
  for (const NetInterface& inter : interfaces) {
    const std::string& mac = inter.hardwareAddr;
    log::Info(
        fmt::format("Index:{},Name:{},address:{},Flags:{}", inter.index, inter.name, mac, FlagsText(inter.flags)));
    // The remembered identifier and card win before any rule, so that the identifier survives a
    // card going down or a new card appearing.
    if (!mac.empty() && mac == remembered) {
      log::Info("returnMacAdd-file_do:" + remembered);
      return remembered;
    }
    // Both remembered values are tested in one pass, so the lower index decides: if card 2 has the
    // remembered name and card 3 the remembered address, card 2's address is returned.
    if (!mac.empty() && inter.name == rememberedCard) {
      log::Info("returnMacAdd-InterName:" + mac);
      return mac;
    }
    if ((inter.flags & kFlagLoopback) || inter.flags == 0) continue;
    if (mac.empty()) continue;
    if (inter.flags & kFlagRunning) {
      runningMacArr.push_back({inter.name, mac, inter.index});
    } else {
      acrivedMacArr.push_back({inter.name, mac, inter.index});
    }
  }

  // Running cards come first, but a name prefix outweighs that: with docker0 running and enp3s0
  // down, enp3s0 is chosen. The order decides among several matches, or when no name matches.
  std::vector<nameMac> candidates = std::move(runningMacArr);
  candidates.insert(candidates.end(), acrivedMacArr.begin(), acrivedMacArr.end());
  if (candidates.empty()) {
    log::Info("returnMacAdd-NULL:");
    return {};
  }
  auto chosen =
      std::find_if(candidates.begin(), candidates.end(), [](const nameMac& c) { return hasCardPrefix(c.name); });
  if (chosen == candidates.end()) chosen = candidates.begin();

  // Reached for a fresh choice; both remembered paths return earlier and write nothing.
  file_do::ReWriteInterName(chosen->name);
  live.Hostname.Set(chosen->mac);
  log::Info("returnMacAdd-runningMac:" + chosen->mac);
  return chosen->mac;
}

std::optional<std::string> getIpFromAddr(const InterfaceAddress& address) {
  if (address.kind == InterfaceAddress::Kind::Other) return std::nullopt;
  const std::vector<std::uint8_t>& ip = address.ip;
  std::array<std::uint8_t, 4> v4{};
  if (ip.size() == 4) {
    std::copy(ip.begin(), ip.end(), v4.begin());
  } else if (ip.size() == 16 && std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
             ip[10] == 0xff && ip[11] == 0xff) {
    std::copy(ip.begin() + 12, ip.end(), v4.begin());  // IPv4-mapped
  } else {
    return std::nullopt;  // missing, ::1 or any other IPv6 address
  }
  if (v4[0] == 127) return std::nullopt;
  return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
}

// Takes the first usable address of the interfaces that are up, unless a later one equals the
// remembered Hostname.
std::optional<std::string> externalIP() {
  auto listed = ListInterfaces();
  if (!listed) return std::nullopt;
  file_do::LiveValues& live = file_do::Live();
  const std::string remembered = live.Hostname.Get();
  std::optional<std::string> taken;
  for (const NetInterface& inter : *listed) {
    if (!(inter.flags & kFlagUp) || (inter.flags & kFlagLoopback)) continue;
    // One interface whose addresses cannot be listed ends the search without a result, even if an
    // address was already taken; Hostname then stays as it was.
    if (!inter.addrs) return std::nullopt;
    for (const InterfaceAddress& address : *inter.addrs) {
      auto ip = getIpFromAddr(address);
      log::Info("hostname-ip: " + ip.value_or("<nil>"));
      if (!ip) continue;
      if (*ip == remembered) {
        taken = std::move(ip);
        // Leaves the address loop alone; later interfaces are still visited, but with taken set
        // they can replace it just by another exact match.
        break;
      }
      if (!taken) taken = std::move(ip);
    }
  }
  if (taken) live.Hostname.Set(*taken);
  return taken;
}

std::string serialFromDmidecode(std::string_view output) {
  static constexpr std::string_view kLabel = "Serial Number:";
  std::string_view line;
  bool found = false;
  // The bound includes output.size(), so a last line without a line break, or an empty output, is
  // still examined once.
  for (std::size_t start = 0; start <= output.size();) {
    std::size_t end = output.find('\n', start);
    std::string_view piece = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.find(kLabel) != std::string_view::npos) {
      line = piece;
      found = true;
      break;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!found) return {};

  std::string stripped;
  // Cuts every occurrence of the label out of the line: a tab followed by "Serial Number: AB12"
  // leaves a tab, a space and "AB12", which trimming turns into "AB12".
  for (std::size_t start = 0;;) {
    std::size_t at = line.find(kLabel, start);
    stripped += line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (at == std::string_view::npos) break;
    start = at + kLabel.size();
  }
  std::string value = utils::TrimSpace(stripped);
  log::Info("获取到SN: " + base::EscapeForLog(value));
  // "Not Specified" and "N/A" both give the empty text; later lines with the label are not tried.
  std::string lower = base::AsciiLower(value);
  // Firmware without a real number fills the field with a placeholder.
  if (lower.find("specified") != std::string::npos || lower == "n/a") return {};
  return value;
}

std::string getSnByCmd() { return serialFromDmidecode(CommandGetResult("dmidecode -t system")); }

std::string getSn() { return onceSn.Get(getSnByCmd); }

// The type is compared without regard to case, and any value other than "IP" or "SN", the empty
// one included, selects the hardware address. An empty result is kept too, so asking again in this
// process does not search again.
std::string GetUniqIdentify() {
  return onceMac.Get([]() -> std::string {
    std::string type = base::AsciiUpper(file_do::Settings().UniqueCodeType);
    if (type == "IP") return externalIP().value_or(std::string());
    if (type == "SN") return getSn();
    return getHardwareAddr();
  });
}

void CheckUniqueId(const utils::Sleeper& sleeper) {
  log::Info("检查是否能获取到唯一id Strart.");
  std::string identifier = GetUniqIdentify();
  log::Info(base::EscapeForLog(identifier));
  if (!identifier.empty()) {
    log::Info("检查是否能获取到唯一id END.");
    file_do::Live().Hostname.Set(identifier);
    return;
  }
  // Without an identifier the server cannot tell this terminal apart; a fresh start may find a
  // card or an address that was not there yet.
  sleeper(std::stop_token(), kRestartDelay);
  log::Info("检查是否能获取到唯一id Restart.");
  file_do::UpgradeWatch().NoteRestartAsked();
  auto restarted = RunCommand(kRestartCommand);
  log::Info(restarted ? base::EscapeForLog(*restarted) : std::string());
  if (!restarted) log::Error(restarted.error());
}

// Both values must be opened again: with onceSn left closed, "SN" mode would return the old serial
// number.
void ResetIdentityForTest() {
  onceMac.Reset();
  onceSn.Reset();
}

}  // namespace morva::softwareControl
