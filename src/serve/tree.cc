/*
 * Answers the tree routes from the hub's local panes, the remembered workspace list and the
 * session folders on disk. A GET maps open panes by canonical session path, collects the roots,
 * lists each root's sessions in its own future and joins the results in root order. A session is
 * titled by its custom title, else by a cached title that still fits, else by its cut preview. The
 * POST handlers parse and check the body before they change anything, and the two that touch a
 * transcript also require its folder to be the session folder of a current root.
 */
#include "serve/tree.h"

#include <filesystem>
#include <future>
#include <set>

#include "base/ascii.h"
#include "config/storage.h"
#include "fileutil/encoding/encoding.h"
#include "hash/hash.h"
#include "json/decode.h"
#include "log/log.h"
#include "path/path.h"
#include "platform/host.h"
#include "serve/collector.h"
#include "serve/hub.h"
#include "serve/reply.h"
#include "serve/session_routes.h"
#include "serve/workspaces.h"
#include "store/layout.h"
#include "store/lease.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/session.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "worktree/worktree.h"

namespace qm::serve {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTitleFile = ".session-titles.json";
// Bounds the walk up the parent ids, so a ring of copies naming each other as parent still ends.
constexpr int kLineageSteps = 16;
// Both limits count runes, not bytes. A cut title is 47 runes plus three dots, so it is again 50
// long.
constexpr size_t kPreviewWhole = 50;
constexpr size_t kPreviewCut = 47;

std::string treeTrimmed(std::string_view s) { return std::string(ascii::TrimSpace(s)); }

// Go's filepath.Abs: joined with the current folder and cleaned.
std::optional<std::string> absoluteOf(std::string_view p) {
  // fs::absolute may leave "." and ".." in the path; Clean takes them out, so that two results can
  // be compared as text. Links are not resolved here.
  std::error_code ec;
  auto abs = fs::absolute(fs::path(std::string(p)), ec);
  if (ec) return std::nullopt;
  return path::Clean(abs.string(), platform::HostPathStyle());
}

// The pasted-text label a composer puts before pasted text:
// "[Pasted text #2 · 40 lines]", then blanks and at most one line break.
size_t pastedLabelLength(std::string_view s) {
  size_t i = 0;
  // Moves i only on a match, so alternatives can be tried one after another from the same place.
  auto take = [&](std::string_view lit) {
    if (s.substr(i).starts_with(lit)) {
      i += lit.size();
      return true;
    }
    return false;
  };
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  // Returns 0 as soon as a part is missing, which leaves text that merely begins like a label
  // whole. "[Pasted text #2 · 40 lines] \t\nFix" matches through the bracket, then drops the
  // space, the tab and the line break, and the length points at "Fix".
  if (!take("[")) return 0;
  if (!take("Pasted text") && !take("已粘贴文本") && !take("已貼上文字")) return 0;
  if (!take(" #") || !digits() || !take(" · ") || !digits() || !take(" ")) return 0;
  if (!take("lines") && !take("行")) return 0;
  if (!take("]")) return 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  // Tries "\r\n" first so that a Windows line break goes as one; a second line break stays in the
  // text.
  if (!take("\r\n")) take("\n");
  return i;
}

// Gives 0 for a file that is missing or cannot be asked, which loadLocked takes as nothing to
// read. The value is in the file clock's own ticks, so compare it for equality only.
int64_t fileStamp(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return 0;
  return static_cast<int64_t>(t.time_since_epoch().count());
}

nlohmann::ordered_json copyJSON(const treeSession& c) {
  nlohmann::ordered_json j;
  j["path"] = c.path;
  j["name"] = c.name;
  if (c.turns != 0) j["turns"] = c.turns;
  return j;
}

// The body of a tree POST as an object; unknown keys are ignored.
std::optional<nlohmann::json> treeBody(const Request& r) {
  // Valid JSON that is not an object, such as a list, gives none just like a body that does not
  // parse.
  auto v = decodeLenient(r.Body);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// A missing key and a value that is not a string both read as empty, so callers have one case to
// check.
std::string treeField(const nlohmann::json& body, std::string_view key) {
  const auto* v = json::FindKeyFold(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

void badTreeBody(ResponseWriter& w) { refuse(w, 400, "request.bad_body", "the request body could not be read"); }

void badSessionPath(ResponseWriter& w) { refuse(w, 400, "session.bad_path", "the session path could not be resolved"); }

void outsideWorkspaces(ResponseWriter& w) {
  refuse(w, 403, "session.outside_workspace", "path outside a known workspace");
}

std::string rootName(std::string_view root) { return path::Base(root, platform::HostPathStyle()); }

// The absolute transcript path a body names, or none when it names no transcript.
std::optional<std::string> transcriptTarget(const nlohmann::json& body) {
  std::string given = treeTrimmed(treeField(body, "path"));
  if (given.empty()) return std::nullopt;
  auto target = absoluteOf(given);
  // The name is tested after cleaning: "/s/a.jsonl/.." becomes "/s" and is judged by that last
  // part, not by the text as sent.
  if (!target || !store::IsSessionTranscriptName(path::Base(*target, platform::HostPathStyle()))) return std::nullopt;
  return target;
}

}  // namespace

// The result is also what workspaceSessions hands to the title cache for hashing. A change in how
// the label or the blanks are stripped therefore makes stored source hashes stop matching.
std::string treeTitleSource(std::string_view text_in) {
  std::string_view s = text_in;
  s.remove_prefix(pastedLabelLength(s));
  return std::string(text::TrimSpace(s));
}

std::string treePreviewTitle(std::string_view text_in) {
  std::string s = treeTitleSource(text_in);
  if (text::RuneCount(s) <= kPreviewWhole) return s;
  // Steps by whole runes, so the cut never falls inside a multi-byte character. A source of 51
  // runes keeps its first 47.
  size_t at = 0;
  for (size_t n = 0; n < kPreviewCut && at < s.size(); ++n) at += text::DecodeRune(std::string_view(s).substr(at)).size;
  return s.substr(0, at) + "...";
}

// Call with mu_ held. An unchanged stamp means the entries in memory still stand and the file is
// not opened.
void treeTitleCache::loadLocked() {
  fs::path file = fs::path(dir_) / kTitleFile;
  int64_t stamp = fileStamp(file);
  if (loaded_ && stamp == stamp_) return;
  // The stamp is taken before the read, so a write that lands in between shows as a new stamp on
  // the next call. It is kept even when the read or the parse below fails, so a bad file is not
  // tried again until its time changes.
  loaded_ = true;
  stamp_ = stamp;
  if (stamp == 0) return;
  auto text = fileutil::encoding::ReadFileUTF8(file);
  if (!text) return;
  auto v = json::Decode(*text);
  if (!v || !v->is_object()) return;
  // Cleared only once the new text has parsed as an object; until then the earlier entries stay in
  // use.
  entries_.clear();
  for (const auto& [name, e] : v->items()) {
    if (!e.is_object()) continue;
    // A field that is missing or of the wrong type keeps its default. An entry without a usable
    // source_hash is thereby judged by mod.
    entry en;
    if (auto it = e.find("title"); it != e.end() && it->is_string()) en.title = it->get<std::string>();
    if (auto it = e.find("mod"); it != e.end() && it->is_number_integer()) en.mod = it->get<int64_t>();
    if (auto it = e.find("source_hash"); it != e.end() && it->is_string()) en.sourceHash = it->get<std::string>();
    entries_[name] = std::move(en);
  }
}

std::string treeTitleCache::get(const std::string& name, std::string_view source, const std::function<int64_t()>& mod) {
  std::lock_guard lock(mu_);
  loadLocked();
  auto it = entries_.find(name);
  if (it == entries_.end()) return {};
  const entry& e = it->second;
  // A source hash decides alone: mod is not looked at, so touching the transcript does not drop
  // the title.
  if (!e.sourceHash.empty()) return hash::Sha256Hex(source) == e.sourceHash ? e.title : std::string();
  // The callback runs only for an entry without a hash, which spares the other sessions the look
  // at their content time. An empty callback counts as no match.
  return mod && mod() == e.mod ? e.title : std::string();
}

// Path and name are always present; the other keys are left out when empty or zero.
nlohmann::ordered_json treeSessionJSON(const treeSession& s) {
  nlohmann::ordered_json j;
  j["path"] = s.path;
  j["name"] = s.name;
  if (!s.title.empty()) j["title"] = s.title;
  if (s.turns != 0) j["turns"] = s.turns;
  if (!s.runtimeId.empty()) j["runtimeId"] = s.runtimeId;
  if (!s.copies.empty()) {
    auto copies = nlohmann::ordered_json::array();
    for (const auto& c : s.copies) copies.push_back(copyJSON(c));
    j["copies"] = std::move(copies);
  }
  return j;
}

std::string recoveryLineageRoot(const std::map<std::string, const store::SessionInfo*, std::less<>>& branches,
                                const store::SessionInfo& entry) {
  // A recorded root id wins at once and need not be among the branches.
  if (std::string root = treeTrimmed(entry.RecoveryRootID); !root.empty()) return root;
  std::string cur = store::BranchID(entry.Path);
  for (int step = 0; step < kLineageSteps; ++step) {
    auto it = branches.find(cur);
    // Stops at an id that is not listed or is no recovery copy. An unlisted parent is still
    // returned, so copies whose original is gone share one lineage.
    if (it == branches.end() || !it->second->Recovered) break;
    std::string parent = treeTrimmed(it->second->ParentID);
    // A copy that names no parent, or itself, is its own root.
    if (parent.empty() || parent == cur) break;
    cur = parent;
  }
  return cur;
}

// ---- the hub's side ----

std::vector<rootRef> Hub::roots() const {
  std::vector<std::string> listed;
  for (const auto& d : Workspaces()) {
    if (std::string t = treeTrimmed(d); !t.empty()) listed.push_back(std::move(t));
  }
  // Built before the panes are walked, so that a pane's folder can be marked as remembered too.
  std::set<std::string, std::less<>> remembered(listed.begin(), listed.end());
  std::set<std::string, std::less<>> taken;
  std::vector<rootRef> out;
  for (const auto& rt : localRuntimes()) {
    std::string dir = treeTrimmed(rt->Server->ctl()->WorkspaceRoot());
    // insert reports whether the folder is new, so two panes in one folder give one root.
    if (dir.empty() || !taken.insert(dir).second) continue;
    out.push_back({dir, remembered.contains(dir)});
  }
  for (const auto& dir : listed) {
    if (taken.insert(dir).second) out.push_back({dir, true});
  }
  return out;
}

// Keys are canonical paths: look up with store::CanonicalSessionPath, or another spelling of the
// same file is not found.
std::map<std::string, std::string> Hub::openSessions() const {
  std::map<std::string, std::string> out;
  for (const auto& rt : localRuntimes()) {
    std::string canon = store::CanonicalSessionPath(rt->Server->ctl()->SessionPath());
    if (!canon.empty()) out[canon] = rt->ID;
  }
  return out;
}

int Hub::rootPanes(std::string_view dir) const {
  int n = 0;
  for (const auto& rt : localRuntimes()) {
    if (rt->Server->ctl()->WorkspaceRoot() == dir) ++n;
  }
  return n;
}

// Expects dir as transcriptTarget leaves it, absolute and cleaned, since the comparison is on
// text. A folder below a session folder does not count.
bool Hub::ownsSessionDir(std::string_view dir) const {
  for (const auto& ref : roots()) {
    auto abs = absoluteOf(SessionDirFor(ref.dir));
    if (abs && *abs == dir) return true;
  }
  return false;
}

// The hub's lock covers only the map. Reading the cache file happens later under the cache's own
// lock, so one slow folder does not hold up the hub.
std::shared_ptr<treeTitleCache> Hub::titleCacheFor(const std::string& dir) {
  std::unique_lock lock(mu_);
  auto& cache = titles_[dir];
  if (!cache) cache = std::make_shared<treeTitleCache>(dir);
  return cache;
}

std::vector<treeSession> Hub::workspaceSessions(const std::string& root,
                                                const std::map<std::string, std::string>& open) {
  std::string dir = SessionDirFor(root);
  auto listing = store::ListSessions(dir);
  if (!listing) return {};
  auto cache = titleCacheFor(dir);
  std::map<std::string, const store::SessionInfo*, std::less<>> branches;
  // The map points into listing, which must stay alive and unchanged until the loop below is done.
  for (const auto& info : *listing) branches[store::BranchID(info.Path)] = &info;
  // Holds positions in out rather than pointers, because out may move its elements as it grows.
  std::map<std::string, size_t> lineages;
  std::vector<treeSession> out;
  auto style = platform::HostPathStyle();
  for (const auto& info : *listing) {
    // The limit counts top-level entries. Once it is reached the walk ends, so copies further down
    // the listing are not folded in either.
    if (out.size() >= kMostTreeSessions) break;
    std::string base = path::Base(info.Path, style);
    if (store::IsSubagentTranscriptName(base)) continue;
    std::string runtimeId;
    // Canonical paths cost a walk of the folders: only worth it with panes open.
    if (!open.empty()) {
      if (auto it = open.find(store::CanonicalSessionPath(info.Path)); it != open.end()) runtimeId = it->second;
    }
    // A session open in a pane is neither hidden nor folded, so its runtime id stays visible on an
    // entry of its own.
    bool grouped = runtimeId.empty() && info.Recovered;
    if (grouped && hiddenRecoveryCopy("", info)) continue;
    std::string name = base.ends_with(".jsonl") ? base.substr(0, base.size() - 6) : base;
    std::string lineage;
    if (grouped) {
      lineage = recoveryLineageRoot(branches, info);
      // The first copy of a lineage in listing order becomes the entry and later ones go under it.
      // The original is no recovery copy, so it keeps its own entry.
      if (auto it = lineages.find(lineage); it != lineages.end()) {
        out[it->second].copies.push_back({info.Path, name, "", info.Turns, "", {}});
        continue;
      }
    }
    treeSession s{info.Path, name, treeTrimmed(info.CustomTitle), info.Turns, runtimeId, {}};
    if (s.title.empty()) {
      // Cache entries are keyed by file name with the extension, hence base and not name.
      s.title = cache->get(base, treeTitleSource(info.Preview),
                           [&] { return store::SessionContentModTime(info.Path).time_since_epoch().count(); });
    }
    if (s.title.empty()) s.title = treePreviewTitle(info.Preview);
    // Taken before the push, when the size is the position the new entry is about to get.
    if (grouped) lineages[lineage] = out.size();
    out.push_back(std::move(s));
  }
  return out;
}

nlohmann::ordered_json Hub::treeJSON() {
  auto open = openSessions();
  std::string storage = config::storageRootDir("worktrees");
  auto refs = roots();
  // Each folder's listing reads the metadata of all its sessions: the folders are read at once.
  std::vector<std::future<std::vector<treeSession>>> listed;
  for (const auto& ref : refs) {
    // Tasks borrow open but own their dir. open is declared before the futures and so outlives
    // them, and a task the library defers runs inside get().
    listed.push_back(std::async(std::launch::async | std::launch::deferred,
                                [this, dir = ref.dir, &open] { return workspaceSessions(dir, open); }));
  }
  auto out = nlohmann::ordered_json::array();
  for (size_t i = 0; i < refs.size(); ++i) {
    const rootRef& ref = refs[i];
    nlohmann::ordered_json ws;
    ws["root"] = ref.dir;
    ws["name"] = rootName(ref.dir);
    if (worktree::IsManagedPath(ref.dir, storage)) ws["isolated"] = true;
    std::error_code ec;
    if (!fs::is_directory(ref.dir, ec) || ec) ws["missing"] = true;
    if (rootPanes(ref.dir) > 0) ws["open"] = true;
    if (ref.remembered) ws["remembered"] = true;
    auto sessions = nlohmann::ordered_json::array();
    // Results are taken in the order of refs, whichever folder finishes first.
    for (const auto& s : listed[i].get()) sessions.push_back(treeSessionJSON(s));
    ws["sessions"] = std::move(sessions);
    out.push_back(std::move(ws));
  }
  return out;
}

void Hub::registerTreeRoutes(Router& rt) {
  auto on = [&](std::string_view pattern, void (Hub::*fn)(ResponseWriter&, const Request&)) {
    // The handler keeps a pointer to this hub, so the hub must outlive the router's table.
    rt.Handle(pattern, [this, fn](ResponseWriter& w, const Request& r) { (this->*fn)(w, r); });
  };
  on("GET /tree", &Hub::tree);
  on("POST /tree/workspaces", &Hub::addWorkspace);
  on("POST /tree/workspaces/remove", &Hub::removeWorkspace);
  on("POST /tree/sessions/remove", &Hub::removeSession);
  on("POST /tree/sessions/rename", &Hub::renameSession);
}

void Hub::tree(ResponseWriter& w, const Request&) { writeJSON(w, treeJSON()); }

void Hub::addWorkspace(ResponseWriter& w, const Request& r) {
  auto body = treeBody(r);
  if (!body) return badTreeBody(w);
  auto dir = resolveWorkspaceDir(treeTrimmed(treeField(*body, "path")));
  if (!dir) return writeErr(w, 400, dir.error());
  rememberWorkspace(*dir);
  nlohmann::ordered_json out;
  out["root"] = *dir;
  out["name"] = rootName(*dir);
  // The reply lists no sessions even when some are stored for the folder; GET /tree has them.
  out["sessions"] = nlohmann::ordered_json::array();
  writeJSON(w, out);
}

void Hub::removeWorkspace(ResponseWriter& w, const Request& r) {
  auto body = treeBody(r);
  if (!body) return badTreeBody(w);
  std::string dir = treeTrimmed(treeField(*body, "path"));
  if (dir.empty()) return refuseMissing(w, "path");
  // While a pane runs there, roots() would list the folder even after it was forgotten.
  if (int n = rootPanes(dir); n > 0) {
    return refuse(w, 409, "workspace.has_open_panes", "close this workspace's panes first", {{"n", n}});
  }
  // There is no check that the folder was listed, so forgetting an unknown one also answers 204.
  forgetWorkspace(dir);
  w.WriteHeader(204);
}

void Hub::removeSession(ResponseWriter& w, const Request& r) {
  auto body = treeBody(r);
  if (!body) return badTreeBody(w);
  auto target = transcriptTarget(*body);
  if (!target) return badSessionPath(w);
  // An open session is refused before the folder check and before the guard is asked for.
  if (openSessions().contains(store::CanonicalSessionPath(*target))) {
    return refuse(w, 409, "session.has_open_pane", "close this session's pane first");
  }
  std::string folder = path::Dir(*target, platform::HostPathStyle());
  if (!ownsSessionDir(folder)) return outsideWorkspaces(w);
  // The guard is held while the files go, which keeps another writer from taking the session
  // halfway. A lease error means someone is writing now and gives 409; other errors give 500.
  auto guard = store::TryAcquireSessionRemovalGuard(*target);
  if (!guard) {
    if (As<store::SessionLeaseError>(guard.error())) {
      return refuse(w, 409, "session.in_use", "this conversation is still being written to");
    }
    return writeErr(w, 500, guard.error());
  }
  if (Error err = removeSessionFiles(folder, *target)) {
    // Hands the session back after a failed removal, so it does not stay locked.
    guard->Release();
    return writeErr(w, 500, err);
  }
  // The session's files are gone by now, so lock files left behind are only logged and the answer
  // is still 204.
  if (auto r2 = guard->RemoveSidecarsAndRelease(); !r2) {
    log::Warn("serve: session removed, lock files survived", {{"path", *target}, {"err", r2.error()}});
  }
  w.WriteHeader(204);
}

void Hub::renameSession(ResponseWriter& w, const Request& r) {
  auto body = treeBody(r);
  if (!body) return badTreeBody(w);
  auto target = transcriptTarget(*body);
  if (!target) return badSessionPath(w);
  if (!ownsSessionDir(path::Dir(*target, platform::HostPathStyle()))) return outsideWorkspaces(w);
  // A blank title is passed on and clears the custom one, after which the tree falls back to the
  // cache or the preview.
  if (auto done = store::RenameSession(*target, treeTrimmed(treeField(*body, "title"))); !done) {
    return writeErr(w, 500, done.error());
  }
  w.WriteHeader(204);
}

}  // namespace qm::serve
