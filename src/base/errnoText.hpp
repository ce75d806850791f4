#pragma once
// The text of a system error number in the form of the agent's messages.
#include <cstring>
#include <string>

#include "base/ascii.hpp"

namespace morva::base {

// strerror's text with its first letter in lower case ("no such file or directory"). Not for use
// while another thread changes the process's locale.
inline std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  return text;
}

}  // namespace morva::base
