// The fixed texts the host puts before or in place of a user's input, and the
// recognisers that take them off again before a message is shown, saved as a
// checkpoint's prompt or replayed.
#pragma once

#include <string>
#include <string_view>

namespace qm::control {

extern const std::string_view kPlanModePreamble;
extern const std::string_view kReadOnlyPlanModePreamble;
extern const std::string_view kPlanFirstMarker;
extern const std::string_view kFullGoalContract;
extern const std::string_view kShortGoalReminder;
extern const std::string_view kPlanExecutionText;
extern const std::string_view kReadinessTail;
// The user's own words: transient blocks and the plan-mode prefixes removed.
std::string StripComposePrefixes(std::string_view text);
// A host-written user message (the plan execution text and the like).
bool IsSyntheticUserMessage(std::string_view text);

}  // namespace qm::control
