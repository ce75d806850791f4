/*
 * Runs DownFile against a local HTTP server and checks the returned value, the file on disk and
 * the log lines. Each test that needs an answer registers its route, starts the server and only
 * then asks for the URL. Together they show that any answer counts as a download, whatever its
 * status or completeness, while a missing answer or a failing file is returned as an error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "file_do/downFile.hpp"
#include "support/http_fixture.hpp"
#include "utils/cryptoUtil.hpp"

namespace morva::file_do {
namespace {

using morva::test::DeadPort;
using morva::test::ReadFile;
using morva::test::TempDir;

class DownFileTest : public test::HttpFixture {
 protected:
  // Permission bits only; the mask drops the file type that st_mode also carries.
  static mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }
  TempDir dir_;
};

// The HTTP status does not decide success: the body of a 404 is saved like a package.
TEST_F(DownFileTest, ErrorPageIsStoredAndMadeExecutable) {
  const std::string page = "<html><body>404 page not found</body></html>";
  server_.routes().Get("/pkg.sh", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(page, "text/html");
  });
  server_.start();
  const auto name = (dir_ / "pkg.sh").string();
  const auto url = server_.url("/pkg.sh");
  test::WriteFile(name, std::string(10000, 'o'));  // an older, longer file is replaced whole

  auto result = DownFile(name, url);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(ReadFile(name), page);
  // The file existed already, created without execute bits, so the mode has to be set on an
  // existing file as well.
  EXPECT_EQ(modeOf(name), 0755u);
  EXPECT_EQ(log_.messages("INFO"),
            (std::vector<std::string>{"解压地址:" + name, "下载地址:" + url, "创建文件:" + name}));
  EXPECT_TRUE(log_.messages("ERROR").empty());
}

TEST_F(DownFileTest, LargeBodyArrivesWhole) {
  // 5 MiB and 3 bytes, so the body does not end on a round block boundary.
  std::string body(5 * 1024 * 1024 + 3, '\0');
  // The pattern shifts by one every 4096 bytes (byte 0 is 0, byte 4096 is 1), so a lost or swapped
  // block of that size changes the content.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  server_.routes().Get("/big.deb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  server_.start();
  const auto name = (dir_ / "big.deb").string();

  auto digest = DownFile(name, server_.url("/big.deb"));
  ASSERT_TRUE(digest.has_value());
  EXPECT_TRUE(ReadFile(name) == body);
  EXPECT_EQ(*digest, utils::GetFileMd5(name).value()) << "the digest taken while writing is that of the file";
  EXPECT_EQ(modeOf(name), 0755u);
}

TEST_F(DownFileTest, BodyCutShortKeepsWhatArrived) {
  server_.routes().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    // Announces 1000 bytes, sends 10 and aborts by returning false.
    res.set_content_provider(1000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("first part", 10);
      return false;
    });
  });
  server_.start();
  const auto name = (dir_ / "cut").string();

  // Success despite the 990 missing bytes, so the caller cannot tell a truncated download from
  // this result.
  ASSERT_TRUE(DownFile(name, server_.url("/cut")).has_value());
  EXPECT_EQ(ReadFile(name), "first part");
  EXPECT_EQ(modeOf(name), 0755u);
  EXPECT_TRUE(log_.messages("ERROR").empty());
}

TEST_F(DownFileTest, AFullDiskIsLoggedWithItsCauseAndReturned) {
  server_.routes().Get("/pkg", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(256 * 1024, 'p'), "application/octet-stream");
  });
  server_.start();
  // The device opens normally and fails on writing, which separates this case from a file that
  // cannot be created.
  auto result = DownFile("/dev/full", server_.url("/pkg"));  // every write fails: no space left
  const std::string failure = "write /dev/full: no space left on device";
  EXPECT_EQ(result, std::unexpected(failure));
  EXPECT_EQ(log_.messages("ERROR"), std::vector<std::string>{"写入文件失败:" + failure});
}

TEST_F(DownFileTest, FileThatCannotBeCreatedIsLoggedAndReturned) {
  server_.routes().Get("/pkg", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("data", "application/octet-stream");
  });
  server_.start();
  // The parent directory does not exist, and DownFile does not create it.
  const auto name = (dir_ / "missing" / "pkg").string();

  auto result = DownFile(name, server_.url("/pkg"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "open " + name + ": no such file or directory");
  // This line is logged even though the creation fails, so it marks the attempt.
  EXPECT_EQ(log_.messages("INFO").back(), "创建文件:" + name);
  EXPECT_EQ(log_.messages("ERROR"), std::vector<std::string>{"创建文件失败:" + result.error()});
}

TEST_F(DownFileTest, NoAnswerCreatesNoFileAndLogsNoError) {
  const auto name = (dir_ / "pkg").string();
  // The fixture's server is not started here; the request goes to another port.
  const auto url = "http://127.0.0.1:" + std::to_string(DeadPort()) + "/pkg";

  auto result = DownFile(name, url);
  ASSERT_FALSE(result.has_value());
  // Only the address is checked, leaving the rest of the error text free.
  EXPECT_NE(result.error().find("127.0.0.1"), std::string::npos) << result.error();
  EXPECT_FALSE(std::filesystem::exists(name));
  // The "创建文件" line is absent: the file is created only after an answer has come.
  EXPECT_EQ(log_.messages("INFO"), (std::vector<std::string>{"解压地址:" + name, "下载地址:" + url}));
  EXPECT_TRUE(log_.messages("ERROR").empty());
}

}  // namespace
}  // namespace morva::file_do
