// The web server's own rules: which pages may change the agent, which files under the pages'
// directory are served, and how a failed bind reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "selfServiceManage/httpRest.hpp"
#include "selfServiceManage/origins.hpp"
#include "selfServiceManage/staticFiles.hpp"
#include "support/local_server.hpp"
#include "support/test_support.hpp"

namespace morva::selfServiceManage {
namespace {

using test::TempDir;
using test::WriteFile;

TEST(OwnOrigins, OnlyThePagesOwnOriginsMayChangeTheAgent) {
  struct Case {
    std::string configured;
    // Tells a missing Origin header from an empty one: without the header the request is allowed,
    // with an empty value it is refused.
    bool hasOrigin;
    std::string origin;
    bool allowed;
  };
  // Scheme, host and port must all fit, with nothing after the port: https, 8081, a missing port
  // or a trailing slash is refused. Host names match in either case, and the configured ::1
  // appears in brackets in the origin.
  const std::vector<Case> cases = {
      {"", false, "", true},  // no web page behind the request
      {"", true, "http://127.0.0.1:8080", true},
      {"", true, "http://localhost:8080", true},
      {"", true, "http://LOCALHOST:8080", true},
      {"", true, "http://127.0.0.1:8081", false},
      {"", true, "https://127.0.0.1:8080", false},
      {"", true, "http://127.0.0.1:8080/", false},
      {"", true, "http://127.0.0.1", false},
      {"", true, "http://evil.example", false},
      {"", true, "null", false},
      {"", true, "", false},
      {"10.1.2.3", true, "http://10.1.2.3:8080", true},
      {"10.1.2.3", true, "http://10.1.2.4:8080", false},
      {"Terminal.Local", true, "http://terminal.local:8080", true},
      {"::1", true, "http://[::1]:8080", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured + " " + c.origin);
    EXPECT_EQ(OwnOrigins(c.configured, 8080).allows(c.hasOrigin, c.origin), c.allowed);
  }
}

TEST(StaticFiles, OnlyRegularFilesInsideTheDirectory) {
  TempDir dir;
  const std::string root = (dir / "static").string();
  WriteFile(dir / "static/index.html", "i");
  WriteFile(dir / "static/css/site.css", "c");
  // Lies beside static, one level above what may be served. The cases try to reach it by .., by
  // css/../.. and through two of the links.
  WriteFile(dir / "secret.txt", "s");
  std::filesystem::create_directories(dir / "static/empty");
  // A relative link target counts from the link's own directory, so this one ends at
  // static/css/site.css and the next at secret.txt beside static.
  std::filesystem::create_symlink("css/site.css", dir / "static/inside-link.css");
  std::filesystem::create_symlink("../secret.txt", dir / "static/outside-link.txt");
  std::filesystem::create_symlink(dir.path(), dir / "static/up");
  ::mkfifo((dir / "static/fifo").c_str(), 0600);

  const std::string real = std::filesystem::canonical(dir.path()).string() + "/static/";
  struct Case {
    std::string relative;
    std::optional<std::string> served;
  };
  // css/.. stays inside the tree but ends at the static directory itself, which is no regular
  // file, so it gives nothing although the empty path gives index.html.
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
  // A root that does not exist gives nullopt as well, not an exception.
  EXPECT_EQ(staticFilePath((dir / "absent").string(), "index.html"), std::nullopt);
}

TEST(StaticFiles, ContentTypesByExtension) {
  EXPECT_EQ(staticContentType("/a/index.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(staticContentType("/a/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(staticContentType("/a.d/file"), "application/octet-stream");
}

TEST(WebServerBind, FailuresNameTheAddress) {
  test::LocalServer other;
  // The other server must be running before Bind is tried, since it is what keeps the port in use.
  other.start();
  WebServer server;
  auto taken = server.Bind("127.0.0.1", std::to_string(other.port()));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "listen tcp 127.0.0.1:" + std::to_string(other.port()) + ": bind: address already in use");
  // 65536 is one above the largest port. 80x and a leading space are refused, though a lenient
  // number parser would read 80 from both.
  for (const std::string port : {"65536", "-1", "80x", " 80"}) {
    auto bad = WebServer().Bind("127.0.0.1", port);
    ASSERT_FALSE(bad) << port;
    EXPECT_EQ(bad.error(), "listen tcp 127.0.0.1:" + port + ": invalid port");
  }
  // An empty port leaves the choice to the system, and Bind returns the number it got, so the test
  // can ask only for more than 0.
  auto any = WebServer().Bind("127.0.0.1", "");
  ASSERT_TRUE(any);
  EXPECT_GT(*any, 0);
}

}  // namespace
}  // namespace morva::selfServiceManage
