/*
 * Inspects a project folder through git commands and creates a new worktree on a new branch from
 * its committed HEAD. The helper inspect() checks the folder step by step and gathers the facts;
 * Inspect turns a failure into a reason text, while Create passes it on as an error. Create then
 * picks a destination under the storage folder from a repository key, a random id and a cleaned
 * repository name, and tries again with a new id on a collision. The path predicates at the end
 * tell whether a path lies strictly below that storage.
 */
#include "worktree/worktree.h"

#include <sys/stat.h>

#include <array>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/ascii.h"
#include "gitcmd/gitcmd.h"
#include "hash/hash.h"
#include "path/path.h"
#include "platform/host.h"
#include "platform/random.h"

namespace qm::worktree {

namespace fs = std::filesystem;

namespace {

constexpr auto kGitLimit = std::chrono::seconds(15);
constexpr auto kAddLimit = std::chrono::minutes(5);
constexpr int kAttempts = 5;
constexpr size_t kMostStderr = 500;

struct gitRun {
  std::string out;
  std::string err;  // trimmed
  Error fail;
};

gitRun runGit(const Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
  // Adding a worktree checks out the whole tree, so it gets the limit of minutes where the short
  // queries get seconds.
  bool add = args.size() >= 2 && args[0] == "worktree" && args[1] == "add";
  auto [limited, cancel] = WithTimeout(ctx, add ? Duration(kAddLimit) : Duration(kGitLimit));
  auto cmd = gitcmd::CommandWithConfig(limited, dir, {}, args);
  gitRun r;
  std::string err;
  cmd->Stdout = [&](std::string_view s) { r.out.append(s); };
  cmd->Stderr = [&](std::string_view s) { err.append(s); };
  Error run = cmd->Run();
  r.err = std::string(ascii::TrimSpace(err));
  // The context's error takes precedence, so a timeout or cancellation is reported as such and not
  // as the failed command it caused.
  if (Error done = limited.Err()) {
    r.fail = done;
  } else {
    r.fail = run;
  }
  cancel();
  return r;
}

std::string trimmed(std::string_view s) { return std::string(ascii::TrimSpace(s)); }

struct repoFacts {
  RepoStatus status;
  std::string Head;
  std::string Prefix;
  std::string CommonDir;
};

// Later steps rely on earlier ones: the root must be known before HEAD is read there, and the HEAD
// hash before the selected folder is looked up in it. Each failure returns a message fit to show
// as the reason.
Result<repoFacts> inspect(const Context& ctx, std::string_view dir_in) {
  std::string dir = trimmed(dir_in);
  if (dir.empty()) return std::unexpected(Errorf("project folder is required"));
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (ec) return std::unexpected(Errorf("project folder is unavailable: {}", ec.message()));
  if (!fs::is_directory(st)) return std::unexpected(Errorf("project path is not a folder"));
  if (!gitcmd::Available()) {
    return std::unexpected(
        Errorf("Git is not installed; Vedidadu remains safe and will serialize writes in this folder"));
  }
  auto style = platform::HostPathStyle();
  repoFacts f;
  auto top = runGit(ctx, dir, {"rev-parse", "--show-toplevel"});
  if (top.fail) {
    // Newer git refuses --show-toplevel in a bare repository; say what it is.
    auto bare = runGit(ctx, dir, {"rev-parse", "--is-bare-repository"});
    if (!bare.fail && ascii::EqualFold(trimmed(bare.out), "true")) {
      return std::unexpected(Errorf("bare Git repositories cannot be opened as Vedidadu workspaces"));
    }
    return std::unexpected(Errorf("project folder is not inside a Git repository{}", stderrSuffix(top.err)));
  }
  std::string root = trimmed(top.out);
  if (root.empty()) return std::unexpected(Errorf("Git did not report a repository root"));
  root = path::Clean(root, style);
  auto bare = runGit(ctx, dir, {"rev-parse", "--is-bare-repository"});
  // Covers a git that did answer --show-toplevel; a failed query is treated like a bare
  // repository.
  if (bare.fail || ascii::EqualFold(trimmed(bare.out), "true")) {
    return std::unexpected(Errorf("bare Git repositories cannot be opened as Vedidadu workspaces"));
  }
  // In a repository without commits HEAD names a branch that does not exist yet, and --verify
  // fails.
  auto head = runGit(ctx, root, {"rev-parse", "--verify", "HEAD"});
  if (head.fail || trimmed(head.out).empty()) {
    return std::unexpected(Errorf("the Git repository needs an initial commit before a worktree can be created"));
  }
  // The hash is kept so that the check below and the later worktree use the same commit even if
  // HEAD moves in between.
  f.Head = trimmed(head.out);
  // Run in the selected folder, not the root: for /r/app/web inside /r it prints "app/web/", and
  // at the root it prints nothing.
  auto prefix = runGit(ctx, dir, {"rev-parse", "--show-prefix"});
  if (prefix.fail)
    return std::unexpected(Errorf("resolve selected project path inside repository: {}", prefix.fail.Message()));
  f.Prefix = trimmed(prefix.out);
  if (!f.Prefix.empty()) {
    std::string sub = f.Prefix;
    if (sub.back() == '/') sub.pop_back();
    // Asks for the object type of hash:app/web. A folder that is uncommitted or ignored has no
    // tree there and would be absent from the new worktree.
    auto kind = runGit(ctx, root, {"cat-file", "-t", f.Head + ":" + sub});
    if (kind.fail || trimmed(kind.out) != "tree") {
      return std::unexpected(Errorf(
          "the selected project folder is not present in the committed HEAD; commit it before creating a worktree"));
    }
  }
  auto common = runGit(ctx, root, {"rev-parse", "--git-common-dir"});
  if (common.fail) return std::unexpected(Errorf("resolve Git common directory: {}", common.fail.Message()));
  std::string cd = trimmed(common.out);
  // Git may answer with a relative path such as ".git", which is relative to the folder the
  // command ran in, here the root.
  if (!path::IsAbs(cd, style)) cd = path::Join({root, cd}, style);
  f.CommonDir = path::Clean(cd, style);
  auto branch = runGit(ctx, root, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  // On a detached HEAD the command fails; the branch name then stays as it was and inspection goes
  // on.
  if (!branch.fail) f.status.Branch = trimmed(branch.out);
  auto status = runGit(ctx, root, {"status", "--porcelain=v1", "--untracked-files=normal"});
  if (status.fail) return std::unexpected(Errorf("inspect Git working tree: {}", status.fail.Message()));
  // Porcelain output has a line per change and none for an unchanged tree, so any text means
  // dirty, untracked files included.
  f.status.Dirty = !trimmed(status.out).empty();
  f.status.Root = root;
  f.status.Available = true;
  return f;
}

Result<std::string> randomID() {
  std::array<uint8_t, 5> b{};
  QM_TRY(platform::CryptoRandom(b));
  std::string out;
  // Two digits per byte with leading zeros, so five bytes give ten characters: 0x0a becomes "0a".
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

Error mkdirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return Error::New(ec.message());
  // Sets the mode on p alone, also when the folder existed before.
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
  return Error();
}

}  // namespace

std::string branchName(std::string_view id) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // A tm counts years from 1900 and months from 0, hence the two additions. The time has a
  // resolution of one second, so the id is what separates branches made within the same second.
  return fmt::format("quillmot/vedidadu-{:04}{:02}{:02}-{:02}{:02}{:02}-{}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, id);
}

std::string stderrSuffix(std::string_view text) {
  std::string t = trimmed(text);
  // Empty text gives an empty suffix, so callers can append the result without a test.
  if (t.empty()) return {};
  if (t.size() > kMostStderr) t = t.substr(0, kMostStderr) + "…";
  return ": " + t;
}

// Makes one folder name that Windows accepts too: " a:b/c. " becomes "a-b-c".
std::string safePathComponent(std::string_view name) {
  std::string s = trimmed(name);
  for (char& c : s) {
    // Without the cast, bytes of UTF-8 text above 0x7f would be negative where char is signed and
    // would turn into dashes.
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("/\\:<>\"|?*").find(c) != std::string_view::npos) {
      c = '-';
    }
  }
  // Dots and blanks are cut at both ends, so ".config" becomes "config", and a name made of
  // nothing else falls back to a fixed word.
  size_t a = s.find_first_not_of(". ");
  if (a == std::string::npos) return "repository";
  size_t b = s.find_last_not_of(". ");
  s = s.substr(a, b - a + 1);
  // Windows reserves device names with an extension as well, so the part before the first dot
  // decides: "nul.txt" becomes "_nul.txt".
  std::string_view stem = std::string_view(s).substr(0, s.find('.'));
  bool reserved = false;
  for (std::string_view r : {"CON", "PRN", "AUX", "NUL"}) reserved = reserved || ascii::EqualFold(stem, r);
  if (stem.size() == 4 && (ascii::EqualFold(stem.substr(0, 3), "COM") || ascii::EqualFold(stem.substr(0, 3), "LPT")) &&
      stem[3] >= '1' && stem[3] <= '9') {
    reserved = true;
  }
  return reserved ? "_" + s : s;
}

RepoStatus Inspect(const Context& ctx, std::string_view dir) {
  auto f = inspect(ctx, dir);
  if (!f) {
    RepoStatus st;
    st.Reason = f.error().Message();
    return st;
  }
  return f->status;
}

Result<Worktree> Create(const Context& ctx, std::string_view dir, std::string_view storage_in) {
  QM_ASSIGN_OR_RETURN(repoFacts f, inspect(ctx, dir));
  std::string storage = trimmed(storage_in);
  if (storage.empty()) return std::unexpected(Errorf("Quillmot worktree storage is unavailable"));
  if (Error err = mkdirs(storage)) return std::unexpected(Wrap(err, "create Quillmot worktree storage"));
  auto style = platform::HostPathStyle();
  // Linked worktrees of one repository share the common directory, so they share the key, the
  // first 8 digest bytes as 16 hex digits.
  auto digest = hash::Sha256(f.CommonDir);
  std::string key;
  for (int i = 0; i < 8; ++i) key += fmt::format("{:02x}", digest[i]);
  std::string name = safePathComponent(path::Base(f.status.Root, style));
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto id = randomID();
    if (!id) return std::unexpected(Wrap(id.error(), "generate worktree id"));
    std::string branch = branchName(*id);
    std::string dest = path::Join({storage, key, *id, name}, style);
    std::error_code ec;
    // Looks at the entry itself, so a dangling link also counts as taken and leads to a new id.
    if (fs::exists(fs::symlink_status(dest, ec))) continue;
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(Errorf("inspect worktree destination: {}", ec.message()));
    }
    // Creates just the parent; git makes the destination folder itself.
    if (Error err = mkdirs(fs::path(dest).parent_path())) return std::unexpected(Wrap(err, "create worktree parent"));
    auto add = runGit(ctx, f.status.Root, {"worktree", "add", "-b", branch, dest, f.Head});
    if (add.fail) {
      // The branch or the folder appeared after the check above. Another id may succeed, while
      // other failures would only repeat.
      if (ascii::ToLower(add.err).find("already exists") != std::string::npos) continue;
      return std::unexpected(Errorf("create Git worktree: {}{}", add.fail.Message(), stderrSuffix(add.err)));
    }
    std::string prefix = trimmed(f.Prefix);
    while (!prefix.empty() && prefix.front() == '/') prefix.erase(0, 1);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    std::string workspace = dest;
    if (!prefix.empty() && prefix != ".") {
      // With the prefix "app/web" the workspace is dest/app/web, so the user lands in the folder
      // matching the selected one.
      workspace = path::Join({dest, path::FromSlash(prefix, style)}, style);
      if (!fs::is_directory(workspace, ec)) {
        return std::unexpected(Errorf("created worktree is missing selected project subdirectory {:?}", prefix));
      }
    }
    return Worktree{.Workspace = workspace,
                    .Path = dest,
                    .RepoRoot = f.status.Root,
                    .Branch = branch,
                    .BaseCommit = f.Head,
                    .SourceDirty = f.status.Dirty};
  }
  return std::unexpected(Errorf("could not allocate a unique Vedidadu worktree"));
}

