#pragma once
// The download of one file (a package or its install script) from the management server.
#include <expected>
#include <string>

namespace morva::file_do {

// GETs the address and streams the body, whatever the HTTP status, into the file, which is then
// made executable (0755). Returns the MD5 digest (lower-case hex) of the bytes written, which are
// the file's whole content. A failure when no answer arrives, the file cannot be created or written
// (a full disk: logged at Error with its cause; the file keeps what was written) or its mode cannot
// be set.
std::expected<std::string, std::string> DownFile(const std::string& name, const std::string& url);

}  // namespace morva::file_do
