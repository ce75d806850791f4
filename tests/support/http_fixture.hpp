#pragma once
// Shared by the HTTP client and download tests: an in-process server on a free loopback port, a
// port that nothing listens on, and a file log whose entries the tests read back.
#include <httplib.h>

#include <string>
#include <vector>

#include "log/log.hpp"
#include "support/agent_state.hpp"
#include "support/local_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "utils/httpUtil.hpp"

namespace morva::test {

// The log goes to a file of a fresh directory at debug level, and the client's limits come back
// after the test.
class HttpFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    // Kept-alive connections would hold the server's workers until their idle timeout.
    utils::CloseIdleConnections();
    server_.stop();
  }

  LogCapture log_;
  LocalServer server_;
  AgentState state_;  // the client's limits come back with it
};

}  // namespace morva::test
