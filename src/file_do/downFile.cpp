#include "file_do/downFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string_view>

#include "base/fdIo.hpp"
#include "base/uniqueFd.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"
#include "utils/cryptoUtil.hpp"
#include "utils/httpUtil.hpp"
#include "utils/stringUtil.hpp"

namespace morva::file_do {

std::expected<std::string, std::string> DownFile(const std::string& name, const std::string& url) {
  log::Info("解压地址:" + base::EscapeForLog(name));
  log::Info("下载地址:" + base::EscapeForLog(url));

  // The file is opened only once an answer has arrived, so a server that is down leaves no file.
  base::UniqueFd file;
  const utils::AnswerHandler onAnswer = [&](const utils::AnswerHead&) -> std::expected<void, std::string> {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int err = errno;
    log::Info("创建文件:" + base::EscapeForLog(name));
    if (fd < 0) {
      auto failure = utils::PathError("open", name, err);
      log::Error("创建文件失败:" + base::EscapeForLog(failure));
      return std::unexpected(failure);
    }
    file.reset(fd);
    return {};
  };
  // The body goes straight to the file: packages run to hundreds of megabytes. A write failure
  // (a full disk) ends the download; the file keeps what was written, and its digest will tell.
  // The digest is taken as the bytes are written, so the file is not read a second time for it.
  std::optional<std::string> writeFailure;
  utils::Md5 digest;
  const utils::BodyHandler onBody = [&](std::string_view piece) {
    auto written = base::WriteAll(file.get(), piece);
    if (!written) writeFailure = utils::PathError("write", name, written.error());
    digest.Update(piece);
    return written.has_value();
  };

  auto fetched = utils::StreamGet(url, onAnswer, onBody);
  if (!fetched) return std::unexpected(fetched.error());
  if (writeFailure) {
    log::Error("写入文件失败:" + base::EscapeForLog(*writeFailure));
    return std::unexpected(*writeFailure);
  }

  if (::fchmod(file.get(), 0755) != 0) {
    auto failure = utils::PathError("chmod", name, errno);
    log::Error("修改文件权限失败:" + base::EscapeForLog(failure));
    return std::unexpected(failure);
  }
  return digest.Hex();
}

}  // namespace morva::file_do
