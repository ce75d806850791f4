// The main of the unit and integration test programs: GoogleTest's own, plus the environment every
// test starts from.
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// No proxy of the machine's environment reaches the requests of a test (all of them go to
// loopback), nor the programs a test starts. A test that sets one puts it back itself
// (test::ScopedEnvironmentVariable).
class NoProxyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      ::unsetenv(name);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new NoProxyEnvironment);  // GoogleTest owns it
  return RUN_ALL_TESTS();
}
