// Resolution of references into tagged prompt blocks: a file's text, a
// folder's listing, notes for images and binary files, a PDF's text, an MCP
// resource and the instructions that apply to a referenced path.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/ascii.h"
#include "control/refs/references.h"
#include "control/refs/refs.h"
#include "control/refs/refs_internal.h"
#include "path/path.h"
#include "platform/confined_root.h"
#include "platform/host.h"
#include "platform/pathstat.h"
#include "text/printf.h"
#include "text/strings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::control {
namespace {

// Expands the references found in an input into tagged blocks, with notices for those that fail.
// resolveRefs takes the detected references in order and asks the services for resources and
// readFileRef for paths. With a base folder, readFileRef works through a ConfinedRoot handle;
// without one, readFileRefUnscoped uses the path as typed. Both list folders, send PDFs to
// readPDFRef and give the first bytes of other files to fileBody. One failed reference does not
// stop the others.
constexpr int kListEntries = 100;
// Depth is 0 at the referenced folder. Folders down to depth 16 are read; one at depth 17 is named
// in the listing but not opened.
constexpr int kListDepth = 16;
// Callers read one byte more than this, so fileBody can tell a file that just fits from one that
// goes on.
constexpr size_t kTextKeep = 65'536;
constexpr size_t kNulScan = 8'192;

std::string folderHeader() {
  return text::Sprintf(
      "[directory listing only; file contents are not inlined. Mention a listed file path to read its content. "
      "Common generated/vendor folders are skipped. Listing is capped at %d entries and %d nested levels.]",
      kListEntries, kListDepth);
}
constexpr std::string_view kFolderTruncated = "\n…[truncated; directory has more entries]…";

// The last dot must come after the last separator: "docs/Report.PDF" matches, while "a.pdf/readme"
// does not, because its dot belongs to a folder.
bool isPDFName(std::string_view p) {
  size_t sep = p.find_last_of("/\\");
  size_t dot = p.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return false;
  return ascii::EqualFold(p.substr(dot), ".pdf");
}

// The content of a file's first bytes: an image note, text, or the binary note.
std::string fileBody(const std::string& bytes, std::string_view shown, int64_t size, bool with_base) {
  // Tested before the NUL scan, since image data commonly holds NUL bytes and would otherwise get
  // the binary note.
  if (std::string mime = imageMime(bytes, shown); !mime.empty()) return imageFileRefNote(shown, mime, size, with_base);
  // Only the first 8,192 bytes decide between text and binary; a NUL after them does not change
  // the result.
  std::string_view scan = std::string_view(bytes).substr(0, std::min(bytes.size(), kNulScan));
  if (scan.find('\0') == std::string_view::npos) {
    // 65,536 bytes are returned whole. A read of 65,537 is cut to 65,536, and the marker gives the
    // full size that the caller got from its stat.
    if (bytes.size() <= kTextKeep) return bytes;
    return bytes.substr(0, kTextKeep) + text::Sprintf("\n…[truncated; file is %d bytes]…", size);
  }
  return text::Sprintf("[binary file %s, %d bytes — not shown]", std::string(shown), size);
}

// One level of a listing through the confined handle.
Error walkRootDir(const platform::ConfinedRoot& root, const std::string& folder, const std::string& base,
                  std::string& out, int& count, int depth) {
  if (depth > kListDepth || count >= kListEntries) return Error();
  auto entries = root.ReadDir(folder);
  // An error at any level ends the whole listing, since the recursive call below passes it up.
  if (!entries) return entries.error();
  // Folders come first, then names without regard to case; the stable sort leaves names that
  // differ only in case in the order ReadDir gave.
  std::stable_sort(entries->begin(), entries->end(), [](const platform::DirEntry& a, const platform::DirEntry& b) {
    if (a.isDir != b.isDir) return a.isDir;
    return ascii::ToLower(a.name) < ascii::ToLower(b.name);
  });
  for (const auto& e : *entries) {
    // count is shared by reference through the recursion, so the cap covers the whole tree. This
    // check also stops the parent once a subfolder has used up the allowance.
    if (count >= kListEntries) break;
    if (refListingSkipped(e.name, e.isDir)) continue;
    // The handle's own root is ".", and its children are named without a "./" prefix.
    std::string child = folder == "." ? e.name : folder + "/" + e.name;
    auto rel = path::Rel(base, child, path::PathStyle::Posix);
    // Names are shown relative to the referenced folder. One that fails the local-path test, such
    // as "a:b" with its colon, is shown by its bare name.
    std::string shown = rel && isLocalRelPath(*rel, path::PathStyle::Posix) ? *rel : e.name;
    out += shown;
    if (e.isDir) out += "/";
    out += "\n";
    ++count;
    if (e.isDir)
      if (Error err = walkRootDir(root, child, base, out, count, depth + 1)) return err;
  }
  return Error();
}

// The unconfined walk of a path as typed (no workspace root).
Error walkTyped(const std::string& folder, const std::string& base, std::string& out, int& count, int depth) {
  if (depth > kListDepth || count >= kListEntries) return Error();
  DIR* d = ::opendir(folder.c_str());
  if (!d) return Error::New("open " + folder + ": " + std::string(std::strerror(errno)));
  // All entries are collected and the directory closed before any recursion, so a deep tree does
  // not keep a descriptor open per level.
  std::vector<std::pair<std::string, bool>> items;
  while (struct dirent* de = ::readdir(d)) {
    std::string n(de->d_name);
    if (n == "." || n == "..") continue;
    struct stat st {};
    // A symbolic link to a folder counts as a plain entry and is not entered, which keeps link
    // cycles out of the walk. An entry that cannot be examined is also treated as a non-folder.
    bool dir = ::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    items.emplace_back(n, dir);
  }
  ::closedir(d);
  // Plain byte order with files and folders mixed, unlike the confined walk.
  std::sort(items.begin(), items.end());
  for (const auto& [name, dir] : items) {
    if (count >= kListEntries) break;
    if (refListingSkipped(name, dir)) continue;
    std::string child = folder + "/" + name;
    auto rel = path::Rel(base, child, path::PathStyle::Posix);
    out += rel ? *rel : child;
    if (dir) out += "/";
    out += "\n";
    ++count;
    if (dir)
      if (Error err = walkTyped(child, base, out, count, depth + 1)) return err;
  }
  return Error();
}

}  // namespace

