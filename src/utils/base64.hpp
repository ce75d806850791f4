#pragma once
// Standard base64 (RFC 4648, section 4) in its one canonical form, on OpenSSL's block coder.
#include <optional>
#include <string>
#include <string_view>

namespace morva::utils {

// The bytes of standard base64 (RFC 4648, section 4) in its one canonical form, or none: for empty
// text, a length that is not a multiple of four, any byte outside "A-Za-z0-9+/" (white space, line
// ends and the URL alphabet's "-" and "_" included), "=" other than one or two at the very end, and
// padding bits that are not zero.
std::optional<std::string> DecodeBase64(std::string_view text);

// The bytes in standard base64 with padding, the one form DecodeBase64 takes.
std::string EncodeBase64(std::string_view bytes);

}  // namespace morva::utils
