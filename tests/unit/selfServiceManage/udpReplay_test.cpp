#include "selfServiceManage/udpReplay.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace morva::selfServiceManage {
namespace {

std::string digestOf(int i) { return DatagramDigest("datagram " + std::to_string(i)); }

TEST(AppliedDatagrams, TheLast256AreKeptAcrossALoadAndTheOldestGoesFirst) {
  test::TempDir dir;
  test::LogCapture log;
  const std::string file = dir.str() + "/udp-applied";
  auto applied = AppliedDatagrams::Load(file);
  EXPECT_TRUE(applied.Digests().empty()) << "no file: nothing applied before";
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(applied.Add(digestOf(i)));

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto reloaded = AppliedDatagrams::Load(file);
  EXPECT_EQ(reloaded.Digests(), applied.Digests());
  EXPECT_TRUE(reloaded.Holds(digestOf(0)));

  ASSERT_TRUE(reloaded.Add(digestOf(256)));
  EXPECT_FALSE(reloaded.Holds(digestOf(0))) << "the 257th pushes the oldest out";
  EXPECT_TRUE(reloaded.Holds(digestOf(1)));
  EXPECT_TRUE(reloaded.Holds(digestOf(256)));
  auto again = AppliedDatagrams::Load(file);
  EXPECT_EQ(again.Digests().size(), 256u);
  EXPECT_EQ(again.Digests().front(), digestOf(1));
  EXPECT_TRUE(log.entries().empty());
}

TEST(AppliedDatagrams, ADamagedFileCountsAsEmptyWithOneWarnEntry) {
  test::TempDir dir;
  const std::string file = dir.str() + "/udp-applied";
  const std::string digest = digestOf(1);
  for (const std::string& damaged :
       std::vector<std::string>{digest + "\nnot a digest\n", digest, "\n", digest.substr(1) + "\n"}) {
    SCOPED_TRACE(damaged);
    test::LogCapture log;
    test::WriteFile(file, damaged);
    auto applied = AppliedDatagrams::Load(file);
    EXPECT_TRUE(applied.Digests().empty());
    EXPECT_EQ(log.messages("WARN"),
              (std::vector<std::string>{file + " holds no list of digests: no datagram counts as applied before"}));
  }
}

TEST(AppliedDatagrams, AFileThatCannotBeWrittenIsReportedAndTheDigestKeptInMemory) {
  test::TempDir dir;
  auto applied = AppliedDatagrams::Load(dir.str() + "/missing-dir/udp-applied");
  auto added = applied.Add(digestOf(7));
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().find("no such file or directory"), std::string::npos) << added.error();
  EXPECT_TRUE(applied.Holds(digestOf(7)));
}

TEST(DatagramDigest, IsTheSha256OfTheBytes) {
  EXPECT_EQ(DatagramDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(DatagramDigest(std::string("a\0b", 3)), test::Sha256Of(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace morva::selfServiceManage
