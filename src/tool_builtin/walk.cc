/*
 * Walks folder trees in name order and decides which entries a walk should leave out. walkTree
 * reports each entry to a callback whose WalkStep steers the descent, while walkIgnorer keeps a
 * stack of ignore patterns that follows the walk. Its constructor loads the patterns from the
 * repository root down to the walk's root; after that, skip must see a folder before enter does,
 * because skip drops the frames of folders already left and enter builds on the frame then on top.
 * Paths are compared as text, so both sides are made absolute and clean first.
 */
#include "tool_builtin/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "fileutil/osfile.h"
#include "fileutil/paths.h"
#include "path/path.h"
#include "platform/confined_root.h"
#include "platform/env.h"
#include "platform/host.h"
#include "platform/oserror.h"
#include "platform/userdirs.h"
#include "text/strings.h"
#include "tool_builtin/confine.h"

namespace qm::tool::builtin {

namespace enc = fileutil::encoding;

const std::set<std::string, std::less<>>& skipDirNames() {
  static const std::set<std::string, std::less<>> names{
      ".git", ".svn", ".hg", ".jj", "node_modules", "vendor", ".venv", "__pycache__", ".mypy_cache", ".pytest_cache"};
  return names;
}

Result<EncodedText> readFileEncoded(const std::string& p) {
  QM_ASSIGN_OR_RETURN(std::string data, fileutil::osfile::ReadFile(p));
  const enc::Kind kind = enc::Detect(data);
  return EncodedText{enc::Decode(data, kind), kind};
}

// "." and ".." are not hidden, so a walk rooted at either is not taken for a hidden folder; ".git"
// and even "..." are.
bool hiddenName(std::string_view name) { return name.size() > 1 && name[0] == '.' && name != ".."; }

namespace {

const path::PathStyle kStyle = path::PathStyle::Posix;

struct DirEntryInfo {
  std::string name;
  bool isDir = false;
  bool isRegular = false;
  bool statFailed = false;
};

// Lists a folder without following links: a symbolic link is neither isDir nor isRegular, so the
// walk cannot loop through one.
Result<std::vector<DirEntryInfo>> ReadDirSorted(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(platform::NewOSError("open", dir, errno));
  std::vector<DirEntryInfo> out;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    DirEntryInfo info{std::string(n)};
    unsigned char type = e->d_type;
    // Some file systems leave the type out of the directory entry, and only then is an lstat
    // spent. If it fails the entry stays in the list, marked, so the callback still hears of it.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      const std::string full = dir + "/" + info.name;
      if (::lstat(full.c_str(), &st) != 0) {
        info.statFailed = true;
      } else if (S_ISDIR(st.st_mode)) {
        type = DT_DIR;
      } else if (S_ISREG(st.st_mode)) {
        type = DT_REG;
      }
    }
    info.isDir = type == DT_DIR;
    info.isRegular = type == DT_REG;
    out.push_back(std::move(info));
  }
  ::closedir(d);
  // readdir gives no useful order; sorting makes walks repeatable.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace

Result<std::vector<WalkEntry>> readDirSorted(const std::string& dir) {
  QM_ASSIGN_OR_RETURN(std::vector<DirEntryInfo> infos, ReadDirSorted(dir));
  std::vector<WalkEntry> out;
  out.reserve(infos.size());
  for (DirEntryInfo& info : infos) {
    // The braced list is evaluated left to right, so the path is joined before the name is moved
    // away. Swapping the two would join an empty name.
    WalkEntry e{path::Join({dir, info.name}, kStyle), std::move(info.name), info.isDir, info.isRegular, Error()};
    if (info.statFailed) e.err = platform::NewOSError("lstat", e.path, ENOENT);
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// A clean folder's entry: what Join gives for a name read from the folder
// (never empty, ".", ".." or holding a slash), without cleaning the whole
// path again for each of the folder's entries.
std::string walkChildPath(const std::string& cleanDir, std::string_view name) {
  // Matches Join, which turns "." and "a" into "a", not "./a". The test below likewise keeps the
  // root "/" from giving "//a".
  if (cleanDir == ".") return std::string(name);
  std::string p;
  p.reserve(cleanDir.size() + 1 + name.size());
  p += cleanDir;
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

// cleanDir is dir cleaned: the walk's root cleaned, below it the paths
// walkChildPath made.
Result<WalkStep> WalkBelow(const std::string& dir, const std::string& cleanDir, const WalkFunc& fn) {
  auto entries = ReadDirSorted(dir);
  if (!entries) {
    // A folder that cannot be read is reported a second time, with the error.
    WalkEntry e{dir, path::Base(dir, kStyle), true, false, entries.error()};
    // The callback has already seen this folder once without an error. SkipDir has nothing left to
    // skip here, so only Stop is passed up.
    QM_ASSIGN_OR_RETURN(WalkStep step, fn(e));
    return step == WalkStep::Stop ? WalkStep::Stop : WalkStep::Continue;
  }
  for (const DirEntryInfo& info : *entries) {
    WalkEntry e{walkChildPath(cleanDir, info.name), info.name, info.isDir, info.isRegular, Error()};
    if (info.statFailed) e.err = platform::NewOSError("lstat", e.path, ENOENT);
    QM_ASSIGN_OR_RETURN(WalkStep step, fn(e));
    if (step == WalkStep::Stop) return WalkStep::Stop;
    // SkipDir for a file just moves on to the next entry; it does not end the rest of the folder.
    if (step == WalkStep::SkipDir || !info.isDir || e.err) continue;
    QM_ASSIGN_OR_RETURN(WalkStep below, WalkBelow(e.path, e.path, fn));
    // Stop has to be handed up through each level, or the parent folders would carry on with their
    // next entries.
    if (below == WalkStep::Stop) return WalkStep::Stop;
  }
  return WalkStep::Continue;
}

}  // namespace

// Reports the root first and goes below it only if the callback answers Continue. A root that
// cannot be examined is reported through the entry's err, and the walk itself then succeeds unless
// the callback fails. A root that is a link is reported but not entered.
Result<> walkTree(const std::string& root, const WalkFunc& fn) {
  struct stat st {};
  WalkEntry e;
  e.path = root;
  e.name = path::Base(root, kStyle);
  if (::lstat(root.c_str(), &st) != 0) {
    e.err = platform::NewOSError("lstat", root, errno);
    QM_TRY(fn(e));
    return Ok();
  }
  e.isDir = S_ISDIR(st.st_mode);
  e.isRegular = S_ISREG(st.st_mode);
  QM_ASSIGN_OR_RETURN(WalkStep step, fn(e));
  if (step != WalkStep::Continue || !e.isDir) return Ok();
  QM_TRY(WalkBelow(root, path::Clean(root, kStyle), fn));
  return Ok();
}

// If no absolute path can be made, the result is only cleaned and may stay relative.
std::string absClean(std::string_view p) {
  if (auto abs = fileutil::Abs(p)) return *abs;
  return path::Clean(p, kStyle);
}

// An empty result means there is no usable relation; equal paths give ".", which reanchorPattern
// treats as no anchor.
std::string relSlash(std::string_view base, std::string_view target) {
  if (base.empty()) return {};
  auto rel = path::Rel(base, target, kStyle);
  if (!rel) return {};
  return path::ToSlash(*rel, kStyle);
}

namespace {

// An ignore file larger than this is no ignore file: it is skipped.
constexpr size_t kMaxIgnoreFileBytes = 4 << 20;

// The lines of an ignore file. A file of the repository (repo set) is read
// confined to it: a link out, a device or a FIFO counts as no file.
std::vector<std::string> readIgnoreLines(const std::string& p, const std::string& repo = "") {
  auto raw = repo.empty() ? platform::ReadRegularFile(p, kMaxIgnoreFileBytes)
                          : platform::ReadFileBelow(repo, p, kMaxIgnoreFileBytes);
  if (!raw) return {};
  const std::string text = enc::Decode(*raw, enc::Detect(*raw));
  std::vector<std::string> out;
  for (std::string_view line : text::Split(text, "\n")) out.emplace_back(line);
  return out;
}

// The folders below top down to bottom, outermost first: /r and /r/a/b give /r/a, /r/a/b. Equal
// paths give none, and so does a bottom outside top, once the climb reaches a folder that is its
// own parent.
std::vector<std::string> ancestorsBetween(const std::string& top, const std::string& bottom) {
  std::vector<std::string> out;
  for (std::string cur = bottom; cur != top;) {
    out.push_back(cur);
    const std::string parent = path::Dir(cur, kStyle);
    if (parent == cur) return {};
    cur = parent;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string homeDir() {
  auto h = platform::UserHomeDir();
  return h ? *h : std::string();
}

std::string configHome() {
  const std::string xdg = platform::Getenv("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg;
  const std::string home = homeDir();
  return home.empty() ? std::string() : path::Join({home, ".config"}, kStyle);
}

// Only the user's own "~" is expanded; "~name/x" is returned as it is, and so is every path when
// no home is known.
std::string expandHome(const std::string& p) {
  if (p != "~" && !p.starts_with("~/") && !p.starts_with("~\\")) return p;
  const std::string home = homeDir();
  if (home.empty()) return p;
  std::string_view rest = std::string_view(p).substr(1);
  while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
  return path::Join({home, rest}, kStyle);
}

std::vector<std::string> gitConfigPaths() {
  const std::string global = platform::Getenv("GIT_CONFIG_GLOBAL");
  if (!global.empty()) return {global};
  std::vector<std::string> out;
  const std::string cfg = configHome();
  if (!cfg.empty()) out.push_back(path::Join({cfg, "git", "config"}, kStyle));
  const std::string home = homeDir();
  if (!home.empty()) out.push_back(path::Join({home, ".gitconfig"}, kStyle));
  return out;
}

// Returns the first excludesfile value found in a core section, with section and key matched in
// any case. The line excludesfile = "~/ign" under [core] gives ~/ign, quotes removed; an
// unreadable file gives an empty string.
std::string scanGitConfigExcludes(const std::string& p) {
  auto text = readFileEncoded(p);
  if (!text) return {};
  bool core = false;
  for (std::string_view raw : text::Split(text->text, "\n")) {
    // An overlong line ends the scan rather than being passed over, so settings after it are not
    // seen.
    if (raw.size() > 64 * 1024) break;
    const std::string_view line = text::TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      std::string_view s = line;
      while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
      const std::string lower = text::ToLower(s);
      const std::string_view first = std::string_view(lower).substr(0, lower.find(' '));
      core = text::TrimSpace(first) == "core";
      continue;
    }
    if (!core) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!text::EqualFold(text::TrimSpace(line.substr(0, eq)), "excludesfile")) continue;
    std::string_view v = text::TrimSpace(line.substr(eq + 1));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
  }
  return {};
}

bool Exists(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::string globalExcludesFile() {
  for (const std::string& cfg : gitConfigPaths()) {
    const std::string v = scanGitConfigExcludes(cfg);
    if (v.empty()) continue;
    const std::string p = expandHome(v);
    if (Exists(p)) return p;
    // The first config that names a file decides. If that file is absent, later configs are not
    // asked and the default git/ignore is tried.
    break;
  }
  const std::string cfg = configHome();
  if (!cfg.empty()) {
    const std::string p = path::Join({cfg, "git", "ignore"}, kStyle);
    if (Exists(p)) return p;
  }
  return {};
}

std::string reanchorPattern(std::string_view pattern, std::string_view anchor) {
  if (anchor.empty() || anchor == ".") return std::string(pattern);
  std::string_view p = pattern;
  const bool negate = !p.empty() && p[0] == '!';
  if (negate) p.remove_prefix(1);
  if (!p.empty() && p[0] == '\\') p.remove_prefix(1);
  const size_t slash = p.find('/');
  const bool anchored = !p.empty() && (p[0] == '/' || (slash != std::string_view::npos && slash + 1 < p.size()));
  if (!p.empty() && p[0] == '/') p.remove_prefix(1);
  std::string out = negate ? "!" : "";
  out += "/";
  out += anchor;
  out += anchored ? "/" : "/**/";
  out += p;
  return out;
}

std::vector<std::string> reanchorLines(const std::vector<std::string>& lines, std::string_view anchor) {
  std::vector<std::string> out;
  for (const std::string& raw : lines) {
    std::string_view line = raw;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    out.push_back(reanchorPattern(line, anchor));
  }
  return out;
}

std::string findRepoRoot(std::string_view p) {
  auto abs = fileutil::Abs(p);
  if (!abs) return {};
  std::string cur = *abs;
  struct stat st {};
  // A path to a file starts the search at its folder. A path that does not exist is climbed from
  // as it stands.
  if (::stat(cur.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) cur = path::Dir(cur, kStyle);
  for (;;) {
    struct stat g {};
    // Any kind of .git entry counts, since linked worktrees and submodules have a file there
    // instead of a folder.
    if (::lstat(path::Join({cur, ".git"}, kStyle).c_str(), &g) == 0) return cur;
    const std::string parent = path::Dir(cur, kStyle);
    if (parent == cur) return {};
    cur = parent;
  }
}

bool ignoreFilesReadable(std::string_view root) {
  const std::string top = absClean(root);
  const std::string repo = findRepoRoot(top);
  std::vector<std::string> files;
  for (const std::string& dir : {repo, top}) {
    if (dir.empty()) continue;
    for (const char* name : {".gitignore", ".ignore", ".rgignore"}) files.push_back(path::Join({dir, name}, kStyle));
  }
  if (!repo.empty()) files.push_back(path::Join({repo, ".git", "info", "exclude"}, kStyle));
  for (const std::string& f : files) {
    struct stat st {};
    // An absent file is no obstacle. lstat also sees a dangling link, which therefore goes on to
    // the read instead of passing as absent.
    if (::lstat(f.c_str(), &st) != 0) continue;
    auto read = platform::ReadFileBelow(repo.empty() ? top : repo, f, kMaxIgnoreFileBytes);
    if (!read) return false;
  }
  return true;
}

walkIgnorer::walkIgnorer(std::string_view root, std::vector<std::string> forbidRoots)
    : root_(absClean(root)), forbidRoots_(std::move(forbidRoots)) {
  repoRoot_ = findRepoRoot(root_);
  // Outside a repository no frame is ever made, so no ignore file applies; hidden names, the fixed
  // skip set and the forbidden roots still do.
  if (repoRoot_.empty()) return;
  std::vector<std::string> lines;
  auto append = [&](const std::string& file, const std::string& repo) {
    for (std::string& l : reanchorLines(readIgnoreLines(file, repo), "")) lines.push_back(std::move(l));
  };
  // Loaded from weakest to strongest, because in ignore rules the last matching pattern wins:
  // global, then exclude, then the root .gitignore, then each deeper folder.
  if (const std::string global = globalExcludesFile(); !global.empty()) append(global, "");
  append(path::Join({repoRoot_, ".git", "info", "exclude"}, kStyle), repoRoot_);
  append(path::Join({repoRoot_, ".gitignore"}, kStyle), repoRoot_);
  push(repoRoot_, nullptr, lines);
  for (const std::string& dir : ancestorsBetween(repoRoot_, root_)) {
    const std::vector<std::string> own =
        reanchorLines(readIgnoreLines(path::Join({dir, ".gitignore"}, kStyle), repoRoot_), relSlash(repoRoot_, dir));
    push(dir, &frames_.back().patterns, own);
  }
  // When the walk's root is itself hidden or ignored, filtering is switched off for the whole
  // walk; otherwise its contents would be left out along with it.
  disabled_ = hiddenName(path::Base(root_, kStyle)) || ignored(root_, true);
}

void walkIgnorer::push(const std::string& dir, const std::vector<std::string>* patterns,
                       const std::vector<std::string>& lines) {
  // A folder without patterns gets no frame and the nearest one above keeps applying. The
  // repository root always gets one, which the constructor's frames_.back() and the loop in skip
  // rely on.
  if (lines.empty() && dir != repoRoot_) return;
  // patterns may point into the top frame, so it is copied here, before push_back can move the
  // frames.
  Frame f{dir, patterns ? *patterns : std::vector<std::string>{}, nullptr};
  f.patterns.insert(f.patterns.end(), lines.begin(), lines.end());
  if (!f.patterns.empty()) {
    const std::string key = text::Join(f.patterns, "\n");
    // Keyed by the full pattern text, so frames with the same accumulated patterns share one
    // compiled matcher.
    auto& slot = compiled_[key];
    if (!slot) slot = std::make_shared<const fileutil::GitIgnore>(fileutil::GitIgnore::Compile(f.patterns));
    f.gi = slot;
  }
  frames_.push_back(std::move(f));
}

void walkIgnorer::enter(std::string_view d) {
  if (disabled_ || repoRoot_.empty()) return;
  const std::string dir = absClean(d);
  // The constructor has already loaded the root's own patterns; a second frame would only repeat
  // them.
  if (dir == root_) return;
  const std::vector<std::string> own =
      reanchorLines(readIgnoreLines(path::Join({dir, ".gitignore"}, kStyle), repoRoot_), relSlash(repoRoot_, dir));
  push(dir, frames_.empty() ? nullptr : &frames_.back().patterns, own);
}

namespace {

// An absolute path Clean would leave as it is: the walk's own paths are,
// and skip sees every one of them.
bool walkCleanAbsolute(std::string_view p) {
  if (platform::HostPathStyle() != path::PathStyle::Posix || p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/') return false;
  for (size_t at = 0; at < p.size();) {
    const size_t next = p.find('/', at + 1);
    const std::string_view elem = p.substr(at + 1, (next == std::string_view::npos ? p.size() : next) - at - 1);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (next == std::string_view::npos) break;
    at = next;
  }
  return true;
}

}  // namespace

bool walkIgnorer::skip(std::string_view raw, std::string_view name, bool isDir) {
  std::string cleaned;
  const std::string_view p = walkCleanAbsolute(raw) ? raw : std::string_view(cleaned = absClean(raw));
  // Drops the frames of folders the walk has left, but never the repository root's. The slash test
  // keeps /r/ab from passing as a child of /r/a.
  while (frames_.size() > 1) {
    const std::string& top = frames_.back().dir;
    if (p == top || (p.size() > top.size() && p.starts_with(top) && p[top.size()] == '/')) break;
    frames_.pop_back();
  }
  // This comes after the popping, so the stack is right even for paths that are not filtered.
  if (p == root_ || disabled_) return false;
  if (hiddenName(name)) return true;
  if (isDir && skipDirNames().contains(name)) return true;
  // Only folders are tested against the forbidden roots; leaving one out keeps the walk from what
  // lies below it.
  if (isDir && confineRead(forbidRoots_, p)) return true;
  return ignored(p, isDir);
}

bool walkIgnorer::ignored(std::string_view p, bool isDir) const {
  if (frames_.empty() || !frames_.back().gi) return false;
  const std::string rel = relSlash(repoRoot_, p);
  if (rel.empty() || rel == "." || rel.starts_with("..")) return false;
  // Patterns such as "build/" match folders only, so a folder is tried with its slash first and
  // then by its bare path.
  if (isDir && frames_.back().gi->Match(rel + "/")) return true;
  return frames_.back().gi->Match(rel);
}

}  // namespace qm::tool::builtin
