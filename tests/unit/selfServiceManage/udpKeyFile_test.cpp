#include "selfServiceManage/udpKeyFile.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace morva::selfServiceManage {
namespace {

uid_t nobody() { return test::Nobody().uid; }

struct stat statOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path.string());
  return st;
}

TEST(KeyFileRefusal, ARegularFileOfTheAgentsUserThatNobodyElseMayAccess) {
  test::TempDir dir;
  const auto key = dir / "key.pem";
  const auto fifo = dir / "fifo";
  test::WriteFile(key, "key");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const uid_t self = ::geteuid();
  struct Case {
    const char* label;
    std::filesystem::path path;
    mode_t mode;
    uid_t owner;
    const char* refusal;  // nullptr: used
  };
  const Case cases[] = {
      {"0600", key, 0600, self, nullptr},
      {"0400", key, 0400, self, nullptr},
      {"0644", key, 0644, self, "group or others may access it (mode 0644)"},
      {"0640", key, 0640, self, "group or others may access it (mode 0640)"},
      {"0602", key, 0602, self, "group or others may access it (mode 0602)"},
      {"owned by nobody", key, 0600, nobody(), "it belongs to uid "},
      {"a FIFO", fifo, 0600, self, "it is a FIFO"},
      {"a directory", dir.path(), 0700, self, "it is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(c.path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    auto refusal = KeyFileRefusal(statOf(c.path), self);
    if (!c.refusal) {
      EXPECT_FALSE(refusal) << *refusal;
    } else {
      ASSERT_TRUE(refusal);
      EXPECT_TRUE(refusal->starts_with(c.refusal)) << *refusal;
    }
    ASSERT_EQ(::chown(c.path.c_str(), self, static_cast<gid_t>(-1)), 0);
  }
}

// A file that stays wrong is reported once, however many datagrams ask; each change of it again.
TEST(KeyFileGuard, OneErrorEntryForEachStateOfARefusedFile) {
  test::TempDir dir;
  test::LogCapture log;
  const auto key = dir / "key.pem";
  test::WriteFile(key, "key");
  KeyFileGuard guard(key.string());
  auto look = [&](mode_t mode) {
    if ((statOf(key).st_mode & 07777) != mode) {
      EXPECT_EQ(::chmod(key.c_str(), mode), 0);
    }
    return guard.Permits(statOf(key));
  };
  EXPECT_FALSE(look(0644));
  EXPECT_FALSE(look(0644));
  EXPECT_FALSE(look(0644));
  EXPECT_EQ(log.messages("ERROR").size(), 1u);
  EXPECT_EQ(log.messages("ERROR")[0],
            "UDP key file " + key.string() +
                " refused: group or others may access it (mode 0644); datagrams are dropped until it is a regular "
                "file of uid " +
                std::to_string(::geteuid()) + " that group and others may not access (mode 0600)");
  EXPECT_FALSE(look(0640)) << "another wrong state";
  EXPECT_EQ(log.messages("ERROR").size(), 2u);
  EXPECT_TRUE(look(0600));
  EXPECT_TRUE(look(0600));
  EXPECT_EQ(log.messages("ERROR").size(), 2u);
  EXPECT_FALSE(look(0644)) << "fixed, then broken again";
  EXPECT_EQ(log.messages("ERROR").size(), 3u);
  ASSERT_EQ(::chown(key.c_str(), nobody(), static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  EXPECT_FALSE(guard.Permits(statOf(key)));
  EXPECT_FALSE(guard.Permits(statOf(key)));
  EXPECT_EQ(log.messages("ERROR").size(), 4u);
}

}  // namespace
}  // namespace morva::selfServiceManage
