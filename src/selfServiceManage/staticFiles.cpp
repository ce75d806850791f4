#include "selfServiceManage/staticFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/ascii.hpp"
#include "base/cHandle.hpp"
#include "base/fdIo.hpp"
#include "base/pathSegments.hpp"
#include "base/uniqueFd.hpp"

namespace morva::selfServiceManage {
namespace {

std::optional<std::string> realPath(const std::string& path) {
  base::CHandle<char, ::free> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace

std::optional<std::string> staticFilePath(const std::string& root, std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos || base::HasParentSegment(relative)) return std::nullopt;
  std::string name(relative);
  if (name.empty() || name.back() == '/') name += "index.html";
  auto realRoot = realPath(root);
  auto realFile = realPath(root + "/" + name);
  if (!realRoot || !realFile) return std::nullopt;
  // Links inside the directory may lead anywhere on disk; only what stays inside is served.
  if (!realFile->starts_with(*realRoot == "/" ? "/" : *realRoot + "/")) return std::nullopt;
  struct stat st {};
  if (::stat(realFile->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return realFile;
}

std::string staticContentType(std::string_view path) {
  struct Type {
    std::string_view extension, type;
  };
  static constexpr std::array<Type, 16> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
  }};
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string extension = base::AsciiLower(path.substr(dot + 1));
    for (const auto& t : kTypes)
      if (t.extension == extension) return std::string(t.type);
  }
  return "application/octet-stream";
}

void serveStatic(const std::string& root, std::string_view relative, httplib::Response& res) {
  auto path = staticFilePath(root, relative);
  if (!path) {
    res.status = 404;
    return;
  }
  auto file = std::make_shared<base::UniqueFd>(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!*file || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    res.status = 404;
    return;
  }
  // Streamed in pieces, so a large file never sits in memory whole.
  res.set_content_provider(static_cast<std::size_t>(st.st_size), staticContentType(*path),
                           [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             char buffer[64 * 1024];
                             std::size_t want = std::min(length, sizeof buffer);
                             ssize_t got = base::ReadSomeAt(file->get(), buffer, want, static_cast<off_t>(offset));
                             // A file cut short while it is being sent ends the answer; the client sees the short body.
                             if (got <= 0) return false;
                             return sink.write(buffer, static_cast<std::size_t>(got));
                           });
}

}  // namespace morva::selfServiceManage
