/*
 * Turns the paths a writer names into claims and compares claims with each other. A path is made
 * absolute and cleaned, then resolved through its deepest existing folder, so containment is
 * decided on real paths rather than on spellings; the Windows style also ignores case. For a
 * parent's tool call the paths are first read from its JSON arguments, and the claim widens to the
 * whole workspace when they cannot be claimed. A claim is a plain value and no state is kept
 * between calls, but links are followed as the disk stands at the moment of each call.
 */
#include "agent/subagent/write_claims.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "path/path.h"
#include "platform/host.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::agent::subagent {
namespace {

namespace fs = std::filesystem;

// The real path of an existing path; the lexical rules of another style than
// the host's resolve nothing.
Result<std::string> resolveExisting(const std::string& p, path::PathStyle style) {
  // This failure makes realPathForClaim climb to the root and return the cleaned path, so Windows
  // rules run on a Posix host work on text alone.
  if (style != platform::HostPathStyle()) return Fail(Error::New("not a host path"));
  std::error_code ec;
  fs::path real = fs::canonical(fs::path(p), ec);
  if (ec) return Fail(Error::New(ec.message()));
  return real.string();
}

// Asked only after canonical has failed on p, so a link found here is one that could not be
// followed. symlink_status looks at the link itself, not at its target.
bool danglingLink(const std::string& p, path::PathStyle style) {
  if (style != platform::HostPathStyle()) return false;
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(fs::path(p), ec));
}

// A relative path is joined to the process's working folder, which exists only in the host's
// style; in another style it is an error.
Result<std::string> absolute(std::string_view p, path::PathStyle style) {
  if (path::IsAbs(p, style)) return path::Clean(p, style);
  if (style != platform::HostPathStyle()) return Fail(text::GoErrorf("%q is not absolute", p));
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return Fail(Error::New(ec.message()));
  return path::Clean(path::Join({cwd.string(), p}, style), style);
}

// An existing root is replaced by its real path because entries are resolved too: if /ws links to
// /data/ws, the entry a becomes /data/ws/a and would seem to lie outside /ws. A root that is no
// folder yet keeps its cleaned absolute form.
Result<std::string> normalizeExistingRoot(std::string_view root, path::PathStyle style) {
  const std::string trimmed = text::Trimmed(root);
  if (trimmed.empty()) return Fail(Error::New("workspace root is required for write_paths"));
  auto abs = absolute(trimmed, style);
  if (!abs) return Fail(text::GoErrorf("resolve workspace root: %w", abs.error()));
  if (style == platform::HostPathStyle()) {
    std::error_code ec;
    if (fs::is_directory(fs::path(*abs), ec)) {
      if (auto real = resolveExisting(*abs, style)) return *real;
    }
  }
  return *abs;
}

// An absolute entry is not joined to the root, so the result may lie anywhere; NormalizeWritePaths
// checks containment afterwards.
Result<std::string> resolveWriteClaimPath(const std::string& root, std::string_view p, path::PathStyle style) {
  std::string joined = path::IsAbs(p, style) ? std::string(p) : path::Join({root, p}, style);
  return realPathForClaim(joined, style);
}

std::string resolveMaybeRelative(std::string_view work_dir, std::string_view p, path::PathStyle style) {
  std::string t = text::Trimmed(p);
  if (path::IsAbs(t, style) || text::TrimSpace(work_dir).empty()) return t;
  return path::Join({work_dir, t}, style);
}

// Keys serve comparison only. The paths stored in a claim keep the spelling they were resolved to.
std::string foldKey(std::string_view p, path::PathStyle style) {
  return style == path::PathStyle::Windows ? text::ToLower(p) : std::string(p);
}

}  // namespace

bool pathWithinFold(std::string_view base, std::string_view target, path::PathStyle style) {
  if (base.empty() || target.empty()) return false;
  // The relative path decides, not a string prefix: from C:\work\src to C:\work\srcx it is
  // ..\srcx, which leaves the base.
  auto rel = path::Rel(foldKey(base, style), foldKey(target, style), style);
  if (!rel) return false;
  if (*rel == ".") return true;
  // The separator belongs to the test, since a name may itself begin with two dots: ..cache lies
  // inside the base, ../cache does not.
  const std::string up = std::string("..") + path::Separator(style);
  return *rel != ".." && !rel->starts_with(up);
}

