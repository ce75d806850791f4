#include "softwareControl/appOta/rememberedList.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errnoText.hpp"
#include "base/fdIo.hpp"
#include "base/utf8.hpp"
#include "file_do/downloadDir.hpp"
#include "file_do/file.hpp"
#include "file_do/init.hpp"
#include "log/log.hpp"
#include "utils/json.hpp"
#include "utils/stringUtil.hpp"

namespace morva::softwareControl {
namespace {

struct Memory {
  bool loaded = false;  // the file was read (once a run)
  std::optional<RememberedList> list;
};

Memory& memory() {
  static Memory m;
  return m;
}

std::string filePath() { return file_do::Settings().Con.ProgramPath + std::string(kRememberedListFile); }

std::optional<RememberedList> listOf(const utils::JsonMap& object) {
  auto address = utils::TextMember(object, "address");
  auto value = utils::TextMember(object, "validator");
  auto kind = utils::TextMember(object, "validatorKind");
  auto body = utils::TextMember(object, "body");
  if (!address || !value || value->empty() || !kind || !body) return std::nullopt;
  auto validatorKind = utils::ValidatorKindNamed(*kind);
  if (!validatorKind || !utils::ParseJsonObject(*body)) return std::nullopt;
  return RememberedList{*address, {*validatorKind, *value}, *body};
}

// Whatever this file says is installed as root, so only a file that root alone can have written is
// read: root's own regular file with one link, not a link, and no write bit for group or others.
std::optional<RememberedList> readFile() {
  const std::string path = filePath();
  auto file = file_do::OpenOwnDownloadFile(path, O_RDONLY);
  if (!file) {
    if (!file.error().absent) log::Warn("the remembered distribution list is not read: " + file.error().why);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    log::Warn("the remembered distribution list is not read: " + path + " may be written by others");
    return std::nullopt;
  }
  auto bytes = base::ReadAll(file->get());
  auto object = bytes ? utils::ParseJsonObject(*bytes) : std::nullopt;
  auto list = object ? listOf(*object) : std::nullopt;
  if (!list) log::Warn("the remembered distribution list is not read: " + path + " does not hold one");
  return list;
}

Memory& loaded() {
  Memory& m = memory();
  if (!std::exchange(m.loaded, true)) m.list = readFile();
  return m;
}

void writeFile(const RememberedList& list) {
  utils::JsonMap object{{"address", list.address},
                        {"validator", list.validator.value},
                        {"validatorKind", std::string(utils::ValidatorKindName(list.validator.kind))},
                        {"body", list.body}};
  const std::string path = filePath();
  // run/ is made by the state file at start; a run without one still keeps the list.
  const std::string dir = file_do::Settings().Con.ProgramPath + "run";
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    log::Warn("the distribution list cannot be kept for a new start: " + utils::PathError("mkdir", dir, errno));
  auto text = utils::MarshalJson(utils::Json(object));
  auto written = text ? file_do::WriteFileAtomicallyNoFollow(path, *text + "\n", 0600)
                      : std::expected<void, std::string>(std::unexpected(text.error()));
  if (!written)
    log::Warn("the distribution list cannot be kept for a new start: " + base::EscapeForLog(written.error()));
}

void removeFile() {
  const std::string path = filePath();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) log::Warn(utils::PathError("remove", path, errno));
}

}  // namespace

const RememberedList* RememberedListFor(const std::string& address) {
  Memory& m = loaded();
  return m.list && m.list->address == address ? &*m.list : nullptr;
}

std::vector<std::string> ListConditionFor(const std::string& address) {
  const RememberedList* list = RememberedListFor(address);
  if (!list) return {};
  return {utils::ConditionHeaderOf(list->validator)};
}

void RememberListAnswer(const std::string& address, const utils::AnswerHead& head, const std::string& body,
                        bool bodyIsList) {
  if (head.status != 200) return;
  Memory& m = loaded();
  auto validator = bodyIsList ? utils::ConditionValidatorOf(head) : std::nullopt;
  if (!validator) {
    // A list without a validator cannot be asked for conditionally: the server wants whole polls.
    if (std::exchange(m.list, std::nullopt)) removeFile();
    return;
  }
  RememberedList list{address, *validator, body};
  if (m.list == list) return;
  writeFile(list);
  m.list = std::move(list);
}

void ForgetRememberedListForTest() { memory() = Memory{}; }

}  // namespace morva::softwareControl
