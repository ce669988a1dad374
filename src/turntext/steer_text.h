// The wrappers of mid-turn steers and host notices, and SteerText, which
// recognises a wrapped message and gives the steer's own words back.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace qm::turntext {

extern const std::string_view kUserSteerWrapper;
extern const std::string_view kHostNoticeWrapper;

// The steer's own text and true when content is a wrapped steer or host notice.
std::pair<std::string, bool> SteerText(std::string_view content);
// content without one leading response- or reasoning-language block, and
// whether one was removed.
std::pair<std::string_view, bool> trimLeadingSteerWrapper(std::string_view content);

}  // namespace qm::turntext