// Climbs from the full path until a prefix resolves, keeping the names it passes. With alias
// linking to /ws/real, /ws/alias/sub/missing/x.txt fails twice, resolves at /ws/alias/sub, and
// gives /ws/real/sub/missing/x.txt.
Result<std::string> realPathForClaim(std::string_view given, path::PathStyle style) {
  QM_ASSIGN_OR_RETURN(std::string p, absolute(given, style));
  std::string prefix = p;
  std::vector<std::string> tail;  // innermost last
  for (;;) {
    if (auto real = resolveExisting(prefix, style)) {
      std::vector<std::string> parts{*real};
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) parts.push_back(*it);
      return path::Join(parts, style);
    }
    const std::string parent = path::Dir(prefix, style);
    // Even the root did not resolve, so the cleaned path is the answer.
    if (parent == prefix) return p;
    // Treating such a link as a missing name would claim the link's own place, while a write
    // through it would land at its target.
    if (danglingLink(prefix, style)) return Fail(text::GoErrorf("cannot resolve symlink path %q", given));
    tail.push_back(path::Base(prefix, style));
    prefix = parent;
  }
}

// A name not in this set makes parentWriteReservation claim the whole workspace. Apart from
// move_file, a tool listed here must name its file in the "path" argument.
bool IsWriterTool(std::string_view name) {
  static const std::set<std::string, std::less<>> kWriters = {
      "write_file", "edit_file", "multi_edit", "move_file", "notebook_edit", "delete_range", "delete_symbol"};
  return kWriters.contains(name);
}

Result<WritePathSet> NormalizeWritePaths(std::string_view workspace_root, const std::vector<std::string>& paths) {
  return NormalizeWritePaths(workspace_root, paths, platform::HostPathStyle());
}

// One bad entry fails the whole list, and the message gives its index. The root is checked first,
// so a blank root fails even with no paths.
Result<WritePathSet> NormalizeWritePaths(std::string_view workspace_root, const std::vector<std::string>& paths,
                                         path::PathStyle style) {
  QM_ASSIGN_OR_RETURN(std::string root, normalizeExistingRoot(workspace_root, style));
  WritePathSet out;
  out.Style = style;
  if (paths.empty()) return out;
  std::set<std::string> seen;
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto n = static_cast<int64_t>(i);
    const std::string entry = text::Trimmed(paths[i]);
    if (entry.empty()) return Fail(text::GoErrorf("write_paths[%d]: path is required", n));
    if (entry.find_first_of("*?[") != std::string::npos)
      return Fail(text::GoErrorf("write_paths[%d]: globs are not allowed (%q)", n, entry));
    auto resolved = resolveWriteClaimPath(root, entry, style);
    if (!resolved) return Fail(text::GoErrorf("write_paths[%d]: %w", n, resolved.error()));
    // The resolved path is tested, so a link inside the workspace that leads out of it is refused.
    if (!pathWithinFold(root, *resolved, style))
      return Fail(text::GoErrorf("write_paths[%d]: path %q is outside the workspace", n, entry));
    // Only equal keys are dropped; a file below a folder already claimed stays in the list.
    if (!seen.insert(foldKey(*resolved, style)).second) continue;
    out.Paths.push_back(*resolved);
  }
  out.WorkspaceRoot = root;
  return out;
}

Result<WritePathSet> WholeWorkspaceWriteClaim(std::string_view workspace_root) {
  return WholeWorkspaceWriteClaim(workspace_root, platform::HostPathStyle());
}

Result<WritePathSet> WholeWorkspaceWriteClaim(std::string_view workspace_root, path::PathStyle style) {
  QM_ASSIGN_OR_RETURN(std::string root, normalizeExistingRoot(workspace_root, style));
  WritePathSet out;
  out.WholeWorkspace = true;
  out.WorkspaceRoot = root;
  out.Style = style;
  return out;
}

