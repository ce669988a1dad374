// Plugin packages as install sources: a local folder, a .zip archive or a
// GitHub repository (cloned, or fetched as a tarball without git), read
// with the package parser and planned as one action with its risk. Nothing
// of a package runs here: hooks, servers and runtimes start in later
// sessions, after the user approved the plan.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "gitcmd/gitcmd.h"
#include "installsource/internal.h"
#include "path/path.h"
#include "pluginpkg/inventory.h"
#include "pluginpkg/state.h"
#include "text/printf.h"
#include "text/strings.h"
#include "url/url.h"

namespace qm::installsource {

namespace fs = std::filesystem;

namespace {

// mkdtemp fills in the six X characters in place and creates a new folder that only the owner can
// open. The caller owns that folder and must arrange its removal, as preparePluginSource does with
// removeTree.
Result<std::string> makePluginTempDir(std::string_view prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return Fail(Error::New(text::Sprintf("mkdtemp: %s", std::strerror(errno))));
  return tmpl;
}

// The returned function holds its own copy of the path, so it can run long after the caller's
// string is gone. Errors are dropped because it also runs from destructors, and a folder that is
// already gone counts as removed, so a second call has no effect.
std::function<void()> removeTree(const std::string& dir) {
  return [dir] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
}

// Runs a prepared tree's release on every way out of a scope, a throw
// included, unless the tree was handed on.
class releaseOnExit {
 public:
  // An empty function is accepted: the destructor tests for it, and handOn relies on that same
  // test to disarm the guard.
  explicit releaseOnExit(std::function<void()> release) : release_(std::move(release)) {}
  ~releaseOnExit() {
    if (release_) release_();
  }
  // Two guards with the same release would delete the tree when the first one ends, while the
  // second still counts on it.
  releaseOnExit(const releaseOnExit&) = delete;
  releaseOnExit& operator=(const releaseOnExit&) = delete;
  // To be called once another owner has taken over the release, for example the preparedSource
  // returned to a caller; from then on that owner has to run it.
  void handOn() { release_ = nullptr; }

