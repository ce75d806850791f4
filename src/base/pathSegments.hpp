#pragma once
// Reading '/'-separated request paths without touching the file system.
#include <string_view>

namespace morva::base {

// Whether one of the path's segments is "..": such a path could climb out of the directory it is
// meant to stay in.
constexpr bool HasParentSegment(std::string_view path) {
  while (!path.empty()) {
    auto slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace morva::base
