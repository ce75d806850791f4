#pragma once
// Local file operations shared by the agent's duties, and the updates of "conf/init.json".
// The operations keep no state; each logs its own failures.
#include <expected>
#include <string>

namespace morva::file_do {

// The file's bytes, or the failure's text (not logged).
std::expected<std::string, std::string> GetJson(const std::string& path);

}  // namespace morva::file_do
