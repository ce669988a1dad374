/*
 * Answers two tool calls as plain text: one finds files by glob pattern, the other lists a
 * directory. Each Execute parses its JSON arguments, resolves the path against the working
 * directory and the registered read roots, then reads one level or walks a tree. Glob walks when
 * the pattern holds "**", and also as a fallback for a bare name that found nothing. A requested
 * folder that confineRead refuses reads as having no content rather than failing.
 */
#include <sys/stat.h>

#include <algorithm>

#include "fileutil/fsglob.h"
#include "fileutil/glob.h"
#include "path/path.h"
#include "platform/oserror.h"
#include "secrets/secrets.h"
#include "text/printf.h"
#include "tool_builtin/tools.h"
#include "tool_builtin/walk.h"

namespace qm::tool::builtin {

namespace {

constexpr size_t kGlobCap = 1000;
constexpr int kListDepth = 50;

std::vector<std::string> filterForbidMatches(std::vector<std::string> matches, const std::vector<std::string>& forbid) {
  // confineRead runs once per match, so the list goes back untouched when there is neither a
  // forbidden root nor sensitive-file protection to apply.
  if (matches.empty() || (forbid.empty() && !secrets::ProtectSensitiveFiles())) return matches;
  std::erase_if(matches, [&](const std::string& m) { return confineRead(forbid, m); });
  return matches;
}

std::string displayGlobMatches(const std::vector<std::string>& matches, const ResolvedPath& r, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < matches.size(); ++i) {
    if (i) out += "\n";
    out += r.External ? r.DisplayFor(matches[i]) : matches[i];
  }
  return out;
}

// For an external path the cause is flattened to text through ErrorText; otherwise %w keeps it in
// the error chain.
Error globError(const ResolvedPath& r, std::string_view shown, const Error& err) {
  if (r.External) return Error::New(text::Sprintf("glob %q: %s", shown, r.ErrorText(err)));
  return text::GoErrorf("glob %q: %w", shown, err);
}

// Walks the tree below the fixed part of the pattern and tests each file against the remainder.
// Folders are never results here, though the one-level search in Execute can return them.
Result<std::string> globRecursive(const Context& ctx, std::chrono::seconds timeout, const std::string& pattern,
                                  const std::string& shown, const ResolvedPath& r,
                                  const std::vector<std::string>& forbid) {
  const path::PathStyle style = r.Rules.style;
  std::string slash = path::ToSlash(path::Clean(pattern, style), style);
  std::replace(slash.begin(), slash.end(), '\\', '/');
  fileutil::GlobSplit split = fileutil::SplitGlobPattern(slash);
  if (split.rest.empty()) split.rest = "**";
  const std::string base = path::FromSlash(split.base, style);
  struct stat st {};
  // A missing base fails the call, while a base that exists but is not a directory just has no
  // matches.
  if (::stat(base.c_str(), &st) != 0) return Fail(globError(r, shown, platform::NewOSError("stat", base, errno)));
  if (!S_ISDIR(st.st_mode)) return std::string("(no matches)");

  std::vector<std::string> matches;
  bool truncated = false;
  auto walked = walkTree(base, [&](const WalkEntry& e) -> Result<WalkStep> {
    if (ctx.Done()) {
      // Running out of time ends the walk but keeps what was found; any other cancellation drops
      // it and returns the context's error.
      if (deadlinePassed(ctx)) return WalkStep::Stop;
      return Fail(ctx.Err());
    }
    if (e.err) return e.isDir ? WalkStep::SkipDir : WalkStep::Continue;
    if (e.isDir) {
      if (e.path != base && skipDirNames().contains(e.name)) return WalkStep::SkipDir;
      if (confineRead(forbid, e.path)) return WalkStep::SkipDir;
      return WalkStep::Continue;
    }
    if (confineRead(forbid, e.path)) return WalkStep::Continue;
    auto rel = path::Rel(base, e.path, style);
    if (!rel) return WalkStep::Continue;
    if (fileutil::MatchSlashGlob(path::ToSlash(*rel, style), split.rest)) {
      matches.push_back(e.path);
      // Stops at the 1000th match without looking for another, so the flag means the cap was
      // reached, not that more files exist.
      if (matches.size() >= kGlobCap) {
        truncated = true;
        return WalkStep::Stop;
      }
    }
    return WalkStep::Continue;
  });
  if (!walked) return Fail(globError(r, shown, walked.error()));
  // Sorting follows the cap, so a truncated answer holds the first 1000 in walk order, put in
  // order afterwards.
  std::sort(matches.begin(), matches.end());
  const bool timedOut = deadlinePassed(ctx);
  if (matches.empty()) {
    if (timedOut) {
      return text::Sprintf("%s; timed out after %s — narrow the pattern or raise timeout_seconds", "(no matches)",
                           formatTimeout(timeout));
    }
    return std::string("(no matches)");
  }
  std::string out = displayGlobMatches(matches, r, matches.size());
  if (truncated) {
    out += text::Sprintf("\n... (truncated at %d results)", kGlobCap);
  } else if (timedOut) {
    out += text::Sprintf("\n... (timed out after %s; results incomplete — narrow the pattern or raise timeout_seconds)",
                         formatTimeout(timeout));
  }
  return out;
}

}  // namespace

