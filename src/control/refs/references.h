// The "@" references of a pane's input: which tokens of a text name an MCP
// resource, a workspace file, a pasted attachment or a file below an outside
// folder; their resolution into tagged prompt blocks; the image data URLs
// they carry; and the outside folders a dropped path registers.
//
//   References refs(root, services.Refs);
//   auto [blocks, notices] = refs.ResolveRefs(ctx, "see @src/a.c");
//   auto dropped = refs.DroppedRef("/elsewhere/notes.md");  // an outside-folder token
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/refs/refs.h"
#include "control/services/services.h"

namespace qm::control {

class References {
 public:
  // root: the workspace root; empty when the pane has none.
  References(std::string root, Required<ReferenceServices> services);

  // Detection: the references of an input; scoped (HTTP input) keeps only
  // resources and outside folders when there is no workspace root.
  std::vector<ref> detectRefsMode(std::string_view input, bool scoped) const;
  bool HasRefs(std::string_view input) const { return !detectRefsMode(input, false).empty(); }
  // Resolution into tagged prompt blocks and one notice per failed reference.
  RefResolution ResolveRefs(const Context& ctx, std::string_view input) const { return resolveRefs(ctx, input, false); }
  RefResolution ResolveScopedRefs(const Context& ctx, std::string_view input) const {
    return resolveRefs(ctx, input, true);
  }
  RefResolution resolveRefs(const Context& ctx, std::string_view input, bool scoped) const;
  // The image data URLs of an input's references and the vision-budget refusals.
  RefImages resolveInputImageCandidates(std::string_view input) const;

  // Outside folders: a dropped path becomes a workspace reference or an
  // outside-folder token; (reference without "@", display path).
  Result<std::pair<std::string, std::string>> DroppedRef(std::string_view p);
  Result<std::pair<std::string, std::string>> registerExternalRef(std::string_view p);
  // (token, sub-path, folder) of a registered token or a path below one.
  std::optional<std::tuple<std::string, std::string, std::string>> externalFolderRefTarget(std::string_view text) const;
  bool externalFolderRef(std::string_view text, ref& out) const;
  std::optional<std::vector<ExternalFolderRefEntry>> ListExternalFolderRefDir(std::string_view text) const;
  std::vector<ExternalFolderRefEntry> SearchExternalFolderRefs(std::string_view query, int limit) const;
  // (local path, display path).
  std::optional<std::pair<std::string, std::string>> ExternalFolderRefLocalPath(std::string_view text) const;

 private:
  const std::string workspaceRoot_;
  const Required<ReferenceServices> services_;
  mutable std::shared_mutex externalFolderRefsMu_;
  std::map<std::string, std::string> externalFolderRefs_;  // token -> folder
};

}  // namespace qm::control
