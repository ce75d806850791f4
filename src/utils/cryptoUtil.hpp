#pragma once
// Digests and decryption on OpenSSL. Thread-safe.
#include <expected>
#include <string>

namespace morva::utils {

// The MD5 digest of a file's whole content as 32 lower-case hexadecimal characters. The file is
// read in pieces, so its size does not matter. When it cannot be opened: one Error entry and the
// failure.
std::expected<std::string, std::string> GetFileMd5(const std::string& fullFile);

}  // namespace morva::utils