// Generated and tool folders are matched by exact name, and only as folders: a file called "build"
// is still listed. Both walks call this before counting, so skipped entries use none of the 100
// places.
bool refListingSkipped(std::string_view name, bool is_dir) {
  if (name == ".DS_Store" || name == "Thumbs.db") return true;
  if (!is_dir) return false;
  for (std::string_view n :
       {".git", ".npm", "dist", ".idea", "build", ".codex", ".vscode", ".pnpm-store", "__pycache__", "node_modules"})
    if (name == n) return true;
  return false;
}

// with_base is true when the file was read through a base folder. Without one, the note asks the
// user to attach the image again or refer to it from the workspace.
std::string imageFileRefNote(std::string_view p, std::string_view mime, int64_t size, bool with_base) {
  if (with_base)
    return text::Sprintf(
        "[image file %s, mime=%s, %d bytes — image bytes are never inlined into prompt text. Whether this model "
        "receives the image, and what to do when it cannot, is stated once in the turn's attached-images note.]",
        std::string(p), std::string(mime), size);
  return text::Sprintf(
      "[image file %s, mime=%s, %d bytes — not readable from here: no workspace root is available. Re-attach it, or "
      "reference it from inside the workspace.]",
      std::string(p), std::string(mime), size);
}

// Appends one element and puts a blank line before it only when out already holds text, so the
// result never starts with empty lines.
void appendRefBlock(std::string& out, std::string_view tag, std::string_view attr, std::string_view body) {
  if (!out.empty()) out += "\n\n";
  out += "<" + std::string(tag) + " " + std::string(attr) + ">\n" + std::string(body) + "\n</" + std::string(tag) + ">";
}

Result<fileRefContent> readFileRef(std::string_view p, std::string_view base) {
  // An empty base passes this step unchanged, so the unscoped branch below is still reached; with
  // a base, a path that leaves it ends here.
  auto abs = resolveAbsRef(p, base);
  if (!abs) return Fail(Error::New("file does not exist"));
  if (base.empty()) return readFileRefUnscoped(p);
  auto handle = platform::ConfinedRoot::Open(abs->base);
  if (!handle) return Fail(handle.error());
  auto style = platform::HostPathStyle();
  auto rel_native = path::Rel(abs->base, abs->path, style);
  if (!rel_native) return Fail(rel_native.error());
  // Paths given to the handle are relative to its root and use "/" on each platform.
  std::string rel = path::ToSlash(*rel_native, style);
  auto st = (*handle)->Stat(rel);
  if (!st) return Fail(st.error());
  if (st->isDir) {
    std::string listing;
    int count = 0;
    // rel serves as both the start and the base, so a listing of "src" shows "a.cc" and not
    // "src/a.cc".
    if (Error err = walkRootDir(**handle, rel, rel, listing, count, 0)) return Fail(err);
    std::string content = folderHeader() + "\n\n" + listing;
    if (count >= kListEntries) content += kFolderTruncated;
    return fileRefContent{std::move(content), true};
  }
  // Chosen by name before the file is opened here. The extractors are separate programs, so they
  // get the absolute path and not the handle.
  if (isPDFName(rel)) return fileRefContent{readPDFRef(abs->path, st->size), false};
  auto file = (*handle)->OpenFile(rel);
  if (!file) return Fail(file.error());
  auto bytes = (*file)->ReadUpTo(kTextKeep + 1);
  if (!bytes) return Fail(bytes.error());
  return fileRefContent{fileBody(*bytes, rel, st->size, true), false};
}

