/*
 * Hashes the resolved workspace path, so different spellings of one folder share one fingerprint.
 */
#include "mcp/workspace_fingerprint.h"

#include "fileutil/paths.h"
#include "hash/hash.h"

namespace qm::mcp {

std::string WorkspaceFingerprint(std::string_view workspace) {
  const std::string p = fileutil::ResolvePath(workspace);
  if (p.empty()) return {};
  return hash::Sha256Hex(p);
}

}  // namespace qm::mcp
