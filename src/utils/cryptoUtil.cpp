#include "utils/cryptoUtil.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "log/log.hpp"
#include "utils/stringUtil.hpp"
#include "utils/uniqueFd.hpp"

namespace morva::utils {
namespace {

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string hexOf(const unsigned char* bytes, unsigned int size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> GetFileMd5(const std::string& fullFile) {
  UniqueFd file(::open(fullFile.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status{};
  // A directory opens, but has no content to digest: it is no file of a package.
  if (file && ::fstat(file.get(), &status) == 0 && S_ISDIR(status.st_mode)) {
    file.reset();
    errno = EISDIR;
  }
  if (!file) {
    std::string failure = PathError("open", fullFile, errno);
    log::Error("打开文件失败，filename=" + fullFile + ", err=" + failure);
    return std::unexpected(failure);
  }
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
    return std::unexpected(std::string("md5: cannot set up the digest"));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read failure midway ends the input there
    EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context.get(), digest, &size);
  return hexOf(digest, size);
}

}  // namespace morva::utils
