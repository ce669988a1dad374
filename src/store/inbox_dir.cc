/*
 * Derives a companion folder's path from a transcript's path by trimming blanks and changing the
 * ending.
 */
#include "store/inbox_dir.h"

#include "text/strings.h"

namespace qm::store {

std::string SessionInboxDir(std::string_view session_path) {
  std::string_view p = text::TrimSpace(session_path);
  if (p.empty()) return "";
  if (p.ends_with(".jsonl")) p.remove_suffix(6);
  return std::string(p) + ".inbox";
}

}  // namespace qm::store
