// The fact store's folders: where they lie, the path guard, listings,
// lookup by reference, overrides between the scopes and the write lock.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <tuple>

#include "config/well_known.h"
#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "fileutil/paths.h"
#include "memory/fact.h"
#include "memory/store_internal.h"
#include "path/path.h"
#include "platform/confined_root.h"
#include "platform/host.h"
#include "platform/oserror.h"
#include "text/printf.h"
#include "text/strings.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qm::memory {
namespace fs = std::filesystem;

namespace {

// One mutex for the process, whichever store is used. It is not recursive: code holding a
// writeLock must not take another.
std::mutex& storeMu() {
  static std::mutex mu;
  return mu;
}

// Turns a workspace path into one folder name: "/srv/app" gives "-srv-app", and in Windows style
// "C:\Work" gives "c--work". Windows paths are lowered first because case does not tell them
// apart.
std::string workspaceSlug(std::string_view abs, path::PathStyle style) {
  std::string s = style == path::PathStyle::Windows ? text::ToLower(abs) : std::string(abs);
  for (char& c : s) {
    if (c == '\\' || c == '/' || c == ':') c = '-';
  }
  return config::boundFilenameComponent(s, 255);
}

}  // namespace

std::string cleanAbs(std::string_view p) {
  auto abs = fileutil::Abs(p);
  return abs ? *abs : fs::path(p).lexically_normal().string();
}

// An empty folder equals nothing, not even another empty one, so an unset GlobalDir matches no
// folder.
bool sameFolder(const std::string& a, const std::string& b) {
  return !a.empty() && !b.empty() && cleanAbs(a) == cleanAbs(b);
}

// Global first, then project, with an equal pair listed once. writeLock depends on both: a fixed
// order keeps two writers from waiting on each other, and a folder listed twice would be locked
// twice.
std::vector<std::string> readingOrder(const Store& s) {
  std::vector<std::string> out;
  if (!s.GlobalDir.empty() && s.GlobalDir != s.Dir) out.push_back(s.GlobalDir);
  if (!s.Dir.empty()) out.push_back(s.Dir);
  return out;
}

std::string folderScope(const Store& s, const std::string& dir) {
  return !s.GlobalDir.empty() && sameFolder(dir, s.GlobalDir) ? "global" : "project";
}

// Without a global folder both scopes land in Dir. The result can be empty, which callers have to
// test for.
std::string dirForScope(const Store& s, std::string_view scope) {
  if (s.GlobalDir.empty()) return s.Dir;
  return NormalizeFactScope(scope) == "global" ? s.GlobalDir : s.Dir;
}

// Returns the cleaned absolute path of rel inside folder, or an error. The first check judges rel
// as written, the second the joined result against the cleaned folder.
Result<std::string> safeJoin(const std::string& folder, const std::string& rel) {
  if (folder.empty()) return Fail(Error::New(std::string(kUnavailable)));
  const fs::path r(rel);
  const std::string norm = r.lexically_normal().generic_string();
  // "a/../../x" normalizes to "../x" and is refused, while "a/../x" stays inside, and so does a
  // name that merely begins with dots, such as "..x".
  if (rel.empty() || r.is_absolute() || norm == ".." || norm.starts_with("../"))
    return Fail(Error::New("memory path escapes store: " + rel));
  const std::string base = cleanAbs(folder);
  const std::string joined = cleanAbs((fs::path(folder) / r).string());
  const std::string relOut = fs::path(joined).lexically_relative(base).generic_string();
  if (relOut.empty() || relOut == ".." || relOut.starts_with("../") || fs::path(relOut).is_absolute())
    return Fail(Error::New("memory path escapes store: " + rel));
  return joined;
}

