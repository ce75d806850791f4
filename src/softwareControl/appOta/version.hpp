#pragma once
#include <string>

namespace morva::softwareControl {

// Compares dotted versions part by part as whole numbers: 1 when `upVersion` (offered) is newer
// than `currntVersion` (held), 0 when equal, -1 when older or when they do not compare (different
// numbers of parts, or a held part that is no whole number, which is logged).
int checkClientVersion(const std::string& currntVersion, const std::string& upVersion);

}  // namespace morva::softwareControl
