/*
 * Walks a folder tree for entries that match a typed fragment and returns them ranked. Search
 * normalises the query and opens the root, and a walker then recurses depth-first over open
 * descriptors, filling three lists: matching folders, files matched by name, and files matched
 * through a folder above them. The walker's entry count and stop flag are shared across the
 * recursion, so the bound applies to the whole tree and not to one folder. Search sorts the lists
 * and joins them in that order, capping folders and files differently.
 */
#include "fileref/fileref.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/ascii.h"

namespace qm::fileref {
namespace {

// Skipped as files and as folders, at any depth; the next set applies to folders alone.
const std::set<std::string, std::less<>> skipNames = {".codex",      ".DS_Store",    ".git",     ".npm",
                                                      ".pnpm-store", "node_modules", "Thumbs.db"};
const std::set<std::string, std::less<>> skipDirNames = {
    "build", "dist",        "target",        "__pycache__", "venv", ".venv",      ".gradle",   ".next",
    ".nuxt", ".svelte-kit", ".pytest_cache", ".mypy_cache", ".tox", ".terraform", ".dart_tool"};
// Compared with the path from the root, so "tmp" is skipped at the top while "deep/tmp" is still
// walked.
const std::set<std::string, std::less<>> skipRelDirs = {"bin", "npm/.stage", "site/.astro", "stage", "tmp"};

constexpr int kMaxWalked = 10000;
constexpr size_t kMaxFolders = 5;

struct walker {
  std::string query;
  bool hidden = false;
  int walked = 0;
  bool stopped = false;
  std::vector<std::string> folders, names, segments;

  // One folder (an open descriptor) whose entries are below rel.
  void walk(int dirfd, const std::string& rel) {
    // On success the stream owns dirfd and closedir releases it; on failure the descriptor is
    // still ours and must be closed by hand.
    DIR* d = ::fdopendir(dirfd);
    if (!d) {
      ::close(dirfd);
      return;
    }
    struct item {
      std::string name;
      unsigned char type;
    };
    // Names are copied out because a later readdir may overwrite the entry it returned before.
    std::vector<item> items;
    while (struct dirent* de = ::readdir(d)) {
      std::string_view n(de->d_name);
      if (n == "." || n == "..") continue;
      items.push_back({std::string(n), de->d_type});
    }
    // readdir gives no fixed order. Sorting first makes the walk repeatable, so the entry bound
    // cuts off at the same place each time for an unchanged tree.
    std::sort(items.begin(), items.end(), [](const item& a, const item& b) { return a.name < b.name; });
    for (auto& it : items) {
      if (stopped) break;
      // Counted before any skip test, so skipped entries use up the bound too. Entry 10,000 is
      // still handled; the next one sets stopped, which ends the loops of the enclosing folders as
      // the recursion unwinds.
      if (++walked > kMaxWalked) {
        stopped = true;
        break;
      }
      unsigned char type = it.type;
      struct stat st {};
      bool have_stat = false;
      // Some file systems do not report a type with the entry, so it has to be asked for. A link
      // stays DT_UNKNOWN here and is dropped by the S_ISREG test below.
      if (type == DT_UNKNOWN) {
        if (::fstatat(::dirfd(d), it.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        have_stat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      std::string child = rel.empty() ? it.name : rel + "/" + it.name;
      bool is_hidden = it.name.starts_with(".");
      if (type == DT_DIR) {
        if (skipNames.contains(it.name) || skipDirNames.contains(it.name) || skipRelDirs.contains(child)) continue;
        if (is_hidden && !hidden) continue;
        // Recorded before the folder is opened, so a matching folder that cannot be read is still
        // listed.
        if (ascii::ToLower(it.name).find(query) != std::string::npos) folders.push_back(child);
        // O_NOFOLLOW refuses an entry that has become a link since it was read. The new descriptor
        // passes to the nested walk, which closes it; this folder's stream stays open meanwhile,
        // so one descriptor is held per level of depth.
        int sub = ::openat(::dirfd(d), it.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) walk(sub, child);
        continue;
      }
      if (skipNames.contains(it.name) || (is_hidden && !hidden)) continue;
      // Only a file that matches is looked at more closely: most never do.
      const bool nameMatch = ascii::ToLower(it.name).find(query) != std::string::npos;
      // The name has already failed to match when the path is tested, so a hit here comes from a
      // folder: "control" finds "src/control/ctl.cc".
      if (!nameMatch && !pathSegmentContains(child, query)) continue;
      if (!have_stat) {
        if (type != DT_REG) continue;  // links, devices, pipes and sockets
        if (::fstatat(::dirfd(d), it.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      (nameMatch ? names : segments).push_back(child);
    }
    ::closedir(d);
  }
};

}  // namespace

bool pathSegmentContains(std::string_view p, std::string_view query) {
  size_t start = 0;
  // With "a/b", start goes 0, 2, 4 and the loop ends. The <= lets an empty path or a trailing
  // slash yield one last empty segment.
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    if (ascii::ToLower(p.substr(start, slash - start)).find(query) != std::string::npos) return true;
    start = slash + 1;
  }
  return false;
}

std::vector<SearchResult> Search(std::string_view root, std::string_view query_in, int limit) {
  std::string query = ascii::ToLower(ascii::TrimSpace(query_in));
  // Segments hold no "/", so a query with one could not match. Refusing limit <= 0 also keeps the
  // later cast to size_t from turning a negative limit into a huge one.
  if (query.size() < 2 || query.find_first_of("/\\") != std::string::npos || limit <= 0) return {};
  walker w;
  w.query = query;
  w.hidden = query.starts_with(".");
  int fd = ::open(std::string(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  w.walk(fd, "");
  // Walk order is not path order: the walk reaches "a/x" before "a-b", yet "-" sorts before "/" in
  // whole paths.
  std::sort(w.folders.begin(), w.folders.end());
  std::sort(w.names.begin(), w.names.end());
  std::sort(w.segments.begin(), w.segments.end());
  std::vector<SearchResult> out;
  // Folders are held to kMaxFolders and not to limit, but they do use up room: five folders with a
  // limit of 8 leave three places for files.
  for (size_t i = 0; i < w.folders.size() && i < kMaxFolders; ++i) out.push_back({w.folders[i], true});
  for (auto* group : {&w.names, &w.segments})
    for (const auto& p : *group) {
      if (out.size() >= static_cast<size_t>(limit)) break;
      out.push_back({p, false});
    }
  return out;
}

}  // namespace qm::fileref