// Returns names, not paths. Subfolders are not entered, so archived facts and snapshots stay out;
// sorting makes a lookup by scan repeatable.
std::vector<std::string> factFiles(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // A link could lead out of the folder: it is no fact.
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    const std::string name = it->path().filename().string();
    if (name.ends_with(".md") && name != "MEMORY.md") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<Memory> listFolder(const Store& s, const std::string& dir) {
  std::vector<Memory> out;
  if (dir.empty()) return out;
  const std::string scope = folderScope(s, dir);
  for (const std::string& name : factFiles(dir)) {
    auto m = LoadFact((fs::path(dir) / name).string());
    if (!m) continue;
    // A scope written in the file beats the folder it lies in.
    if (m->Scope.empty()) m->Scope = scope;
    out.push_back(std::move(*m));
  }
  return out;
}

// Finds a fact by id or by slugged name. ref.Raw is compared with the id and ref.Name with the
// slug, so a caller building a Reference by hand sets both.
std::optional<Found> findInDir(const Store& s, const std::string& dir, const Reference& ref) {
  if (text::TrimSpace(dir).empty()) return std::nullopt;
  // A fact is nearly always the file of its name: look there first and
  // spare the folder scan (a link is no fact, as in the scan).
  if (!ref.Name.empty()) {
    const std::string direct = (fs::path(dir) / (ref.Name + ".md")).string();
    if (auto st = fileutil::osfile::Lstat(direct); st && st->is_regular && !st->is_symlink) {
      // The file name alone proves nothing: the id or name inside must match, or the scan below
      // decides.
      if (auto m = LoadFact(direct); m && (m->ID == ref.Raw || Slug(m->Name) == ref.Name)) {
        if (m->Scope.empty()) m->Scope = folderScope(s, dir);
        m->Name = Slug(m->Name);
        return Found{direct, std::move(*m)};
      }
    }
  }
  // Serves ids and files whose name differs from the name inside; the first match in file name
  // order wins.
  for (const std::string& name : factFiles(dir)) {
    const std::string p = (fs::path(dir) / name).string();
    auto m = LoadFact(p);
    if (!m) continue;
    if (m->Scope.empty()) m->Scope = folderScope(s, dir);
    if (m->ID == ref.Raw || Slug(m->Name) == ref.Name) {
      m->Name = Slug(m->Name);
      return Found{p, std::move(*m)};
    }
  }
  return std::nullopt;
}

// Takes the process mutex, then a lock file in each folder of the store against other processes;
// the returned object holds them. With create the folders are made first, without it a missing
// folder is skipped.
Result<writeLock> writeLock::Take(const Store& s, bool create) {
  writeLock w;
  w.mu_ = std::unique_lock(storeMu());
  for (const std::string& dir : readingOrder(s)) {
    std::error_code ec;
    if (create) {
      QM_TRY(fileutil::osfile::MkdirAll(dir, 0755));
    } else if (!fs::is_directory(dir, ec)) {
      continue;
    }
    auto l = filelock::Acquire(Background(), (fs::path(dir) / kLockFile).string());
    if (!l) {
      // A folder nobody may create files in (archiving repairs its mode
      // itself) is left to the process-wide mutex.
      const auto* os = As<platform::OSError>(l.error());
      if (os && (os->code == EACCES || os->code == EPERM || os->code == EROFS)) continue;
      return Fail(l.error());
    }
    w.files_.push_back(std::move(*l));
  }
  return w;
}

Result<> writeMemoryAtomic(const std::string& p, std::string_view data) {
  std::error_code ec;
  fs::create_directories(fs::path(p).parent_path(), ec);
  if (ec) return Fail(Error::New("create " + fs::path(p).parent_path().string() + ": " + ec.message()));
  return fileutil::AtomicWriteFile(p, data, 0644);
}

// RestoreArchived and saves with RequireCreate rely on this failing when the file exists, where
// writeMemoryAtomic would replace it.
Result<> writeMemoryCreate(const std::string& p, std::string_view data) {
  std::error_code ec;
  fs::create_directories(fs::path(p).parent_path(), ec);
  if (ec) return Fail(Error::New("create " + fs::path(p).parent_path().string() + ": " + ec.message()));
  return fileutil::AtomicCreateFile(p, data, 0644);
}

// Copies the file's bytes as they are, not a fresh rendering, into the id's folder under
// .revisions. It has to run before the file is replaced.
Result<> snapshotInDir(const std::string& folder, const std::string& file, const Memory& cur) {
  // A fact without an id or revision has no snapshot name; that is success, not an error.
  if (cur.ID.empty() || cur.Revision < 1) return {};
  QM_ASSIGN_OR_RETURN(std::string bytes, fileutil::osfile::ReadFile(file));
  // The id comes from the file: the confined folder keeps "../" and links out.
  QM_ASSIGN_OR_RETURN(auto root, platform::ConfinedRoot::OpenStrict(folder));
  const std::string rel = ".revisions/" + cur.ID;
  QM_TRY(root->MkdirAll(rel, 0755));
  // Revision 12 becomes 000000012.md, so names sort like numbers up to nine digits.
  QM_ASSIGN_OR_RETURN(std::string target, safeJoin(folder, rel + text::Sprintf("/%09d.md", cur.Revision)));
  return fileutil::AtomicWriteFile(target, bytes, 0644);
}

// ---- Public lookups ----

Store StoreFor(std::string_view state_root, std::string_view workspace_root) {
  return StoreFor(state_root, workspace_root, platform::HostPathStyle());
}

Store StoreFor(std::string_view state_root, std::string_view workspace_root, path::PathStyle style) {
  Store s;
  // A store without folders: lookups find nothing and a save fails as unavailable.
  if (text::TrimSpace(state_root).empty()) return s;
  std::string abs;
  // Cleaned by the rules of the requested style, which may not be the host's.
  if (style == path::PathStyle::Windows) {
    abs = path::Clean(workspace_root, style);
  } else {
    abs = cleanAbs(workspace_root);
  }
  const fs::path state(state_root);
  s.Dir = (state / "projects" / workspaceSlug(abs, style) / "memory").string();
  s.GlobalDir = (state / "memory" / "global").string();
  return s;
}

// "global/deploy.md" gives the name "deploy" scoped to global. "global/a/b" has a second
// separator, so it is no scoped reference and is slugged whole as a plain name.
Reference ParseReference(std::string_view ref) {
  Reference r;
  r.Raw = text::Trimmed(ref);
  auto stripMd = [](std::string_view s) { return s.size() > 2 && s.ends_with(".md") ? s.substr(0, s.size() - 3) : s; };
  r.Name = Slug(stripMd(r.Raw));
  for (std::string_view prefix : {"project/", "global/"}) {
    if (!std::string_view(r.Raw).starts_with(prefix)) continue;
    std::string_view rest = std::string_view(r.Raw).substr(prefix.size());
    if (!rest.empty() && rest.find_first_of("/\\") == std::string_view::npos) {
      r.Name = Slug(stripMd(rest));
      r.Scope = std::string(prefix.substr(0, prefix.size() - 1));
      r.Scoped = true;
    }
    break;
  }
  return r;
}

std::optional<Found> FindActive(const Store& store, std::string_view ref_text) {
  const Reference ref = ParseReference(ref_text);
  if (ref.Raw.empty()) return std::nullopt;
  if (ref.Scoped) return findInDir(store, dirForScope(store, ref.Scope), ref);
  // A project fact hides a global one of the same name. A scoped reference has already returned
  // and does not fall back to the other folder.
  if (auto f = findInDir(store, store.Dir, ref)) return f;
  if (store.GlobalDir != store.Dir) return findInDir(store, store.GlobalDir, ref);
  return std::nullopt;
}

std::string ScopeForPath(const Store& store, const std::string& p) {
  return folderScope(store, fs::path(p).parent_path().string());
}

std::vector<Memory> ListAll(const Store& store) {
  std::vector<Memory> out;
  for (const std::string& dir : readingOrder(store)) {
    for (Memory& m : listFolder(store, dir)) out.push_back(std::move(m));
  }
  std::stable_sort(out.begin(), out.end(), [](const Memory& a, const Memory& b) {
    return std::tie(a.Name, a.Scope, a.ID) < std::tie(b.Name, b.Scope, b.ID);
  });
  return out;
}

std::vector<Memory> pinnedGuidanceOf(const std::vector<Memory>& all) {
  std::vector<Memory> out;
  for (const Memory& m : all) {
    if (ResolveActivation(m) == "pinned" && !text::TrimSpace(m.Body).empty()) out.push_back(m);
  }
  // The name breaks ties, so facts updated at the same moment keep a steady order.
  std::stable_sort(out.begin(), out.end(), [](const Memory& a, const Memory& b) {
    return a.UpdatedAt != b.UpdatedAt ? a.UpdatedAt > b.UpdatedAt : a.Name < b.Name;
  });
  return out;
}

std::vector<Memory> pinnedGuidance(const Store& store) { return pinnedGuidanceOf(ListAll(store)); }

namespace {

// Keeps word characters only, in lower case, so "Deploy Steps" and "deploysteps" are one title. A
// title without any gives an empty string, and so no key.
std::string normalizedRecallTitle(std::string_view title) {
  std::string out;
  while (!title.empty()) {
    auto [r, n] = text::DecodeRune(title);
    title.remove_prefix(n);
    if (WordRune(r)) text::AppendRune(out, text::ToLowerRune(r));
  }
  return out;
}

}  // namespace

// The order matters: FindOverrides reports the first key two facts share, so a shared id is named
// before a shared name, title or subject.
std::vector<std::string> recallIdentityKeys(const Memory& m) {
  std::vector<std::string> keys{"id:" + text::Trimmed(m.ID), "name:" + Slug(m.Name)};
  if (std::string t = normalizedRecallTitle(m.Title); !t.empty()) keys.push_back("title:" + t);
  if (std::string k = NormalizeSubjectKey(m.SubjectKey); !k.empty()) keys.push_back("subject:" + k);
  return keys;
}

// Maps the keys of the project facts to pointers into facts, then looks up the global ones. Where
// project facts share a key, the last one listed holds it.
std::vector<Override> FindOverrides(const std::vector<Memory>& facts) {
  std::map<std::string, const Memory*> project;
  for (const Memory& m : facts) {
    if (NormalizeFactScope(m.Scope) != "project") continue;
    for (const std::string& k : recallIdentityKeys(m)) project[k] = &m;
  }
  std::vector<Override> out;
  std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
  for (const Memory& g : facts) {
    if (NormalizeFactScope(g.Scope) != "global") continue;
    for (const std::string& k : recallIdentityKeys(g)) {
      auto it = project.find(k);
      if (it == project.end()) continue;
      const Memory& p = *it->second;
      if (seen.insert({p.ID, g.ID, p.Name, g.Name}).second) out.push_back(Override{p, g, k});
      // The first shared key settles a global fact, so it yields at most one override.
      break;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Override& a, const Override& b) {
    return std::tie(a.Project.Name, a.Global.ID) < std::tie(b.Project.Name, b.Global.ID);
  });
  return out;
}

std::vector<Memory> pinnedGuidanceForProjectOf(const Store& store, const std::vector<Memory>& all) {
  std::vector<Memory> pinned = pinnedGuidanceOf(all);
  if (pinned.empty() || store.Dir.empty()) return pinned;
  std::set<std::string> keys;
  // Keys come from project facts of any activation, so an unpinned one also displaces its pinned
  // global twin.
  for (const Memory& m : all) {
    if (NormalizeFactScope(m.Scope) != "project") continue;
    // An empty id or name leaves a bare "id:" or "name:", which would equate unrelated facts.
    for (std::string& k : recallIdentityKeys(m))
      if (!k.ends_with(":")) keys.insert(std::move(k));
  }
  if (keys.empty()) return pinned;
  std::erase_if(pinned, [&](const Memory& m) {
    if (NormalizeFactScope(m.Scope) != "global") return false;
    for (const std::string& k : recallIdentityKeys(m))
      if (keys.contains(k)) return true;
    return false;
  });
  return pinned;
}

std::vector<Memory> pinnedGuidanceForProject(const Store& store) {
  return pinnedGuidanceForProjectOf(store, ListAll(store));
}

// Compares within one scope's folder, so a project and a global fact may share a subject. m needs
// its final id and scope, because its own stored copy is told apart by id.
Result<> validateSubjectKey(const Store& s, const Memory& m) {
  const std::string key = NormalizeSubjectKey(m.SubjectKey);
  if (key.empty()) return {};
  const std::string dir = dirForScope(s, m.Scope);
  if (dir.empty()) return {};
  for (const Memory& holder : listFolder(s, dir)) {
    if (NormalizeSubjectKey(holder.SubjectKey) != key) continue;
    if (holder.ID == m.ID) return {};
    const std::string current =
        OneLine(text::TrimSpace(holder.Description).empty() ? holder.Body : holder.Description);
    return Fail(Error::New(text::Sprintf(
        "subject %q is already tracked by memory id=%s revision=%d name=%s (current: %s); if this is the new value "
        "of the same fact, update that id instead of creating a second one",
        key, holder.ID, holder.Revision, holder.Name, current)));
  }
  return {};
}

}  // namespace qm::memory
