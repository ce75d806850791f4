#include "softwareControl/monitorProgram/launcher.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "file_do/file.hpp"
#include "file_do/init.hpp"
#include "log/log.hpp"
#include "softwareControl/Commond.hpp"
#include "softwareControl/monitorProgram/uniqueId.hpp"

namespace morva::softwareControl {
namespace {

constexpr std::string_view kFallbackBrowser = "firefox";
// A longer name is no browser anyone installed; it would only bloat the launcher line.
constexpr std::size_t kMaxBrowserBytes = 150;

bool isPlainShellChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+:,./-").find(c) != std::string_view::npos;
}

std::vector<std::string_view> splitAtComma(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    std::size_t at = text.find(',', start);
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

}  // namespace

std::string shellWord(std::string_view text) {
  bool plain = !text.empty();
  for (char c : text) plain = plain && isPlainShellChar(c);
  if (plain) return std::string(text);
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";  // close, an escaped quote, open again
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string inDoubleQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

std::string jihuoLine(std::string_view browser, std::string_view serverAddress, std::string_view webContext,
                      std::string_view urlActivate, std::string_view identifier, std::string_view serial,
                      std::string_view frawork, std::string_view clientType) {
  return fmt::format("{} \"{}{}{}?hostname={}&sn={}&framework={}&clientype={}\"", shellWord(browser),
                     inDoubleQuotes(serverAddress), inDoubleQuotes(webContext), inDoubleQuotes(urlActivate),
                     inDoubleQuotes(identifier), inDoubleQuotes(serial), inDoubleQuotes(frawork),
                     inDoubleQuotes(clientType));
}

std::string helperLine(std::string_view browser, std::string_view port) {
  return fmt::format("{} \"http://127.0.0.1:{}/index\"", shellWord(browser), inDoubleQuotes(port));
}

std::string findBrowser() {
  const std::string sequence = file_do::Settings().Browser + "," + std::string(kBrowserCandidates);
  std::optional<std::string> found;
  for (std::string_view candidate : splitAtComma(sequence)) {
    // One quoted word: a name from the settings must never become a command of its own.
    if (!CommandGetResult("type -t " + shellWord(candidate), {"/bin/bash"}).empty()) {
      found = std::string(candidate);
      log::Info(*found + " is the useful browser.");
      break;
    }
  }
  if (!found || found->size() > kMaxBrowserBytes) {
    log::Error("Can't find useful browser!");
    return std::string(kFallbackBrowser);
  }
  return *found;
}

void InitHostname() {
  log::Info("To find the userful browser.");
  const std::string browser = findBrowser();
  const std::string identifier = GetUniqIdentify();
  const std::string serial = getSn();

  const file_do::AgentSettings& store = file_do::Settings();
  const file_do::LiveValues& live = file_do::Live();
  const std::string dir = store.InstallPath + "/client-helper/";
  file_do::SaveFile(dir + "jihuo.conf",
                    jihuoLine(browser, live.ServerAddress.Get(), store.WebContext, store.UrlActivate, identifier,
                              serial, live.Frawork.Get(), store.ClientUsedType));
  file_do::SaveFile(dir + "helper.conf", helperLine(browser, store.Con.Port));
}

}  // namespace morva::softwareControl
