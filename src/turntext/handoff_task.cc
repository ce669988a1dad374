/*
 * Takes the user's task out of a handoff text: what lies between the first "Original task:" line
 * and "Planner output:". Without the heading, or with an empty task, the untrimmed input comes
 * back.
 */
#include "turntext/handoff_task.h"

#include "text/strings.h"

namespace qm::turntext {

std::string HandoffTask(std::string_view text) {
  std::string_view t = text::TrimSpace(text);
  if (t.starts_with("# " + std::string(kHandoffMarker))) {
    auto cut = text::Cut(t, "Original task:\n");
    if (cut.found) {
      std::string_view task = cut.after;
      size_t end = task.find("\n\nPlanner output:");
      if (end != std::string_view::npos) task = task.substr(0, end);
      task = text::TrimSpace(task);
      if (!task.empty()) return std::string(task);
    }
  }
  return std::string(text);
}

}  // namespace qm::turntext
