#include "file_do/initJson.hpp"

#include <fcntl.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "base/fdIo.hpp"
#include "base/uniqueFd.hpp"
#include "base/utf8.hpp"
#include "file_do/file.hpp"
#include "file_do/init.hpp"
#include "log/log.hpp"
#include "utils/stringUtil.hpp"

namespace morva::file_do {
namespace {

// Rewrites of "conf/init.json" come from the address watcher, the web server and the UDP listener;
// one at a time, so that none of them loses another's change.
std::mutex gInitJsonMutex;

constexpr const char* kInitJsonPath = "conf/init.json";

}  // namespace

std::optional<std::string> StartupBreakingUpdate(const utils::JsonMap& update) {
  for (const RequiredInitKey& required : kRequiredInitKeys) {
    auto member = update.find(std::string(required.key));
    if (member == update.end()) continue;
    bool fits = required.isNumber ? member->second.is_number() : member->second.is_string();
    if (!fits)
      return "the key \"" + std::string(required.key) + "\" must hold a JSON " +
             (required.isNumber ? "number" : "string");
  }
  // The start takes such a pause (with a warning); an update must not set one: every loop would
  // then run at the runner's floor, on every terminal the update reaches. -0 is not below 0.
  auto sleepTime = update.find("SleepTime");
  if (sleepTime != update.end() && sleepTime->second.get<double>() < 0)
    return std::string("the key \"SleepTime\" must hold a number of 0 or more");
  return std::nullopt;
}

std::expected<std::string, std::string> UpgradeInitJson(const utils::JsonMap& updateText) {
  std::lock_guard lock(gInitJsonMutex);
  log::Info("UpgradeInitJson Start.");
  // A value that the next start would refuse must never reach the file: under a service manager
  // that restarts the agent, it would fail at every start until someone edits the file.
  if (auto breaking = StartupBreakingUpdate(updateText)) {
    log::Error("init.json update refused: " + base::EscapeForLog(*breaking));
    return std::unexpected(*breaking);
  }

  base::UniqueFd file(::open(kInitJsonPath, O_RDONLY | O_CLOEXEC));
  if (!file) {
    std::string failure = utils::PathError("open", kInitJsonPath, errno);
    log::Error("打开init.json失败: " + failure);
    return std::unexpected(failure);
  }
  auto content = base::ReadAll(file.get());
  if (!content) {
    // What could not be read cannot be decoded.
    std::string failure = utils::PathError("read", kInitJsonPath, content.error());
    log::Error("解码init.json失败: " + failure);
    return std::unexpected(failure);
  }
  file.reset();

  auto decoded = utils::DecodeFirstJson(*content);
  if (decoded && !decoded->is_object()) {
    decoded = std::unexpected("cannot decode a JSON " + std::string(decoded->type_name()) + " into an object");
  }
  if (!decoded) {
    log::Error("解码init.json失败: " + decoded.error());
    return std::unexpected(decoded.error());
  }
  log::Info("解码init.json成功。");

  auto& values = decoded->get_ref<utils::JsonMap&>();
  for (const auto& [key, value] : updateText) {
    auto found = values.find(key);
    if (found != values.end() && !found->second.is_null()) found->second = value;
  }

  // The writer indents as it encodes, so there is no separate formatting step that could fail.
  auto text = utils::MarshalJson(*decoded, utils::JsonLayout::Indented);
  if (!text) {
    log::Error("编码init.json失败: " + text.error());
    log::Error("init.json内容: " + utils::LogValueText(values));
    return std::unexpected(text.error());
  }

  if (auto written = WriteFileAtomically(kInitJsonPath, *text); !written) {
    log::Error("再次打开 init.json失败: " + written.error());
    return std::unexpected(written.error());
  }
  log::Info("init.json修改完成!");
  return std::string("OK");
}

void ReWriteInterName(const std::string& name) {
  LiveValues& live = Live();
  live.InterName.Set(name);
  utils::JsonMap copy = live.InitJson.Update([&](utils::JsonMap& json) { json["InterName"] = name; });
  SaveJsonFormat(Settings().Con.ProgramPath + "conf/init.json", utils::Json(std::move(copy)));
}

void ChangeInitJsonMap(const std::string& name, const std::string& newValue) {
  Live().InitJson.Update([&](utils::JsonMap& json) { json[name] = newValue; });
}

}  // namespace morva::file_do
