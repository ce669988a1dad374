// Outside folders: a path dropped onto the window that lies outside the
// workspace registers its folder under a synthetic token, which "@"
// references and the file tools then resolve to that folder.
#include <algorithm>
#include <filesystem>

#include "base/ascii.h"
#include "control/refs/references.h"
#include "control/refs/refs.h"
#include "control/refs/refs_internal.h"
#include "fileref/fileref.h"
#include "hash/hash.h"
#include "path/path.h"
#include "platform/confined_root.h"
#include "platform/host.h"
#include "platform/oserror.h"
#include "platform/pathstat.h"
#include "text/strings.h"

namespace qm::control {
namespace {

constexpr std::string_view kExternalPrefix = "__quillmot_external_folder/";

std::string lastElement(std::string_view folder) { return path::Base(folder, platform::HostPathStyle()); }

}  // namespace

// Makes a folder name fit for a token: ASCII letters, digits, ".", "_" and "-" stay, and each run
// of other characters becomes one "-". "My Notes (v2)" gives "My-Notes-v2-" and, after trimming,
// "My-Notes-v2".
std::string safeExternalFolderRefComponent(std::string_view name_in) {
  std::string_view name = text::TrimSpace(name_in);
  if (name.empty() || name == "." || name == "\\") return "folder";
  std::string out;
  bool in_run = false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    // The range test comes first, so isalnum is not asked about bytes above ASCII, where its
    // answer depends on the locale.
    bool keep = c < 0x80 && (std::isalnum(c) || c == '.' || c == '_' || c == '-');
    if (keep) {
      out += ch;
      in_run = false;
    } else if (!in_run) {
      // Every byte of a multi-byte character is outside ASCII, so a run of
      // other characters is a run of other bytes.
      out += '-';
      in_run = true;
    }
  }
  // Dots and dashes are cut from both ends, so the component cannot be "." or "..". If nothing
  // else is left, the name is "folder".
  size_t b = out.find_first_not_of(".-");
  if (b == std::string::npos) return "folder";
  size_t e = out.find_last_not_of(".-");
  out = out.substr(b, e - b + 1);
  return out.empty() ? "folder" : out;
}

std::string externalFolderRefToken(std::string_view folder) {
  // Cleaned first, so "/data/notes/" and "/data/notes" give the same token.
  std::string cleaned = path::Clean(folder, platform::HostPathStyle());
  // The hash keeps apart folders with the same last element. Neither it nor the component holds a
  // slash, so each token has exactly three parts, which externalFolderRefTarget relies on.
  return std::string(kExternalPrefix) + hash::Sha256Hex(cleaned).substr(0, 12) + "/" +
         safeExternalFolderRefComponent(lastElement(cleaned));
}

// Brings a typed reference into the form of the stored tokens: one leading "@" off, backslashes
// turned, trailing slashes off.
std::string normalizeExternalFolderRefToken(std::string_view text_in) {
  std::string_view t = text::TrimSpace(text_in);
  if (t.starts_with("@")) t.remove_prefix(1);
  std::string out(t);
  for (char& c : out)
    if (c == '\\') c = '/';
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::optional<std::string> cleanExternalFolderSubpath(std::string_view text_in) {
  std::string t(text::TrimSpace(text_in));
  for (char& c : t)
    if (c == '\\') c = '/';
  // Takes off a single slash, so "/a.md" means "a.md" inside the folder.
  if (t.starts_with("/")) t.erase(0, 1);
  if (t.empty() || t == ".") return std::string(".");
  auto style = platform::HostPathStyle();
  // Cleaning moves any remaining ".." to the front, so the check below judges where the path
  // really ends: "a/../b" is just "b".
  std::string cleaned = path::Clean(t, path::PathStyle::Posix);
  if (cleaned == ".") return cleaned;
  if (!isLocalRelPath(path::FromSlash(cleaned, style), style)) return std::nullopt;
  return cleaned;
}

std::string externalFolderDisplayPath(std::string_view folder, std::string_view sub) {
  auto style = platform::HostPathStyle();
  if (sub.empty() || sub == ".") return path::ToSlash(folder, style);
  return path::ToSlash(path::Join({folder, path::FromSlash(sub, style)}, style), style);
}

// Shows the last element instead of the whole path: "/data/notes" with "a/b.md" gives
// "notes/a/b.md".
std::string externalFolderDisplayName(std::string_view folder, std::string_view sub) {
  return externalFolderDisplayPath(lastElement(folder), sub);
}

Result<std::string> normalizeDroppedPath(std::string_view p_in) {
  std::string_view p = text::TrimSpace(p_in);
  if (p.empty()) return Fail(Error::New("invalid argument"));
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(std::string(p)), ec);
  if (ec) return Fail(platform::NewOSError("abs", std::string(p), ec.value()));
  std::string cleaned = path::Clean(abs.string(), platform::HostPathStyle());
  auto real = std::filesystem::canonical(cleaned, ec);
  // When the links cannot be resolved the cleaned path is kept, and the StatPath below then
  // decides whether it can be used.
  std::string result = ec ? cleaned : path::Clean(real.string(), platform::HostPathStyle());
  auto st = platform::StatPath(result);
  if (!st) return Fail(st.error());
  return result;
}

