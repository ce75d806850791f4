// Which records stand for the agent itself, and when the agent may upgrade to the version offered.
#include "softwareControl/appOta/selfUpgrade.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/agent_state.hpp"
#include "support/log_capture.hpp"

namespace morva::softwareControl {
namespace {

class SelfUpgrade : public ::testing::Test {
 protected:
  static file_do::AgentSettings agent() {
    file_do::AgentSettings settings;
    settings.Con.Appname = "morva";
    settings.Con.Version = "3.1.0";
    return settings;
  }
  test::AgentState state_{agent()};
};

TEST_F(SelfUpgrade, TheAgentsOwnNamesAndTheFixedOneOnlyWhileUnrecorded) {
  struct Case {
    const char* name;
    bool isRecorded, isAgent;
  };
  for (const Case& c : {Case{"morva", false, true}, Case{"morva", true, true}, Case{"telvaro-client", false, true},
                        Case{"telvaro-client", true, false}, Case{"Morva", false, false}, Case{"editor", false, false}})
    EXPECT_EQ(IsAgentPackage(c.name, c.isRecorded), c.isAgent) << c.name << (c.isRecorded ? " recorded" : "");
}

TEST_F(SelfUpgrade, ARecordedAgentUpgradesOnlyPastBothTheRecordAndTheRunningVersion) {
  struct Case {
    int isProgramUPInt;  // the recorded version against the offered one
    const char* offered;
    bool due;
    const char* logged;
  };
  for (const Case& c : {Case{1, "3.2.0", true, "1--本客户端版本比对--1"},
                        Case{1, "3.1.0", false, "1--本客户端版本比对--0"},  // newer than the record only
                        Case{0, "3.2.0", false, "0--本客户端版本比对--1"},  // newer than the running agent only
                        Case{-1, "3.2", false, "-1--本客户端版本比对---1"}}) {
    test::LogCapture log;
    EXPECT_EQ(RecordedAgentUpgradeDue(c.isProgramUPInt, c.offered), c.due) << c.offered;
    EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{c.logged});
  }
}

TEST_F(SelfUpgrade, ANewAgentRecordUpgradesOnlyPastTheRunningVersion) {
  struct Case {
    const char* offered;
    bool due;
    const char* logged;
  };
  for (const Case& c : {Case{"3.1.1", true, "自我升级:CurrentVersion--3.1.0，newVerion--3.1.1--1"},
                        Case{"3.1.0", false, "自我升级:CurrentVersion--3.1.0，newVerion--3.1.0--0"},
                        Case{"3.0.9", false, "自我升级:CurrentVersion--3.1.0，newVerion--3.0.9---1"}}) {
    test::LogCapture log;
    EXPECT_EQ(NewAgentUpgradeDue(c.offered), c.due) << c.offered;
    EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{c.logged});
  }
}

}  // namespace
}  // namespace morva::softwareControl
