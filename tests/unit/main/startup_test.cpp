/*
 * Runs the option parser over a table of argument lists and compares the action, the message and
 * the arguments left over.
 */
#include "main/startup.hpp"

#include <gtest/gtest.h>

namespace morva::app {
namespace {

using Action = ParsedOptions::Action;

TEST(Options, ParsedAsTheAgentsOptionParserDoes) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    std::string message;
    std::vector<std::string> positional;
  };
  // Options end at the first argument that is not one, so the "-v" after "config" is kept as it
  // is. "--" also ends them and is dropped, while a lone "-" is an ordinary argument. Messages
  // name an unknown option with one dash and without its value.
  const Case cases[] = {
      {{}, Action::Run, "", {}},
      {{"version"}, Action::Run, "", {"version"}},
      {{"config", "x", "-v"}, Action::Run, "", {"config", "x", "-v"}},
      {{"--", "version"}, Action::Run, "", {"version"}},
      {{"-", "version"}, Action::Run, "", {"-", "version"}},
      {{"-h"}, Action::Usage, "", {}},
      {{"-help"}, Action::Usage, "", {}},
      {{"--help"}, Action::Usage, "", {}},
      {{"--h=1"}, Action::Usage, "", {}},
      {{"-v"}, Action::BadOption, "flag provided but not defined: -v", {}},
      {{"--verbose=3", "version"}, Action::BadOption, "flag provided but not defined: -verbose", {}},
      {{"---x"}, Action::BadOption, "bad flag syntax: ---x", {}},
      {{"-=x"}, Action::BadOption, "bad flag syntax: -=x", {}},
  };
  for (const auto& c : cases) {
    ParsedOptions parsed = ParseOptions(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(parsed.action, c.action) << label;
    EXPECT_EQ(parsed.message, c.message) << label;
    // The remaining arguments are compared only when the program would run.
    if (c.action == Action::Run) {
      EXPECT_EQ(parsed.positional, c.positional) << label;
    }
  }
}

}  // namespace
}  // namespace morva::app
