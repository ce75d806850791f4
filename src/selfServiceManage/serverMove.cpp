#include "selfServiceManage/serverMove.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "file_do/init.hpp"
#include "selfServiceManage/ipAddress.hpp"
#include "selfServiceManage/origins.hpp"
#include "selfServiceManage/serverAllow.hpp"
#include "selfServiceManage/urlsInfo.hpp"

namespace morva::selfServiceManage {
namespace {

bool isThisMachine(const IpAddress& ip, const std::vector<std::string>& cards) {
  if (ip.loopback() || ip.unspecified()) return true;
  return std::ranges::any_of(cards, [&](const std::string& card) { return ParseIp(card) == ip; });
}

// Whether any address that the host resolves to is this machine's.
bool resolvesHere(const std::string& host, const std::vector<std::string>& cards) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool here = false;
  for (const addrinfo* one = found; one != nullptr && !here; one = one->ai_next) {
    sockaddr_storage peer{};
    std::memcpy(&peer, one->ai_addr, std::min<std::size_t>(one->ai_addrlen, sizeof peer));
    auto ip = IpOf(peer);
    here = ip && isThisMachine(*ip, cards);
  }
  ::freeaddrinfo(found);
  return here;
}

// Whether the address leads to this machine, where any local user may listen on a free port: by
// its name or literal, by a card's address, or by a name that resolves to one of them (the
// terminal's own host name does, to 127.0.1.1 on Debian).
bool namesThisMachine(const PlatformAddress& address) {
  if (address.local()) return true;
  const std::vector<std::string> cards = CardAddresses();
  if (auto ip = ParseIp(address.authority.host)) return isThisMachine(*ip, cards);
  return resolvesHere(address.authority.host, cards);
}

// The built-in default entry's address, when the build names one that no local user can answer.
bool isBuiltInEntry(std::string_view address, const PlatformAddress& parsed) {
  const std::string_view builtIn = DefaultPlatformAddress();
  return !builtIn.empty() && address == builtIn && !namesThisMachine(parsed);
}

std::vector<std::string> offeredBy(MoveAsker asker, const std::string& server) {
  if (asker == MoveAsker::Datagram) return RememberedRemoteDomains(server);
  auto list = getRemotDomains();  // remembers what it got for later datagrams
  return list ? RemoteDomainValues(*list) : std::vector<std::string>{};
}

MoveRefusal notAdmitted(std::string_view address, bool thisMachine) {
  std::string text = std::string(address) + " is not an address that the platform offers";
  if (thisMachine) text += " (it names this machine, where any local user may answer)";
  text += "; an administrator admits it with serverAllow in conf/app.conf";
  return {MoveRefusal::Kind::NotAdmitted, std::move(text)};
}

}  // namespace

std::expected<void, MoveRefusal> MayMoveServerTo(std::string_view address, MoveAsker asker) {
  auto parsed = ParsePlatformAddress(address);
  if (!parsed) return std::unexpected(MoveRefusal{MoveRefusal::Kind::Malformed, parsed.error()});
  const std::string current = file_do::Live().ServerAddress.Get();
  if (address == current) return {};
  if (ServerAllow::Parse(file_do::Settings().Con.ServerAllow).Admits(*parsed)) return {};
  if (isBuiltInEntry(address, *parsed)) return {};
  // Even the platform's own list cannot send the agent to this machine: whoever listens there
  // first would be its server.
  const bool thisMachine = namesThisMachine(*parsed);
  if (!thisMachine) {
    const std::vector<std::string> offered = offeredBy(asker, current);
    if (std::ranges::find(offered, address) != offered.end()) return {};
  }
  return std::unexpected(notAdmitted(address, thisMachine));
}

}  // namespace morva::selfServiceManage