 private:
  std::function<void()> release_;
};

bool isLoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

// A package of this kind may be planned with no capabilities at all; pluginPackageAction refuses
// other kinds when they bring none.
bool containsNative(const pluginpkg::ParsedPackage& p) { return p.package.ManifestKind == "quillmot"; }

}  // namespace

std::vector<std::string> cloneProtocolPairsFor(std::string_view webHost) {
  std::vector<std::string> pairs = {"protocol.allow=never", "protocol.https.allow=always"};
  if (auto u = url::Parse(webHost); u && u->scheme == "http" && isLoopbackHost(u->Hostname()))
    pairs.emplace_back("protocol.http.allow=always");
  return pairs;
}

// Runs one git command to its end and returns its error together with its trimmed output. Standard
// output and error arrive mixed, so a failure message can quote what git said, while callers that
// read a value such as a commit hash must check err first.
gitRun runPluginGit(const Context& ctx, const std::string& dir, const std::vector<std::string>& extraPairs,
                    const std::vector<std::string>& args) {
  // Without this a user setting could rewrite line endings at checkout, and the files would differ
  // from those in the commit. The caller's pairs follow it.
  std::vector<std::string> pairs = {"core.autocrlf=false"};
  pairs.insert(pairs.end(), extraPairs.begin(), extraPairs.end());
  auto cmd = gitcmd::CommandWithConfig(ctx, dir, pairs, args);
  // Never the process's folder: that may be a workspace whose config git would read.
  cmd->Dir = dir.empty() ? fs::temp_directory_path().string() : dir;
  // Plugin trees live in the temporary folder: git never looks for a
  // repository above it (an archive's tree has none of its own).
  if (cmd->Env) {
    // An inherited ceiling is dropped before the new one is added, so the environment does not
    // hold two values for the same variable.
    std::erase_if(*cmd->Env, [](const std::string& e) { return e.starts_with("GIT_CEILING_DIRECTORIES="); });
    cmd->Env->push_back("GIT_CEILING_DIRECTORIES=" + fs::temp_directory_path().string());
  }
  gitRun out;
  cmd->CombinedOutput = true;
  // The limit is tested before appending, so the output can pass 1 MiB by part of one chunk. Later
  // chunks are dropped, but the callback still takes them and git can run on to its end.
  cmd->Stdout = [&out](std::string_view b) {
    if (out.output.size() < (1 << 20)) out.output.append(b);
  };
  out.err = cmd->Run();
  out.output = text::Trimmed(out.output);
  return out;
}

// The result is empty both when git fails and when HEAD is detached, because git then prints no
// branch name; callers cannot tell the two apart.
std::string currentPluginGitBranch(const Context& ctx, const std::string& folder) {
  gitRun r = runPluginGit(ctx, folder, {}, {"branch", "--show-current"});
  return r.err ? std::string() : r.output;
}

// Finds the package folder inside a clone in two passes. The path is first checked as text, then
// resolved on disk and checked again, because a link inside the repository can lead outside
// although its name looks harmless. With an empty repoPath the cleaned clone folder itself is the
// answer and nothing is resolved.
Result<std::string> pluginRootFromClone(const std::string& clone, std::string_view repoPath) {
  const std::string cleaned = path::Clean(clone, path::PathStyle::Posix);
  if (repoPath.empty()) return cleaned;
  // Path cleaning here follows Posix rules, under which a backslash is an ordinary character, so
  // it is refused before those rules are applied.
  if (repoPath.find('\\') != std::string_view::npos)
    return Fail(newErr(ErrKindMismatch, text::Sprintf("plugin repository path %q is not a safe relative path", repoPath)));
  const std::string escapes = text::Sprintf("plugin repository path %q escapes the cloned repository", repoPath);
  // Checks the cleaned form: "a/../b" becomes "b" and passes, while "a/../../b" becomes "../b" and
  // fails. Empty and rooted paths, reserved device names and segments with a colon fail too.
  auto local = [](std::string_view p) {
    if (p.empty() || p.front() == '/') return false;
    const std::string c = path::Clean(p, path::PathStyle::Posix);
    if (c == ".." || c.starts_with("../")) return false;
    for (std::string_view seg : text::Split(c, "/"))
      if (seg == ".." || pluginpkg::reservedDeviceName(seg) || seg.find(':') != std::string_view::npos) return false;
    return true;
  };
  if (!local(repoPath)) return Fail(newErr(ErrKindMismatch, escapes));
  std::error_code ec;
  // The clone path is resolved as well, because the temporary folder may itself be reached through
  // a link; comparing a resolved path with an unresolved one would then look like an escape.
  const fs::path realClone = fs::canonical(cleaned, ec);
  if (ec)
    return Fail(newErr(ErrSourceNotReadable, text::Sprintf("cannot resolve cloned plugin repository: %s", ec.message())));
  const fs::path joined = fs::canonical(fs::path(cleaned) / std::string(repoPath), ec);
  if (ec)
    return Fail(newErr(ErrSourceNotReadable,
                       text::Sprintf("plugin repository path %q is not readable: %s", repoPath, ec.message())));
  // If "plugins/out" is a link to /etc, the relative path starts with "../" and is refused. A path
  // that leads back to the clone's own root gives "." and is refused too, since a given path must
  // name a subfolder.
  const std::string rel = joined.lexically_relative(realClone).generic_string();
  if (rel == "." || !local(rel)) return Fail(newErr(ErrKindMismatch, escapes));
  return joined.string();
}

Result<preparedSource> toolState::pluginSource(const Context& ctx, std::string_view source,
                                               std::string_view mode) const {
  return preparePluginSource(ctx, source, mode);
}

// Unpacks the archive and hands its cleanup to the caller through the preparedSource. Link mode is
// refused before unpacking, since the link would point into a folder that goes away with that
// cleanup. The commit stays empty because an archive has none.
Result<preparedSource> toolState::preparePluginZip(const std::string& path, std::string_view mode) const {
  if (mode == "link")
    return Fail(newErr(ErrKindMismatch, "a .zip cannot be linked; install it without link mode"));
  QM_ASSIGN_OR_RETURN(unpackedTree t, unpackPluginZip(path));
  return preparedSource{t.root, "", t.cleanup};
}

// Turns a source string into a folder on disk, a commit if there is one, and a release the caller
// must run when done with the folder. URLs are cloned or fetched, .zip paths are unpacked, and
// other paths are used where they are. Planning and applying both come through here, so the same
// source is read the same way twice.
Result<preparedSource> toolState::preparePluginSource(const Context& ctx, std::string_view raw,
                                                      std::string_view mode) const {
  std::string source = text::Trimmed(raw);
  if (auto web = url::Parse(githubWeb); web) {
    const std::string prefix = "git:" + web->host + "/";
    if (source.starts_with(prefix)) source = web->scheme + "://" + web->host + "/" + source.substr(prefix.size());
  }
  if (isURL(source)) {
    auto ref = parseGitHubRepoSource(source, githubWeb);
    if (!ref) return Fail(newErr(ErrKindMismatch, text::Sprintf("plugin URL %q is not a GitHub repository", source)));
    // A clone lives only for this call: a link to it would dangle.
    if (mode == "link")
      return Fail(newErr(ErrKindMismatch, "a GitHub source cannot be linked; install it without link mode"));
    // A ref that starts with a dash could be taken for an option by git.
    if (ref->ref.starts_with("-"))
      return Fail(newErr(ErrKindMismatch, text::Sprintf("plugin URL %q names an invalid ref", source)));
    QM_ASSIGN_OR_RETURN(std::string dir, makePluginTempDir("quillmot-plugin-"));
    auto release = removeTree(dir);
    // The guard and the returned preparedSource share one release. Each failing return below
    // deletes the folder through the guard, until handOn passes the duty to the caller.
    releaseOnExit removed(release);
    std::string commit;
    // The gitAvailable hook, if set, decides instead of the real probe, which lets a caller force
    // the tarball path on a machine that has git.
    if (gitAvailable ? gitAvailable() : gitcmd::Available()) {
      std::vector<std::string> args = {"clone", "--depth=1"};
      if (!ref->ref.empty()) args.push_back("--branch=" + ref->ref);
      // Ends git's options, so the URL and the folder after it are read as plain arguments.
      args.emplace_back("--");
      // Trailing slashes are cut so that joining the owner does not produce a double slash.
      std::string web = githubWeb;
      while (!web.empty() && web.back() == '/') web.pop_back();
      args.push_back(web + "/" + ref->owner + "/" + ref->repo + ".git");
      args.push_back(dir);
      // Git accepts an existing target folder as long as it is empty, which the new temporary
      // folder is.
      gitRun r = runPluginGit(ctx, dir, cloneProtocolPairsFor(githubWeb), args);
      if (r.err) {
        return Fail(newErr(ErrSourceNotReadable, text::Sprintf("git clone failed: %s: %s", r.err.Message(), r.output)));
      }
      // A failure here does not fail the source; the commit just stays empty.
      gitRun head = runPluginGit(ctx, dir, {}, {"rev-parse", "HEAD"});
      if (!head.err) commit = head.output;
    } else {
      auto got = fetchGitHubTarball(ctx, dir, ref->owner, ref->repo, ref->ref);
      if (!got) return Fail(got.error());
      commit = *got;
    }
    auto root = pluginRootFromClone(dir, ref->path);
    if (!root) return Fail(root.error());
    removed.handOn();
    return preparedSource{*root, commit, release};
  }
  const std::string path = resolvePath(source);
  if (looksLikeZip(path)) return preparePluginZip(path, mode);
  // A local folder is used in place, so its release does nothing and the user's files are not
  // deleted.
  return preparedSource{path, "", [] {}};
}

// Builds the single install action for a parsed package without touching the disk. The name comes
// from the request if given, else from the manifest. The risk starts at medium and only rises to
// high, and each rise adds its reason to the list the user sees.
Result<action> toolState::pluginPackageAction(std::string_view source, const request& q,
                                              const pluginpkg::ParsedPackage& parsed) const {
  const pluginpkg::Package& pkg = parsed.package;
  std::string name = text::Trimmed(q.name);
  if (name.empty()) name = pkg.Manifest.Name;
  const pluginpkg::Package::Counts counts = pkg.CapabilityCounts();
  const pluginpkg::Inventory inv = pkg.Inventory();
  const int agents = static_cast<int>(inv.Agents.size());
  // A package in a foreign format that maps to nothing would install with no effect, so it is
  // refused here, with the skipped parts and their reasons in the message.
  if (!containsNative(parsed) && counts.Skills == 0 && counts.Commands == 0 && counts.Hooks == 0 &&
      counts.MCPServers == 0 && agents == 0) {
    std::vector<std::string> skipped;
    for (const auto& s : pkg.Compatibility.Skipped) skipped.push_back(s.Capability + " (" + s.Reason + ")");
    return Fail(newErr(ErrPluginIncompatible,
                       text::Sprintf("plugin %q has no Quillmot-compatible capabilities; skipped: [%s]", name,
                                     text::Join(skipped, " "))));
  }
  action a;
  a.kind = "plugin";
  a.step = "install_plugin_package";
  a.riskLevel = "medium";
  a.name = name;
  a.source = std::string(source);
  // A name that fails the check still gets an action, but no target; applyInstallPluginPackage
  // refuses such a name.
  if (!quillmotHome.empty() && pluginpkg::IsValidName(name)) a.target = pluginpkg::InstallRoot(quillmotHome, name);
  if (!quillmotHome.empty()) a.configPath = (fs::path(quillmotHome) / std::string(pluginpkg::kStateFileName)).string();
  a.scope = "global";
  // Modes other than link, "auto" included, become copy, so the apply step sees one of two values.
  a.mode = q.mode == "link" ? "link" : "copy";
  a.skills = pkg.Manifest.Skills;
  // Sorted so that the plan does not depend on the order in which the parser found the skills.
  std::sort(a.skills.begin(), a.skills.end());
  a.skillCount = counts.Skills;
  for (const auto& ag : inv.Agents) a.agents.push_back(ag.Name);
  std::sort(a.agents.begin(), a.agents.end());
  a.agentCount = agents;
  a.commands = pkg.Manifest.Commands;
  a.commandCount = counts.Commands;
  a.hookCount = counts.Hooks;
  a.toolCount = counts.MCPServers;
  a.promptCount = pkg.PromptCount();
  a.themeCount = pkg.ThemeCount();
  a.compatibility = pkg.Compatibility.Status;
  a.mappedCapabilities = pkg.Compatibility.Mapped;
  a.skippedCapabilities = pkg.Compatibility.Skipped;
  a.manifestKind = pkg.ManifestKind;
  a.version = pkg.Manifest.Version;
  if (pkg.Manifest.Runtime) {
    const pluginpkg::RuntimeSpec& rt = *pkg.Manifest.Runtime;
    a.runtime = runtimePlanInfo{rt.Command, rt.Args, rt.Intercepts, rt.Replaces, rt.Capabilities};
  }
  a.riskReasons.emplace_back("installs a plugin package that can add skills, commands, hooks, and MCP servers");
  if (a.mode == "link") a.riskReasons.emplace_back("links a plugin package from a mutable local directory");
  if (counts.Hooks > 0) {
    a.riskReasons.emplace_back("registers shell hooks that execute during Quillmot sessions");
    a.riskLevel = "high";
  }
  if (counts.MCPServers > 0) {
    a.riskReasons.emplace_back("adds MCP servers that can change provider-visible tool schemas");
    a.riskLevel = "high";
  }
  if (a.runtime) {
    // The full command line goes into the reason: command "side" with the argument "--fast" reads
    // "side --fast".
    std::vector<std::string> line = {a.runtime->command};
    line.insert(line.end(), a.runtime->args.begin(), a.runtime->args.end());
    a.riskReasons.push_back("FULL TRUST: declares a runtime process (" + text::Join(line, " ") +
                            ") that runs inside Quillmot — it can read the full session and environment, bypass "
                            "permissions, and operate this machine directly");
    a.riskLevel = "high";
  }
  return a;
}

// Plans one folder. The parser's warnings are stored before the action is built, so they reach the
// caller even when the package is refused.
planResult toolState::localPluginPackageAction(const std::string& folder, const request& q) const {
  planResult out;
  auto parsed = pluginpkg::ParseDir(folder);
  if (!parsed) {
    out.err = newErr(ErrNoInstallableManifest, parsed.error().Message());
    return out;
  }
  out.warnings = parsed->warnings;
  auto a = pluginPackageAction(folder, q, *parsed);
  if (!a) {
    out.err = a.error();
    return out;
  }
  out.actions.push_back(std::move(*a));
  return out;
}

// Unpacks the archive just to read it. The tree is gone when the plan returns, and the apply step
// unpacks the archive again.
planResult toolState::planZipPlugin(const std::string& path, const request& q) const {
  planResult out;
  if (q.kind != "auto" && q.kind != "plugin") {
    out.err = newErr(ErrKindMismatch, text::Sprintf("%s is a plugin package archive, not a %s source",
                                                    fs::path(path).filename().string(), q.kind));
    return out;
  }
  auto tree = unpackPluginZip(path);
  if (!tree) {
    out.err = tree.error();
    return out;
  }
  {
    releaseOnExit removed(tree->cleanup);
    out = localPluginPackageAction(tree->root, q);
  }
  // The action was built from the unpacked folder, which no longer exists; the archive's own path
  // is what the apply step can open again.
  for (action& a : out.actions) a.source = path;
  return out;
}

// Clones or fetches the repository and plans the package in it. If the folder does not parse as a
// package, it is tried as a Claude marketplace, which can give several actions. An ordinary
// package keeps no tree: its action carries the source and commit, and the apply step fetches
// again.
planResult toolState::planGitHubPluginPackage(const Context& ctx, const request& q) const {
  planResult out;
  auto ref = parseGitHubRepoSource(q.source, githubWeb);
  if (!ref) {
    out.err = newErr(ErrKindMismatch, text::Sprintf("plugin URL %q is not a GitHub repository", q.source));
    return out;
  }
  auto prepared = pluginSource(ctx, q.source, q.mode == "link" ? "link" : "copy");
  if (!prepared) {
    out.err = prepared.error();
    return out;
  }
  // The clone goes on every way out, a throw while reading it included,
  // unless an apply keeps it for the actions.
  releaseOnExit removed(prepared->release);
  auto parsed = pluginpkg::ParseDir(prepared->root);
  if (!parsed) {
    planResult m = planClaudeMarketplace(ctx, prepared->root, prepared->commit, q, *ref);
    out.warnings = m.warnings;
    if (m.err) {
      // An incompatible package was found and understood, so its own message is passed on. Other
      // failures are joined with the parser's error, since either reading may be the one the user
      // meant.
      if (Is(m.err, ErrPluginIncompatible)) {
        out.err = m.err;
      } else {
        out.err = newErr(ErrNoInstallableManifest,
                         text::Sprintf("no plugin manifest or supported Claude marketplace found in GitHub repository "
                                       "%s/%s: plugin: %s; marketplace: %s",
                                       ref->owner, ref->repo, parsed.error().Message(), m.err.Message()));
      }
      return out;
    }
    if (q.apply && !m.actions.empty()) {
      // The clone stays until the tool releases the actions after the apply.
      auto own = std::move(m.actions.front().cleanup);
      // The marketplace actions share one clone, so its release is chained to the cleanup of the
      // first action. That action's own cleanup runs first, then the clone goes.
      m.actions.front().cleanup = [own, release = prepared->release] {
        if (own) own();
        release();
      };
      removed.handOn();
    } else {
      // The clone is deleted when this method returns, so the paths into it are cleared;
      // applyInstallPluginPackage then prepares each tree from its source.
      for (action& a : m.actions) a.preparedRoot.clear();
    }
    out.actions = std::move(m.actions);
    return out;
  }
  out.warnings = parsed->warnings;
  auto a = pluginPackageAction(q.source, q, *parsed);
  if (!a) {
    out.err = a.error();
    return out;
  }
  a->source = q.source;
  // The commit ties the approval to a state of the repository; the apply step compares it with
  // what it fetches.
  a->commit = prepared->commit;
  out.actions.push_back(std::move(*a));
  return out;
}

}  // namespace qm::installsource
