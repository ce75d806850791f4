// Which pages may change the agent.
#include "selfServiceManage/origins.hpp"

#include <gtest/gtest.h>

namespace morva::selfServiceManage {
namespace {

TEST(OwnOrigins, OnlyThePagesOwnOriginsMayChangeTheAgent) {
  struct Case {
    std::string configured;
    bool hasOrigin;
    std::string origin;
    bool allowed;
  };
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

}  // namespace
}  // namespace morva::selfServiceManage
