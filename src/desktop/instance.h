// One desktop instance per home folder: a second launch hands its arguments
// and folder to the running one, which raises its window, and exits 0.
// QUILLMOT_DEV turns the lock off.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qm::desktop {

inline constexpr std::string_view kInstanceBaseID = "com.quillmot.kestry";

// The base identifier, then "." and 16 hex digits of the SHA-256 of the
// canonical home folder when the home is known.
std::string singleInstanceID(std::string_view home);

}  // namespace qm::desktop
