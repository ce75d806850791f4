#include "selfServiceManage/urlsInfo.hpp"

#include <mutex>

#include "file_do/init.hpp"
#include "log/log.hpp"
#include "utils/httpUtil.hpp"

#ifndef MORVA_DEFAULT_PLATFORM_NAME
#define MORVA_DEFAULT_PLATFORM_NAME "默认平台"
#endif
#ifndef MORVA_DEFAULT_PLATFORM_ADDRESS
#define MORVA_DEFAULT_PLATFORM_ADDRESS ""
#endif

namespace morva::selfServiceManage {
namespace {

// A JSON text of a string in the agent's JSON form (escapes included).
std::string quoted(const std::string& text) { return utils::MarshalJson(utils::Json(text)).value(); }

std::string textMember(const utils::Json& entry, const char* name, std::size_t index) {
  auto text = utils::TextMember(entry, name);
  if (!text) throw BadRemoteEntry("remote domain entry " + std::to_string(index) + ": \"" + name + "\" is not a text");
  return std::move(*text);
}

// The last list that the platform gave, and which server gave it.
struct RememberedList {
  std::mutex mutex;
  std::string server;               // guarded by mutex
  std::vector<std::string> values;  // guarded by mutex
};

RememberedList& remembered() {
  static RememberedList list;
  return list;
}

void remember(const std::string& server, const utils::Json& list) {
  std::vector<std::string> values = RemoteDomainValues(list);
  RememberedList& last = remembered();
  std::lock_guard lock(last.mutex);
  last.server = server;
  last.values = std::move(values);
}

}  // namespace

std::optional<utils::Json> getRemotDomains() {
  log::Info("获取配置的远程访问地址！");
  const std::string server = file_do::Live().ServerAddress.Get();
  auto answer = utils::GetHttp(server + file_do::Settings().APIContext + std::string(kRemoteDomainsPath));
  log::Info(utils::LogValueText(answer.value_or(utils::JsonMap{})));
  if (!answer) {
    log::Info("获取配置的远程访问地址失败!");
    return std::nullopt;
  }
  auto result = answer->find("result");
  if (result == answer->end() || !result->second.is_array()) {
    log::Info("获取配置的远程访问地址失败!");
    return std::nullopt;
  }
  if (result->second.empty()) {
    log::Info("远程访问地址为空!");
    return std::nullopt;
  }
  const utils::Json& first = result->second.front();
  if (!first.is_object()) {
    log::Info("远程访问地址结果转换失败!");
    return std::nullopt;
  }
  auto value = first.find("value");
  if (value == first.end() || !value->is_string()) {
    log::Info("远程访问地址获取value值失败!");
    return std::nullopt;
  }
  // Only the first entry is tested here; the others are checked as the list is built.
  remember(server, result->second);
  return std::move(result->second);
}

std::vector<std::string> RemoteDomainValues(const utils::Json& list) {
  std::vector<std::string> values;
  if (!list.is_array()) return values;
  for (const auto& entry : list)
    if (auto value = utils::TextMember(entry, "value")) values.push_back(std::move(*value));
  return values;
}

std::vector<std::string> RememberedRemoteDomains(const std::string& server) {
  RememberedList& last = remembered();
  std::lock_guard lock(last.mutex);
  if (last.server != server) return {};
  return last.values;
}

std::string_view DefaultPlatformName() { return MORVA_DEFAULT_PLATFORM_NAME; }
std::string_view DefaultPlatformAddress() { return MORVA_DEFAULT_PLATFORM_ADDRESS; }

std::optional<ServiceDic> BuiltInEntry() {
  if (DefaultPlatformAddress().empty()) return std::nullopt;
  return ServiceDic{std::string(DefaultPlatformName()), std::string(DefaultPlatformAddress()), false};
}

std::vector<ServiceDic> offeredAddresses(const std::optional<utils::Json>& remote, const std::string& current,
                                         const std::optional<ServiceDic>& builtIn) {
  std::vector<ServiceDic> list;
  if (remote) {
    std::size_t index = 0;
    for (const auto& entry : *remote) {
      if (!entry.is_object())
        throw BadRemoteEntry("remote domain entry " + std::to_string(index) + " is not an object");
      list.push_back({textMember(entry, "text", index), textMember(entry, "value", index), false});
      ++index;
    }
  } else if (builtIn) {
    list.push_back(*builtIn);
  }
  bool marked = false;
  for (auto& dic : list) {
    if (dic.URL == current) dic.IsSel = marked = true;
  }
  if (!current.empty() && !marked) list.push_back({"", current, true});
  return list;
}

std::string ServiceDicsJson(const std::vector<ServiceDic>& list) {
  std::string out = "[";
  for (const auto& dic : list) {
    if (out.size() > 1) out += ',';
    out += "{\"name\":" + quoted(dic.Name) + ",\"url\":" + quoted(dic.URL) +
           ",\"isSel\":" + (dic.IsSel ? "true" : "false") + "}";
  }
  return out + "]";
}

}  // namespace morva::selfServiceManage
