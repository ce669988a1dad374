// How a file tool's path argument becomes a path on disk: relative paths
// against the workspace folder, the session's temporary-folder placeholders
// for writers, and the read-only folder references that readers accept by
// token. The model only ever sees a reference's token, never its folder.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "path/style.h"
#include "sessiontemp/sessiontemp.h"

namespace qm::tool::builtin {

// The path rules a function applies: the style and whether real paths that
// differ only in letter case name the same file.
struct PathRules {
  path::PathStyle style = path::PathStyle::Posix;
  bool fold = false;
};
PathRules HostRules();
PathRules WindowsRules();

struct ResolvedPath {
  std::string Path;         // opened by the tool
  std::string DisplayPath;  // shown to the model
  std::string Root;         // a reference's folder on disk
  std::string DisplayRoot;  // a reference's token
  bool External = false;
  PathRules Rules;

  // The path to show for a path on disk below the reference.
  std::string DisplayFor(std::string_view p) const;
  // err's text with the reference's folder replaced by its token.
  std::string ErrorText(const Error& err) const;
};

// The folder references of one runtime; shared by its readers, the bash tool
// and the session controller, which registers references.
class PathResolver {
 public:
  explicit PathResolver(PathRules rules = HostRules()) : rules_(rules) {}

  void RegisterReadRoot(std::string_view token, std::string_view folder);
  std::optional<ResolvedPath> Resolve(std::string_view arg) const;
  // Every registered token found anywhere in text, sorted.
  std::vector<std::string> TokensIn(std::string_view text) const;

 private:
  PathRules rules_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> roots_;
};
using PathResolverPtr = std::shared_ptr<PathResolver>;

std::string normalizeReadToken(std::string_view text);
// The subpath below a token with "/" separators, or nullopt when it is not a
// local path (absolute, a drive or colon, a device name, climbing out).
std::optional<std::string> cleanReadSubpath(std::string_view text);

std::string resolveIn(std::string_view base, std::string_view p, PathRules rules = HostRules());
std::string resolveSessionTemp(const sessiontemp::Manager& temp, std::string_view p, PathRules rules = HostRules());
ResolvedPath resolveReadablePath(std::string_view workDir, std::string_view arg, const PathResolver* paths,
                                 PathRules rules = HostRules());

}  // namespace qm::tool::builtin