References::References(std::string root, Required<ReferenceServices> services)
    : workspaceRoot_(std::move(root)), services_(std::move(services)) {}

// Returns the reference to insert and the path to show. A path inside the workspace becomes a
// relative reference; anything else is registered as an outside folder.
Result<std::pair<std::string, std::string>> References::DroppedRef(std::string_view p) {
  auto normalized = normalizeDroppedPath(p);
  if (!normalized) return Fail(normalized.error());
  std::string root = workspaceRoot_;
  if (!root.empty()) {
    std::error_code ec;
    // The dropped path has its links resolved, so the root needs the same; otherwise a workspace
    // opened through a link would not seem to contain its own files.
    auto real = std::filesystem::canonical(root, ec);
    if (!ec) root = real.string();
    if (auto rel = workspaceRefPath(*normalized, root)) return std::pair{EscapeRefPath(*rel), *rel};
  }
  return registerExternalRef(*normalized);
}

// Expects a path from normalizeDroppedPath, since the token is made from its exact spelling.
Result<std::pair<std::string, std::string>> References::registerExternalRef(std::string_view p) {
  std::string ps(p);
  auto st = platform::StatPath(ps);
  if (!st) return Fail(st.error());
  auto style = platform::HostPathStyle();
  // A dropped file registers its parent folder, so other files of that folder can be referenced
  // through the token as well.
  std::string folder = st->isDir ? ps : path::Dir(ps, style);
  std::string file = st->isDir ? "" : path::Base(ps, style);
  std::string token = externalFolderRefToken(folder);
  {
    // The lock covers just the map and is released before the service is called, so the service
    // may call back into this object.
    std::unique_lock lock(externalFolderRefsMu_);
    externalFolderRefs_[token] = folder;
  }
  services_->RegisterOutsideFolder(token, folder);
  // A token consists of characters that need no escaping, but a file name may hold spaces or the
  // like.
  std::string reference = st->isDir ? token : EscapeRefPath(token + "/" + file);
  return std::pair{reference, path::ToSlash(ps, style)};
}

// Returns token, path below the folder and folder as copies, so callers can go on using them after
// the lock is gone.
std::optional<std::tuple<std::string, std::string, std::string>> References::externalFolderRefTarget(
    std::string_view text) const {
  std::string t = normalizeExternalFolderRefToken(text);
  if (!t.starts_with(kExternalPrefix)) return std::nullopt;
  std::shared_lock lock(externalFolderRefsMu_);
  if (auto it = externalFolderRefs_.find(t); it != externalFolderRefs_.end())
    return std::tuple{it->first, std::string("."), it->second};
  for (const auto& [token, folder] : externalFolderRefs_) {
    // The slash after the token matters: a token ending in "/notes" must not match "/notes2/a.md".
    if (t.size() <= token.size() || !t.starts_with(token) || t[token.size()] != '/') continue;
    auto sub = cleanExternalFolderSubpath(std::string_view(t).substr(token.size() + 1));
    // No use in trying further entries: no token is the beginning of another up to a slash, so
    // just this one can match.
    if (!sub) return std::nullopt;
    return std::tuple{token, *sub, folder};
  }
  return std::nullopt;
}

// Fills out only on success. The path stays relative to baseDir, so the readers confine it to the
// outside folder rather than the workspace.
bool References::externalFolderRef(std::string_view text, ref& out) const {
  auto target = externalFolderRefTarget(text);
  if (!target) return false;
  auto& [token, sub, folder] = *target;
  out = ref{};
  out.kind = refFile;
  out.path = sub;
  out.baseDir = folder;
  out.displayPath = externalFolderDisplayPath(folder, sub);
  out.raw = std::string(text);
  return true;
}