std::string GlobTool::Description() const {
  return "Find files matching a glob pattern (e.g. \"*.go\", \"internal/*/*.go\", \"**/*.test.ts\"). Supports shell "
         "metacharacters * ? [] and the recursive ** pattern.";
}

std::string GlobTool::Schema() const {
  return R"js({
  "type": "object",
  "properties": {
    "pattern": {"type": "string", "description": "Glob pattern (supports ** for recursive matching)"},
    "timeout_seconds": {"type": "integer", "description": "Walk timeout in seconds (default 30, max 300); partial results are returned when it expires"}
  },
  "required": ["pattern"]
})js";
}

Result<std::string> GlobTool::Execute(const Context& ctx, std::string_view args) {
  std::string pattern;
  int64_t seconds = 0;
  {
    auto a = ArgReader::Parse(args, "globArgs");
    if (!a) return Fail(invalidArgs(a.error()));
    for (auto res : {a->Str("pattern", pattern), a->Int("timeout_seconds", seconds)}) {
      if (!res) return Fail(invalidArgs(res.error()));
    }
  }
  if (pattern.empty()) return Fail(Error::New("pattern is required"));
  const std::chrono::seconds timeout = searchTimeout(seconds);
  auto [dctx, cancel] = WithTimeout(ctx, timeout);
  struct Release {
    CancelFunc c;
    ~Release() { c(); }
  } release{cancel};

  const ResolvedPath r = resolveReadablePath(b_.workDir, pattern, b_.paths.get());
  std::string resolved = r.Path;
  if (r.Rules.style == path::PathStyle::Windows) std::replace(resolved.begin(), resolved.end(), '/', '\\');
  if (resolved.find("**") != std::string::npos) {
    return globRecursive(dctx, timeout, resolved, r.DisplayPath, r, b_.forbidRoots);
  }
  auto found = fileutil::Glob(resolved);
  if (!found) return Fail(globError(r, r.DisplayPath, found.error()));
  std::vector<std::string> matches = filterForbidMatches(std::move(*found), b_.forbidRoots);
  if (matches.empty()) {
    if (pattern.find_first_of("/\\") == std::string::npos) {
      const std::string deep = path::Join({b_.workDir, "**", pattern}, r.Rules.style);
      const ResolvedPath plain{deep, deep, deep, deep, false, r.Rules};
      return globRecursive(dctx, timeout, deep, deep, plain, b_.forbidRoots);
    }
    return std::string("(no matches)");
  }
  std::string out = displayGlobMatches(matches, r, kGlobCap);
  // Unlike in the walk, all matches are already in hand, so exactly 1000 get no note.
  if (matches.size() > kGlobCap) out += text::Sprintf("\n... (truncated at %d results)", kGlobCap);
  return out;
}

// ---- ls ----

std::string ListDirTool::Description() const {
  return "List the entries of a directory. Directories are shown with a trailing slash; files show their byte size. "
         "Set recursive=true to list all nested files depth-first (skips .git/node_modules).";
}