bool WritePathSet::Overlaps(const WritePathSet& b) const {
  const WritePathSet& a = *this;
  if (a.Empty() || b.Empty()) return false;
  // Roots are compared here, not named paths, so a whole claim on /ws/sub overlaps a claim of
  // /ws/docs made under /ws. A missing root counts as overlap.
  if (a.WholeWorkspace || b.WholeWorkspace) {
    if (a.WorkspaceRoot.empty() || b.WorkspaceRoot.empty()) return true;
    return pathWithinFold(a.WorkspaceRoot, b.WorkspaceRoot, Style) ||
           pathWithinFold(b.WorkspaceRoot, a.WorkspaceRoot, Style);
  }
  // Both directions are tried because either side may be the folder that holds the other.
  for (const auto& pa : a.Paths) {
    for (const auto& pb : b.Paths) {
      if (pathWithinFold(pa, pb, Style) || pathWithinFold(pb, pa, Style)) return true;
    }
  }
  return false;
}

// Resolves p afresh, so links created after the claim count. A path that cannot be resolved is
// refused, and a relative one is taken from the process's working folder, not from the workspace.
bool WritePathSet::AllowsPath(std::string_view p) const {
  if (Empty()) return false;
  auto real = realPathForClaim(p, Style);
  if (!real) return false;
  if (WholeWorkspace) return WorkspaceRoot.empty() || pathWithinFold(WorkspaceRoot, *real, Style);
  return std::any_of(Paths.begin(), Paths.end(), [&](const std::string& c) { return pathWithinFold(c, *real, Style); });
}

std::vector<std::string> WritePathSet::Roots() const {
  if (WholeWorkspace) return WorkspaceRoot.empty() ? std::vector<std::string>{} : std::vector{WorkspaceRoot};
  return Paths;
}

Result<std::vector<std::string>> extractWritePathsFromArgs(std::string_view tool_name, std::string_view work_dir,
                                                           std::string_view args, path::PathStyle style) {
  auto doc = json::Decode(args);
  if (!doc) return Fail(text::GoErrorf("invalid args: %w", doc.error()));
  if (!doc->is_object()) return Fail(Error::New("invalid args: arguments must be a JSON object"));
  // A missing or null key reads as an empty string and is refused below as required; another type
  // is an error of its own.
  auto str = [&](const char* key) -> Result<std::string> {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) return std::string();
    if (!it->is_string()) return Fail(text::GoErrorf("invalid args: %s must be a string", key));
    return it->get<std::string>();
  };
  // A move changes both ends, since the source disappears, so both paths must be claimed.
  if (tool_name == "move_file") {
    auto src = str("source_path");
    if (!src) return Fail(src.error());
    auto dst = str("destination_path");
    if (!dst) return Fail(dst.error());
    if (text::TrimSpace(*src).empty() || text::TrimSpace(*dst).empty())
      return Fail(Error::New("source_path and destination_path are required"));
    return std::vector{resolveMaybeRelative(work_dir, *src, style), resolveMaybeRelative(work_dir, *dst, style)};
  }
  auto p = str("path");
  if (!p) return Fail(p.error());
  if (text::TrimSpace(*p).empty()) return Fail(Error::New("path is required"));
  return std::vector{resolveMaybeRelative(work_dir, *p, style)};
}

// Arguments that cannot be parsed are an error; only parsed paths that cannot be claimed widen to
// the whole workspace.
Result<WritePathSet> parentWriteReservation(std::string_view workspace_root, std::string_view tool_name,
                                            std::string_view args) {
  if (!IsWriterTool(tool_name)) return WholeWorkspaceWriteClaim(workspace_root);
  auto paths = extractWritePathsFromArgs(tool_name, workspace_root, args, platform::HostPathStyle());
  if (!paths) return Fail(text::GoErrorf("could not parse %s path for write reservation: %w", tool_name, paths.error()));
  return parentWriteClaim(workspace_root, *paths);
}

Result<WritePathSet> parentWriteClaim(std::string_view workspace_root, const std::vector<std::string>& paths) {
  // An empty list would normalise to the empty claim, which overlaps nothing.
  if (paths.empty()) return WholeWorkspaceWriteClaim(workspace_root);
  auto claim = NormalizeWritePaths(workspace_root, paths);
  if (claim) return claim;
  // When the whole workspace cannot be claimed either, as with a blank root, the first error is
  // returned.
  if (auto whole = WholeWorkspaceWriteClaim(workspace_root)) return whole;
  return claim;
}

}  // namespace qm::agent::subagent