// nullopt means that the text names no registered folder; an empty list means that it does, but
// there is nothing to list or the folder cannot be read.
std::optional<std::vector<ExternalFolderRefEntry>> References::ListExternalFolderRefDir(std::string_view text) const {
  auto target = externalFolderRefTarget(text);
  if (!target) return std::nullopt;
  auto& [token, sub, folder] = *target;
  std::vector<ExternalFolderRefEntry> dirs, files;
  auto handle = platform::ConfinedRoot::Open(folder);
  if (!handle) return dirs;
  auto st = (*handle)->Stat(sub);
  if (!st || !st->isDir) return dirs;
  auto entries = (*handle)->ReadDir(sub);
  if (!entries) return dirs;
  for (const auto& e : *entries) {
    if (refListingSkipped(e.name, e.isDir)) continue;
    // Entries that are neither folders nor regular files are left out.
    if (!e.isDir && !e.isRegular) continue;
    std::string rel = sub == "." ? e.name : sub + "/" + e.name;
    // Skips a file that vanished after the folder was read.
    if (!e.isDir && !(*handle)->Lstat(rel)) continue;
    ExternalFolderRefEntry item{e.name, token + "/" + rel, e.name, externalFolderDisplayPath(folder, rel), e.isDir};
    (e.isDir ? dirs : files).push_back(std::move(item));
  }
  auto byName = [](const ExternalFolderRefEntry& a, const ExternalFolderRefEntry& b) {
    // Sorted without regard to ASCII case within each group; folders come before files in the
    // result.
    return ascii::ToLower(a.DisplayName) < ascii::ToLower(b.DisplayName);
  };
  std::stable_sort(dirs.begin(), dirs.end(), byName);
  std::stable_sort(files.begin(), files.end(), byName);
  dirs.insert(dirs.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  return dirs;
}

std::vector<ExternalFolderRefEntry> References::SearchExternalFolderRefs(std::string_view query_in, int limit) const {
  std::string query(text::TrimSpace(query_in));
  // A query with a slash is a path, not a name, and one below two bytes would match too much.
  if (limit <= 0 || query.size() < 2 || query.find_first_of("/\\") != std::string::npos) return {};
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    std::shared_lock lock(externalFolderRefsMu_);
    // Copied under the lock, so the slow search on disk does not hold up a drop that registers a
    // folder.
    pairs.assign(externalFolderRefs_.begin(), externalFolderRefs_.end());
  }
  // Sorted by shown path, so that which folders come first under the limit does not depend on
  // their hashes.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return externalFolderDisplayPath(a.second, ".") < externalFolderDisplayPath(b.second, ".");
  });
  std::vector<ExternalFolderRefEntry> out;
  const std::string lowered = ascii::ToLower(query);
  auto style = platform::HostPathStyle();
  for (const auto& [token, folder] : pairs) {
    if (out.size() >= static_cast<size_t>(limit)) break;
    auto st = platform::StatPath(folder);
    // A registered folder may have been removed since; it is passed over, not reported.
    if (!st || !st->isDir) continue;
    std::string name = lastElement(folder);
    if (ascii::ToLower(name).find(lowered) != std::string::npos) {
      out.push_back({name, token, name, path::ToSlash(folder, style), true});
      // Without this stop, a folder that fills the last place would start a search with a limit of
      // 0.
      if (out.size() >= static_cast<size_t>(limit)) break;
    }
    // Gets just the places still free: with a limit of 5 and 2 results so far, 3.
    for (const auto& hit : fileref::Search(folder, query, limit - static_cast<int>(out.size()))) {
      std::string p = path::ToSlash(hit.Path, style);
      out.push_back(
          {p, token + "/" + p, externalFolderDisplayName(folder, p), externalFolderDisplayPath(folder, p), hit.IsDir});
      if (out.size() >= static_cast<size_t>(limit)) break;
    }
  }
  return out;
}

// Gives the path in the host's style for file access and the one with slashes for display. It does
// not check that the target exists.
std::optional<std::pair<std::string, std::string>> References::ExternalFolderRefLocalPath(std::string_view text) const {
  auto target = externalFolderRefTarget(text);
  if (!target) return std::nullopt;
  auto& [token, sub, folder] = *target;
  auto style = platform::HostPathStyle();
  return std::pair{path::Join({folder, path::FromSlash(sub, style)}, style), externalFolderDisplayPath(folder, sub)};
}

}  // namespace qm::control