std::string ListDirTool::Schema() const {
  return R"js({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "Directory path (default \".\")"},
    "recursive": {"type": "boolean", "description": "When true, recursively list all nested files (default false)"}
  }
})js";
}

namespace {

Error lsError(const ResolvedPath& r, std::string_view verb, const Error& err) {
  if (r.External) return Error::New(text::Sprintf("%s %s: %s", verb, r.DisplayPath, r.ErrorText(err)));
  return text::GoErrorf("%s %s: %w", verb, r.DisplayPath, err);
}

// Builds one line per entry, with its path relative to the root. An entry the walk could not read
// fails the whole call, where globRecursive would pass over it.
Result<std::string> listRecursive(const ResolvedPath& r, const std::vector<std::string>& forbid) {
  static const std::set<std::string, std::less<>> kSkip{".git",      ".idea",       ".vscode",
                                                        ".DS_Store", "__pycache__", "node_modules"};
  const path::PathStyle style = r.Rules.style;
  const std::string& root = r.Path;
  std::string out;
  auto walked = walkTree(root, [&](const WalkEntry& e) -> Result<WalkStep> {
    if (e.err) return Fail(e.err);
    // The root itself gets no line, so a root that is a plain file ends as an empty tree.
    if (e.path == root) return WalkStep::Continue;
    // The skip names apply to folders only: a plain file called .DS_Store is still listed.
    if (e.isDir && (kSkip.contains(e.name) || confineRead(forbid, e.path))) return WalkStep::SkipDir;
    auto relr = path::Rel(root, e.path, style);
    const std::string rel = relr ? *relr : e.path;
    // Depth is counted in separators: a/b/c has two, 50 are still listed and 51 are not. A folder
    // past the limit is pruned with all it holds.
    if (std::count(rel.begin(), rel.end(), path::Separator(style)) > kListDepth) {
      return e.isDir ? WalkStep::SkipDir : WalkStep::Continue;
    }
    out += path::ToSlash(rel, style);
    if (e.isDir) {
      out += "/";
    } else {
      struct stat st {};
      // lstat measures a link itself, not its target. On failure the entry stays, without a size.
      if (::lstat(e.path.c_str(), &st) == 0) out += text::Sprintf("\t%d", static_cast<int64_t>(st.st_size));
    }
    out += "\n";
    return WalkStep::Continue;
  });
  if (!walked) return Fail(lsError(r, "ls -R", walked.error()));
  if (out.empty()) return std::string("(empty directory tree)");
  return out;
}

}  // namespace

Result<std::string> ListDirTool::Execute(const Context&, std::string_view args) {
  std::string p = ".";
  bool recursive = false;
  if (!args.empty()) {
    auto a = ArgReader::Parse(args, "lsArgs");
    if (!a) return Fail(invalidArgs(a.error()));
    for (auto res : {a->Str("path", p), a->Bool("recursive", recursive)}) {
      if (!res) return Fail(invalidArgs(res.error()));
    }
  }
  if (p.empty()) p = ".";
  const ResolvedPath r = resolveReadablePath(b_.workDir, p, b_.paths.get());
  // Checked before the mode is chosen, so a refused folder gives the same answer with and without
  // recursive.
  if (confineRead(b_.forbidRoots, r.Path)) return std::string("(empty directory)");
  if (recursive) return listRecursive(r, b_.forbidRoots);
  auto listed = readDirSorted(r.Path);
  if (!listed) return Fail(lsError(r, "ls", listed.error()));
  const std::vector<WalkEntry>& entries = *listed;
  if (entries.empty()) return std::string("(empty directory)");
  std::string out;
  for (const WalkEntry& e : entries) {
    if (e.isDir) {
      out += e.name + "/\n";
      continue;
    }
    struct stat st {};
    // -1 stands for a size that could not be read, so the line keeps its second column.
    const int64_t size = ::lstat(e.path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    out += text::Sprintf("%s\t%d\n", e.name, size);
  }
  return out;
}

}  // namespace qm::tool::builtin
