#pragma once
// Small text helpers shared by every module. Pure and thread-safe.
#include <optional>
#include <string>
#include <string_view>

#include "base/errnoText.hpp"
#include "utils/json.hpp"

namespace morva::utils {

// The map of a JSON object text; an empty map for anything that is not a JSON object. Never fails.
JsonMap GetParams(std::string_view text);

// An integer literal as an INI integer takes it: decimal, 0x hexadecimal, 0b binary, 0o or a
// leading 0 octal, an optional sign, "_" between digits. None for anything else or on overflow.
std::optional<long long> ParseIntegerLiteral(std::string_view text);

// The text of a system error number, as the agent's messages use it ("no such file or directory").
using base::ErrnoText;

// "<op> <path>: <error text>", the form of every file failure the agent reports.
std::string PathError(std::string_view op, std::string_view path, int err);

// The text with leading and trailing blanks, tabs, line ends, carriage returns, vertical tabs and
// form feeds removed.
std::string TrimSpace(std::string_view text);

}  // namespace morva::utils
