// The marker that opens the planner's hand-off text to the executor, and
// HandoffTask, which takes the user's task back out of such a text.
#pragma once

#include <string>
#include <string_view>

namespace qm::turntext {

inline constexpr std::string_view kHandoffMarker = "Quillmot executor handoff";

// The task inside a handoff text, or the text unchanged.
std::string HandoffTask(std::string_view text);

}  // namespace qm::turntext
