// Every path the checkpoints read or change stays inside the workspace and
// never passes through a symbolic link below it. The rules name a refused
// path in their errors; the confined operations check a path by those rules
// and then act from a descriptor of the workspace root, component by
// component, so a link put in place after the check is not followed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "path/style.h"
#include "platform/confined_root.h"

namespace qm::checkpoint {

// The fixed error that a symbolic-link refusal wraps: "<this>: <path reached>".
extern const Error kSymlinkInPath;

// The cleaned absolute path; with a root it must pass validateWorkspacePath.
Result<std::string> safePath(std::string_view root, std::string_view p);
// The local path of p below root ("." for the root itself); fails
// "checkpoint path %q escapes workspace %q".
Result<std::string> workspaceRelative(std::string_view root, std::string_view p, path::PathStyle style);
Result<std::string> workspaceRelative(std::string_view root, std::string_view p);
// The components of a local relative path, top down; none for ".".
std::vector<std::string> splitLocalPath(std::string_view rel, path::PathStyle style);
// Inside the root and no symbolic link on the way (the walk stops at the
// first missing component); an empty root passes everything.
Result<> validateWorkspacePath(std::string_view root, std::string_view p);
// The key under which two spellings of one path count as one.
std::string NormalizeRelPath(std::string_view root, std::string_view p, path::PathStyle style);
std::string NormalizeRelPath(std::string_view root, std::string_view p);

// Creates a file that must not exist yet (parent folders 0755), synced; a
// failed write removes it again.
Result<> writeNewFile(const std::string& p, std::string_view data, unsigned mode);
// Indented JSON, written atomically 0600 in a 0700 folder: manifests hold
// conversation payloads.
Result<> writeJSONAtomic(const std::string& p, const nlohmann::ordered_json& value);
// Reads and decodes; a decode error reads "decode <base name>: ...".
Result<> readJSONFile(const std::string& p, nlohmann::json& target);

// The confined operations. Each validates its path(s) first and returns that
// error unchanged, then acts below the root without following any link.
Result<std::shared_ptr<platform::OpenedFile>> secureOpenWorkspaceFile(std::string_view root, std::string_view p);
Result<> secureWriteNew(std::string_view root, std::string_view p, std::string_view data, unsigned mode);
// The same without the flush: the caller syncs the file it is given, so that
// many files written together reach the disk in one round.
Result<std::shared_ptr<platform::OpenedFile>> secureWriteNewUnsynced(std::string_view root, std::string_view p,
                                                                     std::string_view data, unsigned mode);
Result<> secureRename(std::string_view root, std::string_view from, std::string_view to);
Result<> secureRemove(std::string_view root, std::string_view p);
Result<> secureChmod(std::string_view root, std::string_view p, unsigned mode);
// Without following a final link: missing gives false and no error.
Result<bool> securePathExists(std::string_view root, std::string_view p);
Result<std::string> secureReadFile(std::string_view root, std::string_view p);

// Tests: runs between a confined operation's check and its use of the path.
class ScopedBetweenCheckAndUse {
 public:
  explicit ScopedBetweenCheckAndUse(std::function<void(const std::string& abs)> hook);
  ~ScopedBetweenCheckAndUse();
  ScopedBetweenCheckAndUse(const ScopedBetweenCheckAndUse&) = delete;
  ScopedBetweenCheckAndUse& operator=(const ScopedBetweenCheckAndUse&) = delete;

 private:
  std::function<void(const std::string&)> previous_;
};

}  // namespace qm::checkpoint
