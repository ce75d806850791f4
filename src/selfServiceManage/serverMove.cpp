#include "selfServiceManage/serverMove.hpp"

#include <algorithm>
#include <vector>

#include "file_do/init.hpp"
#include "selfServiceManage/serverAllow.hpp"
#include "selfServiceManage/urlsInfo.hpp"

namespace morva::selfServiceManage {
namespace {

// The built-in default entry's address, when the build names one that no local user can answer.
bool isBuiltInEntry(std::string_view address) {
  const std::string_view builtIn = DefaultPlatformAddress();
  if (builtIn.empty() || address != builtIn) return false;
  auto parsed = ParsePlatformAddress(builtIn);
  return parsed && !parsed->local();
}

std::vector<std::string> offeredBy(MoveAsker asker, const std::string& server) {
  if (asker == MoveAsker::Datagram) return RememberedRemoteDomains(server);
  auto list = getRemotDomains();  // remembers what it got for later datagrams
  return list ? RemoteDomainValues(*list) : std::vector<std::string>{};
}

MoveRefusal notAdmitted(std::string_view address, const PlatformAddress& parsed) {
  std::string text = std::string(address) + " is not an address that the platform offers";
  if (parsed.local()) text += " (it names this machine, where any local user may answer)";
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
  if (isBuiltInEntry(address)) return {};
  const std::vector<std::string> offered = offeredBy(asker, current);
  if (std::ranges::find(offered, address) != offered.end()) return {};
  return std::unexpected(notAdmitted(address, *parsed));
}

}  // namespace morva::selfServiceManage
