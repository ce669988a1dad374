// Installing and removing plugin packages: the approved tree (moved back to
// the approved commit when its source moved on) is copied into a staging
// folder, verified and renamed into place, or linked; then its row joins
// plugin-packages.json. A failed replace leaves the old package in place.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "installsource/internal.h"
#include "path/path.h"
#include "pluginpkg/state.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::installsource {

namespace fs = std::filesystem;

namespace {

// Looks at the path itself and not at what it points to, so a link whose target is gone still
// counts as present and is not replaced without permission. If the status cannot be read, the
// answer is false.
bool presentNoFollow(const std::string& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::string randomSuffix() {
  // One generator per thread, seeded once, so that threads share no state and need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  // The array ends with a zero byte, which the minus one leaves out, so 36 characters can be
  // drawn.
  for (int i = 0; i < 10; ++i) s += kChars[rng() % (sizeof kChars - 1)];
  return s;
}

// Beside the install root: ".<name>.staging-<random>".
std::string stagingPath(const std::string& installRoot) {
  // The folder has the same parent as the install root, so the final rename stays within one file
  // system; across two it would fail.
  const fs::path p(installRoot);
  return (p.parent_path() / ("." + p.filename().string() + ".staging-" + randomSuffix())).string();
}

Error alreadyThere(const std::string& installRoot) {
  return newErr(ErrTargetExists,
                text::Sprintf("plugin package already exists at %s; retry with replace=true to update it", installRoot));
}

// What a package brings, as five numbers. The generated comparison looks at all five, so a new
// field takes part in it without further code.
struct pkgCounts {
  int skills = 0, agents = 0, commands = 0, hooks = 0, mcp = 0;
  bool operator==(const pkgCounts&) const = default;
};

pkgCounts countsOf(const pluginpkg::Package& p) {
  const auto c = p.CapabilityCounts();
  // The order must follow the fields of pkgCounts: skills, agents, commands, hooks, MCP servers.
  // Agents are counted by a call of their own.
  return {c.Skills, p.AgentCount(), c.Commands, c.Hooks, c.MCPServers};
}

// The same rule that planning uses, applied again to the tree that is about to be installed.
bool noCompatibleCapabilities(const pluginpkg::Package& p) {
  const pkgCounts c = countsOf(p);
  return p.ManifestKind != "quillmot" && c == pkgCounts{};
}

// The parts of the action that describe the package, from what was installed.
void refillAction(action& a, const pluginpkg::Package& pkg) {
  // The lists of names, the risk level and its reasons are not touched here and stay as they were
  // planned.
  const auto counts = pkg.CapabilityCounts();
  a.manifestKind = pkg.ManifestKind;
  a.version = pkg.Manifest.Version;
  a.skillCount = counts.Skills;
  a.commandCount = counts.Commands;
  a.hookCount = counts.Hooks;
  a.toolCount = counts.MCPServers;
  a.agentCount = pkg.AgentCount();
  a.promptCount = pkg.PromptCount();
  a.themeCount = pkg.ThemeCount();
  a.compatibility = pkg.Compatibility.Status;
  a.mappedCapabilities = pkg.Compatibility.Mapped;
  a.skippedCapabilities = pkg.Compatibility.Skipped;
  // Cleared first, so that a runtime from the plan does not stay in the report when the installed
  // manifest has none.
  a.runtime.reset();
  if (pkg.Manifest.Runtime) {
    const auto& rt = *pkg.Manifest.Runtime;
    a.runtime = runtimePlanInfo{rt.Command, rt.Args, rt.Intercepts, rt.Replaces, rt.Capabilities};
  }
}

}  // namespace

// The link is created even if its target does not exist, and creation fails if something already
// has the link's name.
Result<> makePluginSymlink(const std::string& target, const std::string& link) {
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  if (ec) return Fail(Error::New(text::Sprintf("symlink %s %s: %s", target, link, ec.message())));
  return Ok();
}

// Moves a clone to the approved commit. The clone has a depth of one, so an older commit is not in
// it and must be fetched by its hash first. A tree that came from a tarball has no repository, so
// the fetch fails and the caller reports that the snapshot could not be restored.
Result<> toolState::checkoutPluginCommit(const Context& ctx, const std::string& folder,
                                         std::string_view commit) const {
  const std::string c(commit);
  // The commit becomes a plain git argument, and one that starts with a dash would be read as an
  // option.
  if (c.empty() || c.starts_with("-")) return Fail(text::GoErrorf("invalid commit %q", c));
  // This step contacts the remote and so gets the protocol limits of the clone; the checkout and
  // rev-parse below work on the local repository.
  gitRun f = runPluginGit(ctx, folder, cloneProtocolPairsFor(githubWeb), {"fetch", "--depth=1", "origin", c});
  if (f.err) return Fail(text::GoErrorf("fetch approved commit %s: %w: %s", c, f.err, f.output));
  gitRun co = runPluginGit(ctx, folder, {}, {"checkout", "--detach", c});
  if (co.err) return Fail(text::GoErrorf("checkout approved commit %s: %w: %s", c, co.err, co.output));
  // What is installed must be exactly the approved commit.
  gitRun head = runPluginGit(ctx, folder, {}, {"rev-parse", "HEAD"});
  if (head.err) return Fail(text::GoErrorf("checkout approved commit %s: %w: %s", c, head.err, head.output));
  // Git prints the full hash, so a shortened hash or a branch name fails this test even after a
  // successful checkout. Case is ignored.
  if (text::ToLowerASCII(head.output) != text::ToLowerASCII(c))
    return Fail(text::GoErrorf("checkout approved commit %s: HEAD is %s", c, head.output));
  return Ok();
}

// Parses the copy again and compares its counts with those of the source tree. Copying can change
// what the parser sees: a linked skill file that was not counted in the source becomes a real file
// in the copy, giving 2 skills against 1.
Result<> verifyCopiedCapabilities(const std::string& folder, const pluginpkg::ParsedPackage& parsed) {
  auto copy = pluginpkg::ParseDir(folder);
  if (!copy)
    return Fail(newErr(ErrManifestInvalid, text::Sprintf("installed plugin tree failed to re-parse: %s",
                                                         copy.error().Message())));
  const pkgCounts got = countsOf(copy->package), want = countsOf(parsed.package);
  if (got == want) return Ok();
  return Fail(newErr(
      ErrManifestInvalid,
      text::Sprintf("installed copy resolves to %d skills / %d agents / %d commands / %d hooks / %d MCP servers but "
                    "the approved plan counted %d/%d/%d/%d/%d — the package likely uses symlinks copy mode cannot "
                    "materialize safely; retry with mode=link or fix the package layout",
                    got.skills, got.agents, got.commands, got.hooks, got.mcp, want.skills, want.agents, want.commands,
                    want.hooks, want.mcp)));
}

// Builds the new package beside the old one and swaps them by rename. The old package is not
// touched until the copy is complete and its counts match, so a failed copy costs nothing.
Result<> toolState::installCopiedPlugin(const std::string& source, const std::string& installRoot, bool replace,
                                        const pluginpkg::ParsedPackage& parsed) const {
  const bool existed = presentNoFollow(installRoot);
  if (existed && !replace) return Fail(alreadyThere(installRoot));
  std::error_code ec;
  const fs::path parent = fs::path(installRoot).parent_path();
  fs::create_directories(parent, ec);
  if (ec) return Fail(Error::New(text::Sprintf("mkdir %s: %s", parent.string(), ec.message())));
  const std::string staging = stagingPath(installRoot);
  // mkdir fails if the name already exists, so an existing folder is never taken over. Mode 0700
  // keeps other users out while the copy is unfinished.
  if (::mkdir(staging.c_str(), 0700) != 0)
    return Fail(Error::New(text::Sprintf("mkdir %s: %s", staging, std::strerror(errno))));
  // Deletes the staging folder on each early return. After a successful rename that name no longer
  // exists and the deletion finds nothing; the old package, moved to a name ending in ".old", is a
  // sibling and is not affected.
  struct remover {
    std::string dir;
    ~remover() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } cleanup{staging};
  QM_TRY(copyDir(source, staging, copyLimits{kMaxArchiveTotalBytes, "plugin package", false}));
  QM_TRY(verifyCopiedCapabilities(staging, parsed));
  // Other users get read access only now that the tree is complete and its counts match.
  if (::chmod(staging.c_str(), 0755) != 0)
    return Fail(Error::New(text::Sprintf("chmod %s: %s", staging, std::strerror(errno))));
  const std::string previous = staging + ".old";
  // A rename cannot replace a folder that has files in it, so the old package is first moved aside
  // under a name that carries the random suffix.
  if (existed && ::rename(installRoot.c_str(), previous.c_str()) != 0)
    return Fail(Error::New(text::Sprintf("rename %s: %s", installRoot, std::strerror(errno))));
  if (::rename(staging.c_str(), installRoot.c_str()) != 0) {
    // The rename that puts the old package back may change errno, so the cause of the first
    // failure is kept for the message.
    const int e = errno;
    if (existed) (void)::rename(previous.c_str(), installRoot.c_str());
    return Fail(Error::New(text::Sprintf("rename %s: %s", staging, std::strerror(e))));
  }
  // The new package is already in place, so an error while deleting the old one does not fail the
  // install.
  if (existed) fs::remove_all(previous, ec);
  return Ok();
}

// Puts a link at the install root, replacing a link or a copied folder. The link goes through the
// createSymlink hook, which lets a failure be simulated.
Result<> toolState::replaceSymlink(const std::string& installRoot, const std::string& source, bool replace) const {
  const bool existed = presentNoFollow(installRoot);
  if (existed && !replace) return Fail(alreadyThere(installRoot));
  std::error_code ec;
  fs::create_directories(fs::path(installRoot).parent_path(), ec);
  if (ec)
    return Fail(Error::New(text::Sprintf("mkdir %s: %s", fs::path(installRoot).parent_path().string(), ec.message())));
  // The link is made under a temporary name and renamed over the root, so a
  // link that cannot be made leaves the old package where it was.
  const std::string temp = stagingPath(installRoot) + ".link";
  QM_TRY(createSymlink(source, temp));
  // symlink_status does not follow links, so an old link to a folder is not a directory here and
  // takes the short way: one rename that replaces it in a single step.
  const bool oldIsDir = existed && fs::is_directory(fs::symlink_status(installRoot, ec));
  if (!oldIsDir) {
    if (::rename(temp.c_str(), installRoot.c_str()) != 0) {
      const int e = errno;
      fs::remove(temp, ec);
      return Fail(Error::New(text::Sprintf("rename %s: %s", temp, std::strerror(e))));
    }
    return Ok();
  }
  // A folder cannot be renamed over: move it aside, put it back on failure.
  const std::string previous = temp + ".old";
  if (::rename(installRoot.c_str(), previous.c_str()) != 0) {
    const int e = errno;
    fs::remove(temp, ec);
    return Fail(Error::New(text::Sprintf("rename %s: %s", installRoot, std::strerror(e))));
  }
  if (::rename(temp.c_str(), installRoot.c_str()) != 0) {
    const int e = errno;
    (void)::rename(previous.c_str(), installRoot.c_str());
    fs::remove(temp, ec);
    return Fail(Error::New(text::Sprintf("rename %s: %s", temp, std::strerror(e))));
  }
  // As with a copied package, leftovers of the old folder do not turn a finished replacement into
  // a failure.
  fs::remove_all(previous, ec);
  return Ok();
}

// Installs one approved action: gets the tree, brings it to the approved commit, parses it again,
// copies or links it, then records it. The source may have changed since the plan, so the checks
// are repeated on the tree that is really installed. The row is written last, so a failure before
// that leaves the recorded state as it was.
Result<> toolState::applyInstallPluginPackage(const Context& ctx, action& a, const request& q) const {
  if (quillmotHome.empty())
    return Fail(newErr(ErrSourceNotReadable, "plugin install requires a Quillmot home directory"));
  if (!pluginpkg::IsValidName(a.name))
    return Fail(newErr(ErrManifestInvalid, text::Sprintf("invalid plugin name %q", a.name)));
  const std::string installRoot = pluginpkg::InstallRoot(quillmotHome, a.name);
  std::string tree, commit;
  std::function<void()> release;
  // A tree kept from planning belongs to the cleanup attached to the actions, so release stays
  // empty here and the tree survives for the other actions that share it.
  if (!a.preparedRoot.empty()) {
    tree = a.preparedRoot;
    commit = a.commit;
  } else {
    QM_ASSIGN_OR_RETURN(preparedSource p, pluginSource(ctx, a.source, a.mode));
    tree = p.root;
    commit = p.commit;
    release = p.release;
  }
  // Keeps the prepared tree alive until the method returns, since parsing and copying below read
  // from it.
  struct releaser {
    std::function<void()> f;
    ~releaser() {
      if (f) f();
    }
  } held{release};
  // Local folders and archives have no approved commit and skip this test. Where there is one, a
  // newer commit is not accepted: either the approved one is restored or the install stops.
  if (!a.commit.empty() && commit != a.commit) {
    if (auto moved = checkoutPluginCommit(ctx, tree, a.commit); !moved)
      return Fail(newErr(ErrHostDenied,
                         text::Sprintf("plugin source changed since the approved plan (approved commit %s, found %s) "
                                       "and the approved snapshot could not be restored: %s; re-run without apply to "
                                       "review the new plan",
                                       a.commit, commit, moved.error().Message())));
    commit = a.commit;
  }
  auto parsed = pluginpkg::ParseDir(tree);
  if (!parsed) return Fail(newErr(ErrManifestInvalid, parsed.error().Message()));
  if (noCompatibleCapabilities(parsed->package))
    return Fail(newErr(ErrManifestInvalid,
                       text::Sprintf("plugin %q no longer has any Quillmot-compatible capabilities", a.name)));
  a.warnings.insert(a.warnings.end(), parsed->warnings.begin(), parsed->warnings.end());
  // If the user chose a name, it may differ from the manifest's. Without one, a difference means
  // that the source now holds another package than the one approved.
  if (parsed->package.Manifest.Name != a.name && text::TrimSpace(q.name).empty())
    return Fail(newErr(ErrManifestInvalid, text::Sprintf("planned plugin name %q but source now reports %q", a.name,
                                                         parsed->package.Manifest.Name)));
  std::string recordedRoot;
  if (a.mode == "link") {
    // The link stays in use after the install, so its target must pass the check against the
    // workspace root and the home folder before anything is replaced.
    if (!isLinkTargetSafe(tree))
      return Fail(newErr(ErrLinkTargetEscapes, text::Sprintf("plugin source %s is outside %s and %s", tree, root, home)));
    QM_TRY(replaceSymlink(installRoot, tree, q.replace));
    // A linked package is recorded by its source folder, a copied one by a path relative to the
    // Quillmot home, such as "plugins/tools".
    recordedRoot = tree;
  } else {
    QM_TRY(installCopiedPlugin(tree, installRoot, q.replace, *parsed));
    recordedRoot = pluginpkg::RelativeRoot(quillmotHome, installRoot);
  }
  pluginpkg::InstalledPlugin row;
  row.Name = a.name;
  row.Source = a.source;
  row.Root = recordedRoot;
  row.Version = parsed->package.Manifest.Version;
  row.Description = parsed->package.Manifest.Description;
  row.ManifestKind = parsed->package.ManifestKind;
  row.Enabled = true;
  // Trimmed and lowered so that the same commit is stored in one spelling however it arrived.
  row.Commit = text::ToLowerASCII(text::TrimSpace(commit));
  QM_TRY(pluginpkg::Upsert(quillmotHome, row));
  // Name and target of the report come from the plan and the install root; refillAction takes the
  // rest from the package as installed.
  a.target = installRoot;
  refillAction(a, parsed->package);
  return Ok();
}

// Drops the package's row, disconnects its servers and deletes its folder if that is a copy. A
// missing home or an unknown name is not an error, so removing twice succeeds.
Result<> toolState::applyRemovePluginPackage(action& a) const {
  if (quillmotHome.empty()) return Ok();
  QM_ASSIGN_OR_RETURN(pluginpkg::Removed removed, pluginpkg::Remove(quillmotHome, a.name));
  if (!removed.found) return Ok();
  const std::string folder = pluginpkg::ResolveRoot(quillmotHome, removed.row.Root);
  // The server names are in the package's manifest, so they must be read before the folder is
  // deleted. A package that no longer parses is still removed, without these calls.
  if (onDisconnect) {
    if (auto parsed = pluginpkg::ParseDir(folder); parsed) {
      // Manifest servers are kept in a map: byte order already.
      for (const auto& [name, server] : parsed->package.Manifest.MCPServers) (void)onDisconnect(name);
    }
  }
  const std::string plugins = (fs::path(quillmotHome) / "plugins").string();
  // Deletion is limited to folders strictly below "plugins". "/h/plugins/srv" gives "srv" and is
  // deleted, "/ws/srv" gives "../../ws/srv" and is kept, and the plugins folder itself gives "."
  // and is kept.
  auto rel = path::Rel(plugins, folder, path::PathStyle::Posix);
  if (!rel || rel->empty() || *rel == "." || *rel == ".." || rel->starts_with("../")) return Ok();
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return Fail(Error::New(text::Sprintf("remove %s: %s", folder, ec.message())));
  // The target is set only when a folder was really deleted.
  a.target = folder;
  return Ok();
}

}  // namespace qm::installsource
