/*
 * Builds the hub's workspace tree as JSON and serves the routes that read and change it. A read
 * takes one snapshot of the open sessions and one of the workspace roots, lists the stored
 * sessions of each root in a task of its own, then joins the results in root order. Within a root,
 * recovery copies that no pane has open are grouped by the lineage they descend from. Removing or
 * renaming a session first turns the path in the body into an absolute transcript path, then
 * checks that its folder is the session folder of a current root, and only then reaches the store.
 */
#include "serve/hub/tree.h"

#include <filesystem>
#include <future>
#include <set>

#include "base/ascii.h"
#include "config/storage.h"
#include "json/decode.h"
#include "log/log.h"
#include "path/path.h"
#include "platform/host.h"
#include "serve/http/reply.h"
#include "serve/hub/hub.h"
#include "serve/routes/collector.h"
#include "serve/routes/session_routes.h"
#include "serve/routes/titles.h"
#include "serve/routes/workspaces.h"
#include "store/layout.h"
#include "store/lease.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/session.h"
#include "textutil/textutil.h"
#include "worktree/worktree.h"

namespace qm::serve {

namespace {

namespace fs = std::filesystem;

// Bounds the walk over parent ids, which come from stored metadata and may form a loop: with a
// naming b and b naming a, the self-parent check never fires and only this limit ends it.
constexpr int kLineageSteps = 16;

std::string treeTrimmed(std::string_view s) { return std::string(ascii::TrimSpace(s)); }

// Go's filepath.Abs: joined with the current folder and cleaned.
std::optional<std::string> absoluteOf(std::string_view p) {
  std::error_code ec;
  auto abs = fs::absolute(fs::path(std::string(p)), ec);
  if (ec) return std::nullopt;
  // Cleaning makes paths comparable as text: /s/x/../a.jsonl becomes /s/a.jsonl. ownsSessionDir
  // relies on both sides having come through here.
  return path::Clean(abs.string(), platform::HostPathStyle());
}

// A copy is written without title or runtimeId, because workspaceSessions leaves both empty when
// it folds a copy.
nlohmann::ordered_json copyJSON(const treeSession& c) {
  nlohmann::ordered_json j;
  j["path"] = c.path;
  j["name"] = c.name;
  if (c.turns != 0) j["turns"] = c.turns;
  return j;
}

// The body of a tree POST as an object; unknown keys are ignored.
std::optional<nlohmann::json> treeBody(const Request& r) {
  auto v = decodeLenient(r.Body);
  // An array, string or number can be valid JSON yet has no fields to look up, so it is refused
  // like an unreadable body.
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// A missing key and a value that is not a string both read as empty: {"path": 5} gives the same
// result as {}. Callers decide what empty means.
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
  // Checked before the path is made absolute, so that no path given can never be resolved against
  // the current folder.
  if (given.empty()) return std::nullopt;
  auto target = absoluteOf(given);
  // The name is tested on the cleaned path, so a body naming a.jsonl/.. is judged by the folder it
  // ends at.
  if (!target || !store::IsSessionTranscriptName(path::Base(*target, platform::HostPathStyle()))) return std::nullopt;
  return target;
}

}  // namespace

// Only path and name are always present. A reader has to take a missing turns as zero and a
// missing runtimeId as not open in a pane.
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

// A recorded root id wins outright. Otherwise the walk follows parents for as long as the current
// branch is itself a recovery copy: c2 from c1 from main, with main not recovered, gives main. A
// parent absent from the map is still returned as the root, so copies of a conversation that is
// gone share one id.
std::string recoveryLineageRoot(const std::map<std::string, const store::SessionInfo*, std::less<>>& branches,
                                const store::SessionInfo& entry) {
  if (std::string root = treeTrimmed(entry.RecoveryRootID); !root.empty()) return root;
  std::string cur = store::BranchID(entry.Path);
  for (int step = 0; step < kLineageSteps; ++step) {
    auto it = branches.find(cur);
    if (it == branches.end() || !it->second->Recovered) break;
    std::string parent = treeTrimmed(it->second->ParentID);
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
  std::set<std::string, std::less<>> remembered(listed.begin(), listed.end());
  // Holds the folders already put out, so each appears once however many panes run there. With A
  // and B remembered and panes in B and C, the result is B (remembered), C (not remembered), then
  // A.
  std::set<std::string, std::less<>> taken;
  std::vector<rootRef> out;
  for (const auto& rt : localRuntimes()) {
    std::string dir = treeTrimmed(rt->Server->ctl()->Queries().WorkspaceRoot());
    if (dir.empty() || !taken.insert(dir).second) continue;
    out.push_back({dir, remembered.contains(dir)});
  }
  for (const auto& dir : listed) {
    if (taken.insert(dir).second) out.push_back({dir, true});
  }
  return out;
}

// Keyed by canonical path, so a lookup has to pass its path through CanonicalSessionPath too.
// Panes whose canonical path is empty are left out.
std::map<std::string, std::string> Hub::openSessions() const {
  std::map<std::string, std::string> out;
  for (const auto& rt : localRuntimes()) {
    std::string canon = store::CanonicalSessionPath(rt->Server->ctl()->SessionPath());
    if (!canon.empty()) out[canon] = rt->ID;
  }
  return out;
}

// Counts panes, not folders: two panes in the same root give 2, the number removeWorkspace puts in
// its refusal.
int Hub::rootPanes(std::string_view dir) const {
  int n = 0;
  for (const auto& rt : localRuntimes()) {
    if (rt->Server->ctl()->Queries().WorkspaceRoot() == dir) ++n;
  }
  return n;
}

// The match is exact, so a folder below a session folder does not count. The caller passes an
// absolute, cleaned folder.
bool Hub::ownsSessionDir(std::string_view dir) const {
  for (const auto& ref : roots()) {
    auto abs = absoluteOf(SessionDirFor(ref.dir));
    if (abs && *abs == dir) return true;
  }
  return false;
}

std::shared_ptr<titleCache> Hub::titleCacheFor(const std::string& dir) {
  // The listing tasks of treeJSON come here at the same time, so finding and filling the slot
  // happen under one lock. The returned pointer shares ownership and stays usable after the lock
  // is dropped.
  std::unique_lock lock(mu_);
  auto& cache = titles_[dir];
  if (!cache) cache = std::make_shared<titleCache>(dir);
  return cache;
}

std::vector<treeSession> Hub::workspaceSessions(const std::string& root,
                                                const std::map<std::string, std::string>& open) {
  std::string dir = SessionDirFor(root);
  auto listing = store::ListSessions(dir);
  // A folder that cannot be listed yields no sessions rather than an error, so its workspace still
  // shows in the tree.
  if (!listing) return {};
  auto cache = titleCacheFor(dir);
  std::map<std::string, const store::SessionInfo*, std::less<>> branches;
  // Filled from the whole listing before the main loop, since a copy may come ahead of its parent.
  // The pointers refer into listing, which must stay unchanged while they are used.
  for (const auto& info : *listing) branches[store::BranchID(info.Path)] = &info;
  // Maps a lineage to an index in out, not to a pointer, because push_back may move the entries.
  std::map<std::string, size_t> lineages;
  std::vector<treeSession> out;
  auto style = platform::HostPathStyle();
  for (const auto& info : *listing) {
    // Folded copies do not count towards the limit, but once 50 entries stand the loop ends, and
    // later copies of a listed lineage are dropped too.
    if (out.size() >= kMostTreeSessions) break;
    std::string base = path::Base(info.Path, style);
    if (store::IsSubagentTranscriptName(base)) continue;
    std::string runtimeId;
    // Canonical paths cost a walk of the folders: only worth it with panes open.
    if (!open.empty()) {
      if (auto it = open.find(store::CanonicalSessionPath(info.Path)); it != open.end()) runtimeId = it->second;
    }
    // A recovery copy open in a pane is neither hidden nor folded, so it keeps an entry of its own
    // that carries the runtimeId.
    bool grouped = runtimeId.empty() && info.Recovered;
    if (grouped && hiddenRecoveryCopy("", info)) continue;
    std::string name = base.ends_with(".jsonl") ? base.substr(0, base.size() - 6) : base;
    std::string lineage;
    if (grouped) {
      lineage = recoveryLineageRoot(branches, info);
      // The first copy met becomes the entry and later ones go under it. The original is not
      // recorded here: main, c1, c2 in that order, both copies of main and neither hidden, give
      // the entries main and c1, with c2 under c1.
      if (auto it = lineages.find(lineage); it != lineages.end()) {
        out[it->second].copies.push_back({info.Path, name, "", info.Turns, "", {}});
        continue;
      }
    }
    // The user's own title is kept whole but for what a display line cannot hold.
    treeSession s{info.Path, name, textutil::SanitizeDisplay(info.CustomTitle), info.Turns, runtimeId, {}};
    if (s.title.empty()) {
      // The modification time is passed as a callable, so the file is only consulted if the cache
      // asks for it.
      auto [title, valid] = cache->get(base, titleSource(info.Preview), [&] {
        return static_cast<int64_t>(store::SessionContentModTime(info.Path).time_since_epoch().count());
      });
      // The tree never schedules a title: a missing one is the pane's to make.
      s.title = valid ? displayTitle(title) : previewTitle(info.Preview);
    }
    // Taken before the push_back, when the size is still the index the new entry is about to get.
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
    // The library may start a thread or leave the work to run inside get() below. The tasks hold
    // open by reference, so it must be declared before the futures: these are destroyed first, and
    // a started task is waited for there.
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
    // The error_code form does not throw, so an unreadable folder is marked missing and the rest
    // of the tree is still built.
    if (!fs::is_directory(ref.dir, ec) || ec) ws["missing"] = true;
    if (rootPanes(ref.dir) > 0) ws["open"] = true;
    if (ref.remembered) ws["remembered"] = true;
    auto sessions = nlohmann::ordered_json::array();
    // Waiting in the order of refs keeps the output in that order, whichever listing finishes
    // first.
    for (const auto& s : listed[i].get()) sessions.push_back(treeSessionJSON(s));
    ws["sessions"] = std::move(sessions);
    out.push_back(std::move(ws));
  }
  return out;
}

void Hub::registerTreeRoutes(Router& rt) {
  auto on = [&](std::string_view pattern, void (Hub::*fn)(ResponseWriter&, const Request&)) {
    // The handler outlives this function, so it takes fn by value. It also keeps this, so the hub
    // must live as long as the router can call it.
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
  // Shaped like a tree entry, but stored sessions are not read here; a folder that already has
  // some shows them with the next GET /tree.
  out["sessions"] = nlohmann::ordered_json::array();
  writeJSON(w, out);
}

void Hub::removeWorkspace(ResponseWriter& w, const Request& r) {
  auto body = treeBody(r);
  if (!body) return badTreeBody(w);
  std::string dir = treeTrimmed(treeField(*body, "path"));
  if (dir.empty()) return refuseMissing(w, "path");
  // Forgetting the folder would not take it out of the tree while a pane runs there, since roots()
  // lists pane folders as well.
  if (int n = rootPanes(dir); n > 0) {
    return refuse(w, 409, "workspace.has_open_panes", "close this workspace's panes first", {{"n", n}});
  }
  forgetWorkspace(dir);
  w.WriteHeader(204);
}

void Hub::removeSession(ResponseWriter& w, const Request& r) {
  auto body = treeBody(r);
  if (!body) return badTreeBody(w);
  auto target = transcriptTarget(*body);
  if (!target) return badSessionPath(w);
  if (openSessions().contains(store::CanonicalSessionPath(*target))) {
    return refuse(w, 409, "session.has_open_pane", "close this session's pane first");
  }
  std::string folder = path::Dir(*target, platform::HostPathStyle());
  if (!ownsSessionDir(folder)) return outsideWorkspaces(w);
  // Taken before any file is deleted. A lease error means the session is in use and becomes a 409;
  // other failures are a 500.
  auto guard = store::TryAcquireSessionRemovalGuard(*target);
  if (!guard) {
    if (As<store::SessionLeaseError>(guard.error())) {
      return refuse(w, 409, "session.in_use", "this conversation is still being written to");
    }
    return writeErr(w, 500, guard.error());
  }
  if (Error err = removeSessionFiles(folder, *target)) {
    guard->Release();
    return writeErr(w, 500, err);
  }
  // The session files are already gone here, so surviving lock files are only logged and the
  // request still succeeds.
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
  // A missing or blank title reaches the store as an empty string; it is not refused here.
  if (auto done = store::RenameSession(*target, treeTrimmed(treeField(*body, "title"))); !done) {
    return writeErr(w, 500, done.error());
  }
  w.WriteHeader(204);
}

}  // namespace qm::serve