// Reads a path with no base folder; the system resolves a relative one against the process's
// working directory. Image notes are asked for with with_base false.
Result<fileRefContent> readFileRefUnscoped(std::string_view p) {
  std::string ps(p);
  auto st = platform::StatPath(ps);
  if (!st) return Fail(st.error());
  if (st->isDir) {
    std::string listing;
    int count = 0;
    // Cleaning drops a trailing slash, so children of "docs/" are joined as "docs/a" and not
    // "docs//a".
    if (Error err = walkTyped(path::Clean(ps, path::PathStyle::Posix), path::Clean(ps, path::PathStyle::Posix), listing,
                              count, 0))
      return Fail(err);
    std::string content = folderHeader() + "\n\n" + listing;
    if (count >= kListEntries) content += kFolderTruncated;
    return fileRefContent{std::move(content), true};
  }
  if (isPDFName(ps)) return fileRefContent{readPDFRef(ps, st->size), false};
  int fd = ::open(ps.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::New("open " + ps + ": " + std::string(std::strerror(errno))));
  platform::OpenedFile file(fd);
  auto bytes = file.ReadUpTo(kTextKeep + 1);
  if (!bytes) return Fail(bytes.error());
  return fileRefContent{fileBody(*bytes, ps, st->size, false), false};
}

// Blocks follow the order of the references in the input. scoped goes straight to detectRefsMode,
// which decides which tokens count.
RefResolution References::resolveRefs(const Context& ctx, std::string_view input, bool scoped) const {
  RefResolution out;
  auto refs = detectRefsMode(input, scoped);
  if (refs.empty()) return out;
  auto& services = *services_;
  std::optional<std::pair<std::vector<RefInstructionDoc>, std::string>> memory = services.CurrentMemory();
  // Seeded with the documents the current memory holds and then extended as instructions are
  // added, so both sets work across all references of this input.
  std::set<std::string> seen_paths, seen_bodies;
  if (memory)
    for (const auto& d : memory->first) {
      seen_paths.insert(cleanAbsPath(d.Path));
      seen_bodies.insert(d.Body);
    }
  for (const auto& r : refs) {
    // Used only in the tags; reading goes by r.path and r.baseDir, and notices quote r.raw.
    std::string display = r.displayPath.empty() ? r.path : r.displayPath;
    switch (r.kind) {
      case refResource: {
        Result<std::string> text = services.ReadResource(ctx, r.server, r.uri);
        if (!text) {
          out.notices.push_back("@" + r.raw + " — " + text.error().Message());
          continue;
        }
        appendRefBlock(out.blocks, "resource", "ref=\"@" + r.raw + "\"", *text);
        break;
      }
      case refFile: {
        // A reference that carries its own base folder is read against that folder and not against
        // the workspace.
        std::string base = r.baseDir.empty() ? workspaceRoot_ : r.baseDir;
        // Read before instructions are looked up, so a path that cannot be read gives one notice
        // and no instruction block.
        auto content = readFileRef(r.path, base);
        if (!content) {
          out.notices.push_back("@" + r.raw + " — " + content.error().Message());
          continue;
        }
        // Instructions that apply to the path, each document once per input
        // and never one the system prompt holds already.
        if (r.baseDir.empty() && memory && !text::TrimSpace(workspaceRoot_).empty() ) {
          auto abs = resolveAbsRef(r.path, base);
          // Both sides are cleaned so that a different spelling of the same root still compares
          // equal.
          if (abs && cleanAbsPath(abs->base) == cleanAbsPath(workspaceRoot_)) {
            auto st = platform::StatPath(abs->path);
            // Instructions are looked up for a folder: the referenced one itself, or the parent of
            // a file, as "/w/src" for "/w/src/a.cc". If the stat fails, the path is treated as a
            // file.
            std::string target = st && st->isDir ? abs->path : path::Dir(abs->path, platform::HostPathStyle());
            auto [docs, diagnostics] = services.ResolveInstructions(workspaceRoot_, target, memory->second);
            std::vector<RefInstructionDoc> taken;
            for (auto& d : docs) {
              std::string key = cleanAbsPath(d.Path);
              // A known path or a known body is enough to drop a document, so the same text stored
              // at two paths appears once.
              if (seen_paths.contains(key) || seen_bodies.contains(d.Body)) continue;
              seen_paths.insert(key);
              seen_bodies.insert(d.Body);
              taken.push_back(std::move(d));
            }
            std::string block = taken.empty() ? "" : services.InstructionBlock(taken);
            if (!block.empty())
              appendRefBlock(out.blocks, "path-instructions", "target=\"" + text::HTMLEscape(display) + "\"", block);
            for (const auto& msg : diagnostics) out.notices.push_back("@" + r.raw + " — " + msg);
          }
        }
        // Comes after any instruction block, so the model reads the instructions before the
        // content they apply to.
        appendRefBlock(out.blocks, content->isDir ? "dir" : "file", "path=\"" + display + "\"", content->content);
        break;
      }
      // The file is not opened here; the block only tells the model that an attachment exists.
      case refImageAttachment:
        appendRefBlock(out.blocks, "image", "path=\"" + r.path + "\"",
                       "[image attachment at @" + r.path +
                           "; image bytes are never inlined into prompt text. Whether this model receives the image, "
                           "and what to do when it cannot, is stated once in the turn's attached-images note.]");
        break;
    }
  }
  return out;
}

}  // namespace qm::control
