#pragma once
// Lines for the operator on standard output.
#include <cstdio>
#include <string_view>

namespace morva::base {

// Writes the text and a line end to standard output and flushes it at once, so that the line is
// there even when the process ends right after.
inline void PrintLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace morva::base
