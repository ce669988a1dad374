#include "store/paths.h"

#include "text/strings.h"

namespace qm::store {
namespace {

std::string WithSuffix(std::string_view session_path, std::string_view suffix) {
  std::string_view p = text::TrimSpace(session_path);
  if (p.empty()) return "";
  if (p.ends_with(".jsonl")) p.remove_suffix(6);
  std::string out(p);
  out += suffix;
  return out;
}

}  // namespace

std::string SessionRecoveryState(std::string_view p) { return WithSuffix(p, ".recovery.json"); }
std::string SessionContext(std::string_view p) { return WithSuffix(p, ".context.json"); }
std::string SessionOutputsDir(std::string_view p) { return WithSuffix(p, ".outputs"); }
std::string SessionJobsDir(std::string_view p) { return WithSuffix(p, ".jobs"); }
std::string SessionInboxDir(std::string_view p) { return WithSuffix(p, ".inbox"); }
std::string SessionCleanupPending(std::string_view p) { return WithSuffix(p, ".cleanup-pending.json"); }

std::string BranchID(std::string_view session_path) {
  std::string_view p = session_path;
  if (p.empty()) return "";
  // Both separators: Windows paths reach here too.
  if (size_t slash = p.find_last_of("/\\"); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  if (size_t dot = p.rfind('.'); dot != std::string_view::npos) p = p.substr(0, dot);
  return std::string(p);
}

}  // namespace qm::store