bool isManagedPathWith(std::string_view path_in, std::string_view storage_in, path::PathStyle style) {
  std::string p = trimmed(path_in), s = trimmed(storage_in);
  if (p.empty() || s.empty() || !path::IsAbs(p, style) || !path::IsAbs(s, style)) return false;
  auto rel = path::Rel(path::Clean(s, style), path::Clean(p, style), style);
  if (!rel) return false;
  char sep = path::Separator(style);
  // With storage /s, /s/k/x gives "k/x" and passes, while /s itself gives "." and /t gives "../t",
  // which fail. The separator is part of the test so that a child named "..x" still counts as
  // inside.
  return !rel->empty() && *rel != "." && *rel != ".." && !rel->starts_with(std::string("..") + sep);
}

bool IsManagedPath(std::string_view path_in, std::string_view storage_in) {
  std::error_code ec;
  std::string p = trimmed(path_in), s = trimmed(storage_in);
  if (p.empty() || s.empty()) return false;
  // Relative input is resolved against the current directory, since the check below rejects paths
  // that are not absolute.
  auto ap = fs::absolute(p, ec);
  if (ec) return false;
  auto as = fs::absolute(s, ec);
  if (ec) return false;
  return isManagedPathWith(ap.string(), as.string(), platform::HostPathStyle());
}

}  // namespace qm::worktree
