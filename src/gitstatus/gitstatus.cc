/*
 * Lists the changes inside a folder and produces the diff of one path by running git and reading
 * its output. Status asks for the folder's prefix within its repository, parses the porcelain
 * records, whose paths start at the repository's top, and cuts the prefix off, dropping what lies
 * outside. Diff turns the requested path into one below the root before git sees it, then picks
 * the comparison by whether git tracks the path. Both run git through runGit and keep no state
 * between calls.
 */
#include "gitstatus/gitstatus.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "gitcmd/gitcmd.h"
#include "path/path.h"
#include "platform/host.h"

namespace qm::gitstatus {

const Error ErrOutsideTree = Error::Sentinel("gitstatus: path is outside the working tree");

namespace {

using path::PathStyle;

// out may hold useful text even when fail is set; Diff relies on that for new files.
struct gitOutput {
  std::string out;
  std::string err;
  bool overflow = false;  // more than limit bytes came
  Error fail;
};

// Runs git in dir; standard output is kept up to limit bytes (0: all).
gitOutput runGit(const Context& ctx, std::string_view dir, const std::vector<std::string>& args, size_t limit = 0) {
  auto cmd = gitcmd::CommandWithConfig(ctx, dir, {}, args);
  gitOutput g;
  cmd->Stdout = [&](std::string_view s) {
    if (limit == 0) {
      g.out.append(s);
      return;
    }
    // out never grows past limit, so this cannot wrap. With a limit of 10 and 8 bytes kept, a
    // 5-byte chunk has room for 2: those are kept and overflow is set. Output that exactly fills
    // the limit does not count as overflow.
    size_t room = limit - g.out.size();
    if (s.size() > room) g.overflow = true;
    g.out.append(s.substr(0, std::min(room, s.size())));
  };
  cmd->Stderr = [&](std::string_view s) { g.err.append(s); };
  g.fail = cmd->Run();
  if (g.fail) {
    if (std::string_view e = ascii::TrimSpace(g.err); !e.empty()) g.fail = Errorf("{}: {}", g.fail.Message(), e);
  }
  return g;
}

std::string trimmed(std::string_view s) { return std::string(ascii::TrimSpace(s)); }

// Windows spellings use either separator; a backslash is a name character on Posix.
std::string slashed(std::string_view s, PathStyle style) {
  std::string out(s);
  if (style == PathStyle::Windows) std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Expects a cleaned path, where climbing can only show at the front. "../a" climbs out, while
// "..a" is an ordinary name because no separator follows the dots.
bool climbsOut(std::string_view cleaned, PathStyle style) {
  if (cleaned == "..") return true;
  return cleaned.size() > 2 && cleaned.starts_with("..") && path::IsPathSeparator(cleaned[2], style);
}

std::string nullDevice() { return platform::HostPathStyle() == PathStyle::Windows ? "NUL" : "/dev/null"; }

DiffResult bounded(gitOutput g) {
  DiffResult d;
  d.Text = std::move(g.out);
  d.Truncated = g.overflow;
  return d;
}

}  // namespace

// Either column may hold the letter, so "AD" (added to the index, then deleted from the folder)
// counts as both added and deleted.
bool Change::Added() const { return Status.find('A') != std::string::npos || Status == "??"; }
bool Change::Deleted() const { return Status.find('D') != std::string::npos; }

nlohmann::ordered_json ToJSON(const Change& c) {
  nlohmann::ordered_json j;
  j["path"] = c.Path;
  if (!c.OldPath.empty()) j["oldPath"] = c.OldPath;
  j["status"] = c.Status;
  return j;
}

std::vector<Change> ParsePorcelainZ(std::string_view output) {
  std::vector<std::string_view> records;
  // The bound includes output.size(), so a final NUL yields one empty last record, which the
  // length check below discards.
  for (size_t start = 0; start <= output.size();) {
    size_t nul = output.find('\0', start);
    if (nul == std::string_view::npos) nul = output.size();
    records.push_back(output.substr(start, nul - start));
    start = nul + 1;
  }
  std::vector<Change> out;
  for (size_t i = 0; i < records.size(); ++i) {
    std::string_view rec = records[i];
    // Two status columns and a space come before the path, so a record of three bytes or fewer has
    // none.
    if (rec.size() <= 3) continue;
    Change c;
    std::string_view code = rec.substr(0, 2);
    size_t first = code.find_first_not_of(' ');
    size_t last = code.find_last_not_of(' ');
    c.Status = first == std::string_view::npos ? std::string() : std::string(code.substr(first, last - first + 1));
    c.Path = std::string(rec.substr(3));
    bool moved = code[0] == 'R' || code[0] == 'C' || code[1] == 'R' || code[1] == 'C';
    // A rename or copy spans two records, the new path first: "R  b.txt", then "a.txt". Advancing
    // i consumes the second, which would otherwise be parsed as a change of its own.
    if (moved && i + 1 < records.size()) c.OldPath = std::string(records[++i]);
    out.push_back(std::move(c));
  }
  return out;
}

// A relative path is taken as already relative to dir. dir itself cleans to "." and gives the
// empty result too.
std::string RelPath(std::string_view dir, std::string_view path_in, PathStyle style) {
  std::string p = trimmed(path_in);
  if (p.empty()) return {};
  if (path::IsAbs(p, style)) {
    if (auto rel = path::Rel(dir, p, style)) p = *rel;
  }
  p = path::Clean(p, style);
  if (p == "." || climbsOut(p, style)) return {};
  return path::ToSlash(p, style);
}

// git's prefix ends in a slash, so with "web/" the path "web/a.ts" becomes "a.ts" while
// "website/a.ts" does not match. At the repository's top the prefix is empty and nothing is cut.
std::string relFromPrefix(std::string_view dir, std::string_view prefix_in, std::string_view path_in, PathStyle style) {
  std::string p = slashed(trimmed(path_in), style);
  std::string prefix = slashed(trimmed(prefix_in), style);
  if (p.empty()) return {};
  if (!prefix.empty()) {
    if (!p.starts_with(prefix)) return {};
    p.erase(0, prefix.size());
  }
  return RelPath(dir, path::FromSlash(p, style), style);
}

// With root "/w/repo", "../repo/a.txt" comes back in and gives "a.txt", while "../x" stays outside
// and is refused. A leading "-" is refused as well.
Result<std::string> safeRel(std::string_view root, std::string_view path_in, PathStyle style) {
  std::string p = trimmed(path_in);
  if (p.empty() || p.front() == '-' || path::IsAbs(p, style)) return Fail(ErrOutsideTree);
  std::string cleaned = path::Clean(path::FromSlash(p, style), style);
  auto rel = path::Rel(root, path::Join({root, cleaned}, style), style);
  if (!rel || climbsOut(*rel, style)) return Fail(ErrOutsideTree);
  // The path from the root, not the cleaned one: git refuses a pathspec that
  // climbs above the top even when it comes back in ("../repo/a.txt").
  return path::ToSlash(*rel, style);
}

Result<RepoStatus> Status(const Context& ctx, std::string_view dir_in) {
  RepoStatus st;
  std::string dir(dir_in);
  // An empty folder would make argsFor leave out -C, and git would then report on the process's
  // current folder.
  if (trimmed(dir).empty()) return st;
  auto prefix = runGit(ctx, dir, {"rev-parse", "--show-prefix"});
  // Failure here is read as "not in a repository", hence no error; once the prefix is known, a
  // failing status is reported.
  if (prefix.fail) return st;
  auto status = runGit(ctx, dir, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--", "."});
  if (status.fail) return Fail(status.fail);
  st.Repo = true;
  PathStyle style = platform::HostPathStyle();
  std::string pre = trimmed(prefix.out);
  for (Change c : ParsePorcelainZ(status.out)) {
    c.Path = relFromPrefix(dir, pre, c.Path, style);
    if (c.Path.empty()) continue;
    c.OldPath = relFromPrefix(dir, pre, c.OldPath, style);
    st.Changes.push_back(std::move(c));
  }
  return st;
}

Result<DiffResult> Diff(const Context& ctx, std::string_view root_in, std::string_view path_in) {
  std::string root(root_in);
  QM_ASSIGN_OR_RETURN(std::string rel, safeRel(root, path_in, platform::HostPathStyle()));
  constexpr size_t kKeep = kMaxDiffBytes;
  // ls-files fails for a path missing from the index, which marks it as new.
  if (!runGit(ctx, root, {"ls-files", "--error-unmatch", "--", rel}).fail) {
    // Comparing with HEAD shows staged and unstaged changes together. It fails while the
    // repository has no commit, and the index comparison below then takes over.
    auto head = runGit(ctx, root, {"diff", "--no-color", "HEAD", "--", rel}, kKeep);
    if (!head.fail) return bounded(std::move(head));
    auto index = runGit(ctx, root, {"diff", "--no-color", "--", rel}, kKeep);
    if (index.fail) return Fail(index.fail);
    return bounded(std::move(index));
  }
  // Exits 1 whenever the file has content: only the output counts.
  return bounded(runGit(ctx, root, {"diff", "--no-color", "--no-index", "--", nullDevice(), rel}, kKeep));
}

}  // namespace qm::gitstatus
