#include "selfServiceManage/udpUpdate.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/pathSegments.hpp"
#include "file_do/downloadDir.hpp"
#include "file_do/init.hpp"
#include "selfServiceManage/serverMove.hpp"
#include "softwareControl/monitorProgram/launcher.hpp"

namespace morva::selfServiceManage {
namespace {

using Refusal = std::optional<std::string>;
using MemberRule = Refusal (*)(const utils::Json& value);

// The address in front of every request, of the enrolment page and of the help page: whoever
// picks it runs code as root through the install scripts, so a datagram may only choose what the
// last list of the current server offered, what serverAllow admits, or the built-in entry.
Refusal serverAddressRule(const utils::Json& value) {
  if (!value.is_string()) return std::string("must hold a text");
  auto allowed = MayMoveServerTo(value.get_ref<const std::string&>(), MoveAsker::Datagram);
  if (!allowed) return "refused: " + allowed.error().text;
  return std::nullopt;
}

// The directory nearest to `dir` that exists, `dir` itself included; "/" at the least.
std::filesystem::path nearestExisting(const std::filesystem::path& dir) {
  std::filesystem::path at = dir;
  std::error_code ec;
  while (at.has_relative_path() && !std::filesystem::exists(std::filesystem::symlink_status(at, ec)))
    at = at.parent_path();
  return at.empty() ? std::filesystem::path("/") : at;
}

// Whether any user may make entries in the directory nearest to a `dir` that does not exist yet:
// another user could make `dir` there first, and root would never download into it.
bool madeWhereEveryoneWrites(const std::string& dir) {
  const std::filesystem::path base = nearestExisting(dir);
  if (base == std::filesystem::path(dir)) return false;
  struct stat st {};
  return ::lstat(base.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0;
}

bool holdsEntries(const std::string& dir) {
  std::error_code ec;
  const bool empty = std::filesystem::is_empty(dir, ec);
  return !ec && !empty;
}

// The directory that root downloads packages and install scripts into and runs them from, and
// whose stale partial files it removes. A datagram may move it only to a directory of root's alone
// that holds nothing yet: one that already holds files (a system directory) would have the server's
// files replace them under their names.
Refusal downloadPathRule(const utils::Json& value) {
  if (!value.is_string()) return std::string("must hold a text");
  const auto& dir = value.get_ref<const std::string&>();
  if (dir == file_do::Settings().DownloadPath) return std::nullopt;
  if (!dir.starts_with('/') || base::HasParentSegment(dir))
    return std::string("must be an absolute path without \"..\"");
  if (auto problem = file_do::DownloadDirectoryProblem(dir))
    return "names a directory that root does not download into: " + *problem;
  if (madeWhereEveryoneWrites(dir))
    return "names a directory to be made where every user may write (" + nearestExisting(dir).string() +
           "): another user could make it first";
  if (holdsEntries(dir))
    return "names " + dir + ", which holds files already: a datagram moves downloads only to a new or empty directory";
  return std::nullopt;
}

// The characters of a path key's value: an address's path, fragment and query characters that no
// shell gives a meaning. Two of these keys are written into the launcher lines, where a browser
// name such as the builtin eval would have the shell read the address as a command line.
constexpr std::string_view kPathPunctuation = "/-._~#?=%:@+,";

bool isPathCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kPathPunctuation.find(c) != std::string_view::npos;
}

// A path appended to the server's address (APIContext, GetSoftWare, GetInfluxDbAddress, WebContext,
// UrlActivate, UrlHelp): anything but a path could name another host ("@other:9/x") or port.
Refusal pathRule(const utils::Json& value) {
  if (!value.is_string()) return std::string("must hold a text");
  const auto& path = value.get_ref<const std::string&>();
  if (path.empty()) return std::nullopt;
  if (path.front() != '/')
    return std::string("must be empty or begin with \"/\": it is appended to the server's address");
  if (auto bad = std::ranges::find_if_not(path, isPathCharacter); bad != path.end())
    return fmt::format("may hold letters, digits and {} only, not \"{}\"", kPathPunctuation, *bad);
  return std::nullopt;
}

bool isKnownBrowser(std::string_view name) {
  std::string_view known = softwareControl::kBrowserCandidates;
  while (!known.empty()) {
    const auto comma = known.find(',');
    if (known.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    known.remove_prefix(comma + 1);
  }
  return false;
}

// The browsers the launchers run, separated by ",": a datagram may only put the browsers that the
// launchers know in another order. Any other command would read the launcher line's address as
// its own argument: a shell builtin such as eval runs it as a command line, an interpreter as a
// script, and a path may name a file of the sender's choosing.
Refusal browserRule(const utils::Json& value) {
  if (!value.is_string()) return std::string("must hold a text");
  std::string_view names = value.get_ref<const std::string&>();
  while (!names.empty()) {
    const auto comma = names.find(',');
    const std::string_view name = names.substr(0, comma);
    if (!name.empty() && !isKnownBrowser(name))
      return fmt::format("may name only the browsers the launchers know ({}), not \"{}\"",
                         softwareControl::kBrowserCandidates, name);
    if (comma == std::string_view::npos) break;
    names.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

struct KeyRule {
  std::string_view key;
  MemberRule rule;
};

// The keys without a rule, and why they need none: "Frawork" is worked out anew at every start,
// before anything reads it; "InterName" only picks which of the terminal's own cards gives its
// identifier; "UniqueCodeType" picks the identifier's kind (a kind the terminal cannot give makes
// it restart until the file is fixed); "SleepTime" paces the loops (UpgradeInitJson refuses a
// pause below 0, the loops never pause less than 100 ms).
constexpr KeyRule kRules[] = {
    {"APIContext", pathRule},         {"Browser", browserRule},  {"DownloadPath", downloadPathRule},
    {"GetInfluxDbAddress", pathRule}, {"GetSoftWare", pathRule}, {"ServerAddress", serverAddressRule},
    {"UrlActivate", pathRule},        {"UrlHelp", pathRule},     {"WebContext", pathRule},
};

MemberRule ruleOf(std::string_view key) {
  auto found = std::ranges::find(kRules, key, &KeyRule::key);
  return found == std::ranges::end(kRules) ? nullptr : found->rule;
}

}  // namespace

std::optional<std::string> UdpUpdateRefusal(const utils::JsonMap& update) {
  for (const auto& [key, value] : update) {
    MemberRule rule = ruleOf(key);
    if (!rule) continue;
    if (auto refusal = rule(value)) return fmt::format("\"{}\" {}", key, *refusal);
  }
  return std::nullopt;
}

}  // namespace morva::selfServiceManage
