#pragma once
// The local user of the attack tests: nobody, who owns nothing of root's. Tests run as root; the
// attack itself runs in a child that setpriv has dropped to nobody before the shell starts, and
// "a file of another user" is made with chown to nobody.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/test_support.hpp"

namespace morva::test {

// Hands the file itself (not a link's target) to nobody.
inline void GiveToNobody(const std::filesystem::path& path) {
  const LocalUser nobody = Nobody();
  if (::lchown(path.c_str(), nobody.uid, nobody.gid) != 0) throw std::runtime_error("lchown " + path.string());
}

// Runs the shell script as nobody, without root's groups, in "/".
inline ProcessResult RunShellAsNobody(const std::string& script) {
  return RunProcess(
      {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/sh", "-c", script}, "/",
      std::chrono::seconds(30));
}

}  // namespace morva::test
