#include "softwareControl/appOta/staleParts.hpp"

#include <gtest/gtest.h>

namespace morva::softwareControl {
namespace {

TEST(StaleParts, TheListNamesTheLocalFilesOfItsDownloads) {
  const auto list = utils::ParseJsonObject(R"({
    "editor": {"downloadPath": "/dl/editor_2.1_amd64.deb", "installShellPath": "/dl/scripts/editor_b9.sh"},
    "tool": {"downloadPath": "/tool.tar.gz"},
    "odd": {"downloadPath": "no/slash_first.deb", "installShellPath": 7},
    "notARecord": "x"
  })");
  ASSERT_TRUE(list);
  EXPECT_EQ(DownloadNamesOf(*list), (std::set<std::string>{"editor_2.1.deb", "editor.sh", "tool.tar.gz"}));
}

}  // namespace
}  // namespace morva::softwareControl
