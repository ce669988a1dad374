// Where the file tools may write and what they may read: containment in the
// writable roots over real paths, the forbidden read roots and protected
// sensitive files, the guard around the program's own session data, and the
// approval that writes to the program's configuration files need.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tool_builtin/paths.h"

namespace qm::tool::builtin {

// An absolute, clean path whose longest existing prefix has its links
// resolved, the missing rest appended as written.
Result<std::string> realPath(std::string_view p, PathRules rules = HostRules());
std::vector<std::string> realRoots(const std::vector<std::string>& roots, PathRules rules = HostRules());

bool within(std::string_view root, std::string_view p, PathRules rules = HostRules());
bool withinFold(std::string_view root, std::string_view p, PathRules rules = HostRules());

Result<> confine(const std::vector<std::string>& roots, std::string_view p, PathRules rules = HostRules());

// Whether a reader must act as if p did not exist.
bool confineRead(const std::vector<std::string>& forbidRoots, std::string_view p, PathRules rules = HostRules());
bool sensitiveReadPath(std::string_view p, PathRules rules = HostRules());
// Whether a file of more than one link, known by its device and inode, is a
// protected file (a forbidden file, or one in ~/.ssh when protection is on)
// under another name.
bool protectedIdentity(const std::vector<std::string>& forbidRoots, uint64_t links, uint64_t dev, uint64_t ino);

// Keeps the writer tools away from the program's own session and state files.
class SessionDataGuard {
 public:
  SessionDataGuard() = default;
  SessionDataGuard(std::string stateRoot, std::vector<std::string> allowRoots, std::vector<std::string> hintNeedles,
                   PathRules rules = HostRules())
      : stateRoot_(std::move(stateRoot)),
        allowRoots_(std::move(allowRoots)),
        hintNeedles_(std::move(hintNeedles)),
        rules_(rules) {}

  Result<> Check(std::string_view p) const;
  // A warning for a shell command that names session data, or empty.
  std::string CommandHint(std::string_view workDir, std::string_view command) const;

  const std::string& StateRoot() const { return stateRoot_; }
  const std::vector<std::string>& AllowRoots() const { return allowRoots_; }
  const std::vector<std::string>& HintNeedles() const { return hintNeedles_; }

 private:
  bool AllowedLocked(const std::string& p) const;
  bool SessionData(std::string_view real) const;
  bool SecurityFile(std::string_view real) const;

  std::string stateRoot_;
  std::vector<std::string> allowRoots_;
  std::vector<std::string> hintNeedles_;
  PathRules rules_;
};

SessionDataGuard NewSessionDataGuard(std::string_view stateRoot, const std::vector<std::string>& allowed,
                                     PathRules rules = HostRules());

// Configuration files whose writes need the user's approval.
class ManagedConfigPaths {
 public:
  ManagedConfigPaths() = default;
  ManagedConfigPaths(std::vector<std::string> paths, PathRules rules) : paths_(std::move(paths)), rules_(rules) {}

  bool Match(std::string_view p) const;
  const std::vector<std::string>& Paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
  PathRules rules_;
};

ManagedConfigPaths NewManagedConfigPaths(const std::vector<std::string>& paths, PathRules rules = HostRules());
// The workspace's own configuration files (quillmot.toml, .quillmot/settings.json),
// which set the sandbox, servers and hooks.
ManagedConfigPaths ProjectConfigPaths(std::string_view workDir, PathRules rules = HostRules());

// Everything a writer checks a path against.
struct WriteConfinement {
  std::vector<std::string> roots;  // real paths; empty: no confinement
  SessionDataGuard guard;
  ManagedConfigPaths managed;
  ManagedConfigPaths project;
  sessiontemp::Manager sessionTemp;
  PathRules rules = HostRules();
};

bool underSessionTemp(const sessiontemp::Manager& temp, std::string_view p, PathRules rules = HostRules());
Error withSessionTempAlternative(const sessiontemp::Manager& temp, Error err);

Result<> approveManaged(const Context& ctx, std::string_view p);
Result<> approveProject(const Context& ctx, std::string_view p);

Result<> confineWrite(const Context& ctx, const WriteConfinement& c, std::string_view p);
// As confineWrite, but never asks: a preview is not refused for approval.
Result<> confinePreview(const WriteConfinement& c, std::string_view p);

}  // namespace qm::tool::builtin
