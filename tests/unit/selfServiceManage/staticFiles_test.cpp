// Which files under the pages' directory are served, and as what.
#include "selfServiceManage/staticFiles.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.hpp"

namespace morva::selfServiceManage {
namespace {

using test::TempDir;
using test::WriteFile;

TEST(StaticFiles, OnlyRegularFilesInsideTheDirectory) {
  TempDir dir;
  const std::string root = (dir / "static").string();
  WriteFile(dir / "static/index.html", "i");
  WriteFile(dir / "static/css/site.css", "c");
  WriteFile(dir / "secret.txt", "s");
  std::filesystem::create_directories(dir / "static/empty");
  // inside-link.css stays under static and is served, while the other two links lead out of it.
  // The link up points at the parent, so up/secret.txt names a file that exists but lies beside
  // static.
  std::filesystem::create_symlink("css/site.css", dir / "static/inside-link.css");
  std::filesystem::create_symlink("../secret.txt", dir / "static/outside-link.txt");
  std::filesystem::create_symlink(dir.path(), dir / "static/up");
  ::mkfifo((dir / "static/fifo").c_str(), 0600);

  // The temporary directory may itself lie behind a link, so its canonical form is needed for the
  // comparison. inside-link.css is expected as css/site.css, not under its own name.
  const std::string real = std::filesystem::canonical(dir.path()).string() + "/static/";
  struct Case {
    std::string relative;
    std::optional<std::string> served;
  };
  // The length 12 in the last case keeps the NUL and the x after the ten characters of index.html;
  // a plain C string would end at the NUL and name a served file.
  const std::vector<Case> cases = {
      {"", real + "index.html"},
      {"index.html", real + "index.html"},
      {"css/site.css", real + "css/site.css"},
      {"./css//site.css", real + "css/site.css"},
      {"inside-link.css", real + "css/site.css"},
      {"outside-link.txt", std::nullopt},
      {"up/secret.txt", std::nullopt},
      {"../secret.txt", std::nullopt},
      {"css/../../secret.txt", std::nullopt},
      {"css/..", std::nullopt},
      {"empty/", std::nullopt},
      {"css", std::nullopt},
      {"fifo", std::nullopt},
      {"missing", std::nullopt},
      {std::string("index.html\0x", 12), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(staticFilePath(root, c.relative), c.served);
  }
  EXPECT_EQ(staticFilePath((dir / "absent").string(), "index.html"), std::nullopt);
}

TEST(StaticFiles, ContentTypesByExtension) {
  EXPECT_EQ(staticContentType("/a/index.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(staticContentType("/a/app.js"), "text/javascript; charset=utf-8");
  // The dot belongs to the directory a.d, so file has no extension and gets the general type.
  EXPECT_EQ(staticContentType("/a.d/file"), "application/octet-stream");
}

}  // namespace
}  // namespace morva::selfServiceManage
