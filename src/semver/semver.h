// Semantic versions written with a leading "v", in which the minor and patch
// numbers may be left out ("v1", "v1.2", "v1.2.3-rc.1+build"): validity and
// ordering. Invalid versions sort below every valid one and equal each other.
#pragma once

#include <string_view>

namespace qm::semver {

// "v", a major number, optionally ".minor" and ".patch"; with all three, an
// optional "-pre.release" and "+build". Numbers have no leading zeros.
bool IsValid(std::string_view v);

// -1, 0 or +1. A missing minor or patch counts as 0; a pre-release sorts
// below its release; build metadata is ignored.
int Compare(std::string_view a, std::string_view b);

}  // namespace qm::semver
