// Rewrites conf/init.json and conf/programs.json of the directory it is given, one after the other,
// until it is killed: the fault tests kill it at random moments and look at what is left on disk.
#include <string>

#include "file_do/file.hpp"
#include "file_do/initJson.hpp"
#include "log/log.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  morva::log::LogSettings quiet;
  quiet.ZapFile = std::string(argv[1]) + "/rewriter";
  quiet.ShowConsole = false;
  quiet.LogLevel = "error";
  morva::log::Configure(quiet);
  const std::string programs = std::string(argv[1]) + "/conf/programs.json";
  const std::string padding(4096, 'p');  // long enough that a write is not one instant
  for (long round = 0;; ++round) {
    const std::string text = std::to_string(round);
    (void)morva::file_do::UpgradeInitJson({{"ServerAddress", "http://192.0.2.1/" + text}, {"Pad", padding + text}});
    morva::file_do::SaveJson(programs, morva::utils::Json{{"app", {{"version", text}, {"pad", padding}}}});
  }
}
