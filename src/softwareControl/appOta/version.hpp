#pragma once
#include <string>

#include "base/wholeNumber.hpp"

namespace morva::softwareControl {

// A part of a version: decimal digits after an optional '+' or '-', within the signed 64-bit
// range; a part beyond it reads as the nearest bound, saturated.
inline constexpr base::WholeNumberGrammar<long long> kVersionPartGrammar{
    .plus = true, .minus = true, .outOfRange = base::OutOfRange::Saturates};

// Compares dotted versions part by part as whole numbers: 1 when `upVersion` (offered) is newer
// than `currntVersion` (held), 0 when equal, -1 when older or when they do not compare (different
// numbers of parts, or a held part that is no whole number, which is logged).
int checkClientVersion(const std::string& currntVersion, const std::string& upVersion);

}  // namespace morva::softwareControl
