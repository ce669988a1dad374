// The session reading routes (history, context, sessions, todos,
// checkpoints, branches, models) and the deletion of a stored session.
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "base/ascii.h"
#include "config/catalog/catalog_capability.h"
#include "config/load.h"
#include "config/model_selection.h"
#include "control/session_api.h"
#include "control/session/session_removal.h"
#include "control/state/executor.h"
#include "i18n/messages.h"
#include "json/decode.h"
#include "json/encode.h"
#include "log/log.h"
#include "serve/collector.h"
#include "serve/config_answer_cache.h"
#include "serve/reply.h"
#include "serve/server.h"
#include "serve/session_routes.h"
#include "serve/titles.h"
#include "store/cleanup.h"
#include "store/layout.h"
#include "store/lease.h"
#include "store/listing.h"
#include "store/meta.h"
#include "store/paths.h"
#include "text/rfc3339.h"
#include "text/strings.h"
#include "turntext/steer_text.h"
#include "turntext/transient_blocks.h"

namespace qm::serve {

namespace fs = std::filesystem;

// The reference wins when it is not blank after trimming; a reference of spaces alone counts as
// absent and gives the trimmed label instead. models() relies on this fallback: when current
// equals the label, it matches entries by the bare model name.
std::string currentModelRef(control::SessionAPI& c) {
  std::string ref(ascii::TrimSpace(c.Queries().ModelRef()));
  return ref.empty() ? std::string(ascii::TrimSpace(c.Queries().Label())) : ref;
}

// A null controller counts as idle. The checks short-circuit, so the job list is fetched only when
// the status shows no running turn, no pending prompt and no background jobs.
bool controllerHasActiveRuntimeWork(const control::SessionAPIPtr& c) {
  if (!c) return false;
  auto st = c->Turns().RuntimeStatus();
  // The job list too: a runtime whose status counts no jobs still has them.
  return st.Running || st.PendingPrompt || st.BackgroundJobs > 0 || !c->Queries().Jobs().empty();
}

namespace {

// Compared with a message's tool call id and name, and with a call's name, to find what a stopped
// turn left. It must equal the string stored in the transcripts, or such messages would be sent to
// the page as ordinary ones.
constexpr std::string_view kLocalOnlyMarker = "__quillmot_local_only__";
constexpr std::string_view kReadinessLead = "This turn ended with work still outstanding:";

// The line that stands for one of the program's own prompts: the live view's
// words for a readiness continuation or a fold, else the prompt's first line.
std::string programLine(std::string_view text) {
  // The words come from the active message catalogue, so they follow the chosen language.
  if (text.starts_with(kReadinessLead)) return std::string(i18n::Active().ReadinessContinuing);
  // A summary standing in for older turns: the live view's words for a fold.
  if (text.starts_with("<compaction-summary>") || text.starts_with("Summary of ")) return "older conversation folded";
  // Without a newline find gives npos, and substr then takes the whole text.
  std::string_view first = text.substr(0, text.find('\n'));
  // Sizes are in bytes. A first line of 160 bytes stays whole; one of 161 becomes 157 bytes and
  // the three-byte ellipsis, 160 again.
  if (first.size() > 160) return std::string(first.substr(0, 157)) + "\u2026";
  return std::string(first);
}

// Calls named by the marker are dropped, so a list that is not empty can give an empty array. The
// stopped branch of historyMessages tests the result for that reason before it sets the key.
nlohmann::ordered_json callsJSON(const std::vector<provider::ToolCall>& calls) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& c : calls) {
    if (c.Name == kLocalOnlyMarker) continue;
    nlohmann::ordered_json e = {{"id", c.ID}, {"name", c.Name}, {"arguments", c.Arguments}};
    // The change an edit made, as the live row showed it.
    if (!c.Diff.empty()) e["diff"] = c.Diff;
    // Zero counts are left out, as an empty diff is: a call that changed no lines carries neither
    // key.
    if (c.Added) e["added"] = c.Added;
    if (c.Removed) e["removed"] = c.Removed;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// Makes one display entry per message, in the same order. The kinds are tried in turn: a steer, a
// prompt of the program's own, a copy left by a stopped turn, then an ordinary message. The first
// match ends with continue, so an entry is never built by two branches.
nlohmann::ordered_json historyMessages(const std::vector<provider::Message>& messages) {
  auto out = nlohmann::ordered_json::array();
  // Calls of a stopped turn's display copies: a later copy answering one of
  // them is that call's result.
  std::set<std::string> stoppedCalls;
  for (const auto& m : messages) {
    nlohmann::ordered_json e;
    if (m.Role == "user") {
      // The wrapper may stand behind the blocks the turn put first: the
      // display text is looked at too, as the display index does.
      auto [inner, ok] = turntext::SteerText(m.Content);
      if (!ok) std::tie(inner, ok) = turntext::SteerText(turntext::UserMessageText(m));
      if (ok) {
        // A steer's notice gets no "program" key, which is what tells it from the notices built
        // from synthetic prompts below.
        e["role"] = "notice";
        e["content"] = "\u21aa " + inner;
        out.push_back(std::move(e));
        continue;
      }
      // The program's own prompts (a readiness continuation, a plan's
      // execution turn) are no words of the user's.
      if (std::string text = turntext::UserMessageText(m); turntext::IsSyntheticUserText(text)) {
        e["role"] = "notice";
        e["content"] = programLine(text);
        e["program"] = true;
        // The prompt itself, as the live notice carries it.
        e["detail"] = text;
        out.push_back(std::move(e));
        continue;
      }
    }
    // What a stopped turn left: its partial answer and calls, shown as they
    // were, marked stopped; never as a tool named by the host's marker.
    if (m.LocalOnly && (m.ToolCallID == kLocalOnlyMarker || m.Name == kLocalOnlyMarker)) {
      // Order decides here. The first copy holding call c1 is shown as an answer and puts c1 into
      // the set; a later copy whose single call is c1 is then taken for its result. A copy with
      // two calls, or with an id not seen yet, is an answer again.
      const bool answers = m.ToolCalls.size() == 1 && stoppedCalls.contains(m.ToolCalls[0].ID);
      if (answers) {
        e["role"] = "tool";
        e["content"] = m.Content;
        // Id and name come from the call, because the message's own ToolCallID and Name may hold
        // the marker.
        e["toolCallId"] = m.ToolCalls[0].ID;
        e["toolName"] = m.ToolCalls[0].Name;
      } else {
        e["role"] = "assistant";
        e["content"] = m.Content;
        if (!m.ReasoningContent.empty()) e["reasoning"] = m.ReasoningContent;
        // The key is left out when the filter leaves no call.
        if (auto calls = callsJSON(m.ToolCalls); !calls.empty()) e["toolCalls"] = std::move(calls);
        for (const auto& c : m.ToolCalls) stoppedCalls.insert(c.ID);
      }
      e["stopped"] = true;
      // Only a copy with interruption data ends the turn for the page. The reason is optional:
      // with an empty one the entry has "turnStopped" but no "interrupted".
      if (m.InterruptedTurn) {
        e["turnStopped"] = true;
        if (!m.InterruptedTurn->Reason.empty()) e["interrupted"] = m.InterruptedTurn->Reason;
      }
      out.push_back(std::move(e));
      continue;
    }
    e["role"] = m.Role;
    // User text goes through the display form, so that blocks put in front of the words for the
    // model do not show. Other roles send their content as stored.
    e["content"] = m.Role == "user" ? turntext::UserMessageText(m) : m.Content;
    if (m.Role == "assistant" && !m.ReasoningContent.empty()) e["reasoning"] = m.ReasoningContent;
    // Only the number of images is sent, not their data.
    if (m.Role == "user" && !m.Images.empty()) e["images"] = m.Images.size();
    if (m.Role == "assistant" && !m.ToolCalls.empty()) e["toolCalls"] = callsJSON(m.ToolCalls);
    if (m.Role == "tool") {
      if (!m.ToolCallID.empty()) e["toolCallId"] = m.ToolCallID;
      if (!m.Name.empty()) e["toolName"] = m.Name;
    }
    // A cut turn says why, when it is known (the server was stopped).
    if (m.LocalOnly && m.InterruptedTurn && !m.InterruptedTurn->Reason.empty()) {
      e["interrupted"] = m.InterruptedTurn->Reason;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The whole list is built for each request; the request is passed on because the cached writer
// answers a matching If-None-Match with 304.
void Server::history(ResponseWriter& w, const Request& r) { writeJSONCached(w, r, historyMessages(ctl()->History())); }

void Server::context(ResponseWriter& w, const Request& r) {
  // Ordered JSON keeps insertion order, so this list fixes the order of the keys and the
  // assignments below replace only the values.
  nlohmann::ordered_json out = {{"used", 0}, {"window", 0}, {"system", 0}, {"tools", 0},
                                {"user", 0}, {"reply", 0},  {"output", 0}};
  // The controller is fetched once: a model switch can replace it between two calls of ctl(), and
  // the snapshot and the breakdown would then describe different ones.
  auto c = ctl();
  auto [used, window] = c->Queries().ContextSnapshot();
  out["used"] = used;
  out["window"] = window;
  auto b = c->ContextBreakdown();
  out["system"] = b.System;
  out["tools"] = b.Tools;
  out["user"] = b.User;
  out["reply"] = b.Reply;
  out["output"] = b.Output;
  writeJSONCached(w, r, out);
}

// A pane without a session folder and a folder that cannot be listed both answer an empty array,
// not an error.
void Server::sessions(ResponseWriter& w, const Request&) {
  auto c = ctl();
  auto out = nlohmann::ordered_json::array();
  std::string dir = c->SessionDir();
  if (dir.empty()) return writeJSON(w, out);
  // The cache follows the pane into another workspace's folder.
  titles_->cache()->setDir(dir);
  auto listed = store::ListSessions(dir);
  if (!listed) return writeJSON(w, out);
  // Empty means that no session is open on disk yet, and then no entry is marked current.
  std::string current = c->SessionPath().empty() ? std::string() : store::CanonicalSessionPath(c->SessionPath());
  for (const auto& info : *listed) {
    std::string base = fs::path(info.Path).filename().string();
    // Sub-agent transcripts lie in the same folder but are no sessions of the user's;
    // deleteSession refuses their names too.
    if (base.starts_with("subagent-")) continue;
    if (hiddenRecoveryCopy(current, info)) continue;
    nlohmann::ordered_json e;
    // The six characters of ".jsonl" come off: "other.jsonl" is listed as "other", the form that
    // deleteSession takes back.
    e["name"] = base.ends_with(".jsonl") ? base.substr(0, base.size() - 6) : base;
    e["path"] = info.Path;
    int64_t mod = std::chrono::duration_cast<std::chrono::nanoseconds>(info.ModTime.time_since_epoch()).count();
    // Both sides are made canonical, since one file can be spelled by more than one path.
    const bool isCurrent = !current.empty() && store::CanonicalSessionPath(info.Path) == current;
    // Only the session the user opened or created is titled by the model.
    std::string title = isCurrent ? titles_->sessionTitle(base, info.Preview, mod)
                                  : titles_->knownTitle(base, info.Preview, mod);
    if (!title.empty()) e["title"] = title;
    if (info.Turns != 0) e["turns"] = info.Turns;
    if (isCurrent) e["current"] = true;
    // Two sessions of one title tell apart by when they were last written.
    e["modTime"] = text::RFC3339UTC(info.ModTime);
    out.push_back(std::move(e));
  }
  writeJSON(w, out);
}

// The optional keys appear only when they say something: no active form when it is empty, no level
// when it is 0.
void Server::todos(ResponseWriter& w, const Request&) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& t : ctl()->Queries().Todos()) {
    nlohmann::ordered_json e = {{"content", t.Content}, {"status", t.Status}};
    if (!t.ActiveForm.empty()) e["activeForm"] = t.ActiveForm;
    if (t.Level != 0) e["level"] = t.Level;
    out.push_back(std::move(e));
  }
  writeJSON(w, out);
}

void Server::checkpoints(ResponseWriter& w, const Request&) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& m : ctl()->Checkpointing().list()) {
    // The page gets the number of files of a checkpoint, not their paths.
    out.push_back({{"turn", m.Turn}, {"prompt", m.Prompt}, {"files", m.Paths.size()}});
  }
  writeJSON(w, out);
}

// Each entry starts as the branch's stored metadata and is then given the capitalised keys below,
// which the listing supplies. The same controller gives the list and the tree text.
void Server::branches(ResponseWriter& w, const Request&) {
  auto c = ctl();
  auto list = c->BranchOps().Branches();
  if (!list) return writeErr(w, 500, list.error());
  auto out = nlohmann::ordered_json::array();
  for (const auto& b : *list) {
    auto meta = store::encodeBranchMeta(b);
    // With exceptions off, text that does not parse gives a discarded value. The next line turns
    // that, and a failed encoding's null, into an empty object, so one bad branch still gets its
    // four listing keys.
    nlohmann::ordered_json e = meta ? nlohmann::ordered_json::parse(*meta, nullptr, false) : nlohmann::ordered_json();
    if (!e.is_object()) e = nlohmann::ordered_json::object();
    e["Path"] = b.Path;
    e["ModTime"] = text::RFC3339UTC(b.ModTime);
    e["Preview"] = b.Preview;
    e["Turns"] = b.Turns;
    out.push_back(std::move(e));
  }
  writeJSON(w, {{"branches", std::move(out)}, {"tree", c->BranchOps().BranchTreeText()}});
}

namespace {

// The models extensions serve ("plugin/<plugin>/<provider>/<model>"), after
// the configured ones, each reference once.
void appendExtensionModels(const std::vector<provider::Descriptor>& catalog, const std::string& current,
                           std::vector<modelEntry>& entries) {
  // Seeded with the configured references, so an extension that repeats one of them adds nothing.
  std::set<std::string> listed;
  for (const modelEntry& e : entries) listed.insert(e.ref);
  for (const provider::Descriptor& d : catalog) {
    const std::string ref = text::Trimmed(d.Ref);
    // The parts are views into ref, which must therefore stay alive and unchanged while they are
    // used.
    const std::vector<std::string_view> parts = text::Split(ref, "/");
    // At least four parts are needed: "plugin/a/b/c" passes, "plugin/a/b" does not. The insert
    // stands last so that only a reference which passed the other tests is recorded; it fails on a
    // duplicate.
    if (ref.empty() || parts.size() <= 3 || parts[0] != "plugin" || !listed.insert(ref).second) continue;
    modelEntry e;
    e.ref = ref;
    e.provider = fmt::format("{}/{}/{}", parts[0], parts[1], parts[2]);
    e.model = text::Trimmed(d.Model);
    // A model without a name of its own takes the last part of its reference: "plugin/a/b/org/x"
    // gives the provider "plugin/a/b" and the model "x".
    if (e.model.empty()) e.model = std::string(parts.back());
    e.kind = "extension";
    e.active = ref == current;
    entries.push_back(std::move(e));
  }
}

}  // namespace

void Server::models(ResponseWriter& w, const Request&) {
  // One cache serves all servers of the process, so whatever differs between panes has to be part
  // of the key.
  static configAnswerCache cache;
  auto c = ctl();
  const std::string current = currentModelRef(*c);
  const std::string label = c->Queries().Label();
  const std::vector<provider::Descriptor> catalog = c->ExtensionAdmin().ProviderCatalog();
  // The key joins everything the answer is made from: the configuration's stamp, the current
  // reference, the label and the extension catalogue. The zero bytes keep neighbouring fields
  // apart, so "a" and "bc" never read like "ab" and "c".
  std::string key = configInputsStamp() + '\0' + current + '\0' + label;
  for (const provider::Descriptor& d : catalog) key += '\0' + d.Ref + '\0' + d.Model;
  if (auto kept = cache.get(key)) return writeJSONBytes(w, 200, std::string_view(*kept));
  auto cfg = config::Load();
  if (!cfg) return writeErr(w, 500, cfg.error());
  // Counts how many configured providers list each model name. The label names a model without its
  // provider, so it settles the active entry by itself only when the count is 1.
  std::map<std::string, int> listedBy;
  for (const auto& p : cfg->Providers) {
    if (!config::Configured(&p)) continue;
    for (const auto& m : config::ChatModelList(p)) ++listedBy[m];
  }
  std::vector<modelEntry> entries;
  std::vector<modelRoute> routes;
  for (const auto& p : cfg->Providers) {
    if (!config::Configured(&p)) continue;
    auto chat = config::ChatModelList(p);
    for (const auto& m : chat) {
      modelEntry e;
      e.ref = p.Name + "/" + m;
      e.provider = p.Name;
      e.model = m;
      e.kind = p.Kind;
      // Three ways to be active: the full reference matches, the current value is just the
      // provider's name, or only a label is known. With the label "m1" and two providers listing
      // m1, the count is 2 and only the one that is also the default reference is marked.
      e.active = e.ref == current || p.Name == current ||
                 (current == label && m == label && (listedBy[m] == 1 || e.ref == cfg->DefaultModel));
      e.isDefault = e.ref == cfg->DefaultModel || p.Name == cfg->DefaultModel;
      capabilitiesFor(*cfg, p, m, e);
      entries.push_back(std::move(e));
      // The routes run parallel to the entries by index, so both are pushed in the same pass and
      // nothing may be put between them.
      routes.push_back(modelRouteFor(p, m, chat.size()));
    }
  }
  // Appended after the loop, so that these entries lie beyond the last route and the collapse
  // leaves them alone.
  appendExtensionModels(catalog, current, entries);
  entries = collapseModelRoutes(std::move(entries), routes);
  auto list = nlohmann::ordered_json::array();
  for (const auto& e : entries) list.push_back(modelEntryJSON(e));
  auto body = json::Encode(nlohmann::ordered_json{
      {"current", current}, {"label", label}, {"default", cfg->DefaultModel}, {"models", std::move(list)}});
  if (!body) return writeErr(w, 500, body.error());
  // Stored only once the body is encoded, so errors are never kept. The cache gets its copy before
  // the body is moved into the answer.
  cache.put(std::move(key), *body);
  writeJSONBytes(w, 200, std::move(*body));
}

// ---- deletion ----

Error removeSessionFiles(std::string_view dir, std::string_view target) {
  // The mark comes first: if the process dies halfway through the removal, the pending cleanup is
  // still on record. When marking fails, nothing has been removed.
  if (auto marked = store::MarkCleanupPending(target, "remove"); !marked) return marked.error();
  if (Error err = control::RemoveSessionFiles(dir, target)) {
    log::Warn("serve: session hidden, artifacts still held; cleanup stays pending",
              {{"path", std::string(target)}, {"err", err}});
    // An empty Error is success. The session is already marked for cleanup, so files still held
    // count as a deferred removal and the marker stays.
    return Error();
  }
  if (auto cleared = store::ClearCleanupPending(target); !cleared) return cleared.error();
  return Error();
}

namespace {

// The guard's own lock files go once the transcript is gone.
void dropGuard(store::SessionRemovalGuard& guard, const std::string& path) {
  // A failure is only logged, because the transcript is already gone and the deletion has done its
  // work.
  if (auto r = guard.RemoveSidecarsAndRelease(); !r) {
    log::Warn("serve: session removed, lock files survived", {{"path", path}, {"err", r.error()}});
  }
}

}  // namespace

// Checks the name, then the path, then takes the removal guard, and only then ends the session's
// work and removes its files. A refusal before the guard has changed nothing. If the work does not
// end in time, a background task finishes the removal while the client already has its answer.
void Server::deleteSession(ResponseWriter& w, const Request& r) {
  auto body = decodeLenient(r.Body);
  if (!body || !body->is_object()) return refuse(w, 400, "request.bad_body", "the request body could not be read");
  std::string name;
  // The key matches in any letter case. A value that is not a string is treated like a missing one
  // and leads to the refusal below.
  if (const auto* v = json::FindKeyFold(*body, "name"); v && v->is_string()) name = v->get<std::string>();
  name = std::string(ascii::TrimSpace(name));
  if (name.empty()) return refuseMissing(w, "name");
  // Both separators are refused on every platform, so the name can only be a single path
  // component.
  if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
    return refuse(w, 400, "session.bad_name", "a session name cannot be a path");
  }
  // "x.events" would name the event log of session "x", "subagent-…" a sub-agent's transcript.
  if (!store::IsSessionTranscriptName(name + ".jsonl") || store::IsSubagentTranscriptName(name + ".jsonl")) {
    return refuse(w, 400, "session.bad_name", "that name is not a session of this folder");
  }
  auto c = ctl();
  std::string dir = c->SessionDir();
  if (dir.empty()) return refuse(w, 400, "session.disabled", "sessions are not being kept");
  std::error_code ec;
  fs::path target = fs::absolute(fs::path(dir) / (name + ".jsonl"), ec);
  if (ec) return refuse(w, 400, "session.bad_path", "the session path could not be resolved");
  fs::path folder = fs::absolute(fs::path(dir), ec);
  if (ec) return refuse(w, 400, "session.bad_path", "the session directory could not be resolved");
  // Normalising works on the text alone, so it also serves a folder that does not exist yet. For
  // the folder /s and the name x the relative path is "x.jsonl"; a result that starts with ".."
  // lies outside.
  target = target.lexically_normal();
  fs::path rel = target.lexically_relative(folder.lexically_normal());
  std::string rels = rel.string();
  if (rels.empty() || rels == "." || rels == ".." || rels.starts_with("../") || rel.is_absolute()) {
    return refuse(w, 403, "session.outside_dir", "that path is outside the session directory");
  }
  const std::string path = target.string();
  // Canonical forms are compared, so the open session is recognised under another spelling of its
  // path too.
  if (!c->SessionPath().empty() && store::CanonicalSessionPath(path) == store::CanonicalSessionPath(c->SessionPath())) {
    return refuse(w, 409, "busy.session_active", "this session is the one open here");
  }
  // A folder not made yet holds no session: there is nothing to delete.
  if (!fs::is_directory(folder, ec)) {
    // The same answer as for a finished deletion: the session does not exist afterwards.
    w.WriteHeader(204);
    return;
  }
  // Nothing is touched while another pane or process writes the session.
  auto guard = store::TryAcquireSessionRemovalGuard(path);
  if (!guard) {
    // Another holder is an ordinary conflict and gives 409; other errors are the server's own and
    // give 500.
    if (Is(guard.error(), store::ErrSessionLeaseHeld) || Is(guard.error(), store::ErrSessionFileLockHeld)) {
      return refuse(w, 409, "session.in_use", "this conversation is still being written to");
    }
    // The error names files of this machine: the log has it, the answer does not.
    log::Warn("serve: delete session", {{"name", name}, {"err", guard.error()}});
    return refuse(w, 500, "session.delete_failed", "the session could not be deleted; the server log says why");
  }
  // Begun only with the guard in hand, so a session that someone else is writing is never torn
  // down. Each callback of the handle may be empty and is tested before its call.
  control::SessionDestroyHandle handle = ctl()->Lifecycle().teardown().BeginDestroySession(path);
  bool leftOver = false;
  if (handle.Wait) {
    leftOver = handle.Wait().HasTimedOut();
    // After a timeout Finish is left to the background task, which calls it once the removal has
    // been tried.
    if (!leftOver && handle.Finish) handle.Finish();
  } else if (handle.Finish) {
    handle.Finish();
  }
  if (!leftOver) {
    if (Error err = removeSessionFiles(folder.string(), path)) return writeErr(w, 500, err);
    dropGuard(*guard, path);
    w.WriteHeader(204);
    return;
  }
  // Marked at once, before the wait in the background, so that the session counts as being deleted
  // from now on. The result is looked at only after the task has started.
  auto marked = store::MarkCleanupPending(path, "delete");
  // The guard moves into shared ownership so that the task keeps the session locked after this
  // handler has returned.
  auto held = std::make_shared<store::SessionRemovalGuard>(std::move(*guard));
  background_.Go([handle, held, dir = folder.string(), path](const Context&) {
    if (handle.WaitAll) handle.WaitAll();
    if (Error err = removeSessionFiles(dir, path)) {
      log::Warn("serve: delayed session delete failed", {{"path", path}, {"err", err}});
      // The files are still there, so the guard is released without removing its lock files.
      held->Release();
    } else {
      dropGuard(*held, path);
    }
    if (handle.Finish) handle.Finish();
  });
  if (!marked) return writeErr(w, 500, marked.error());
  w.WriteHeader(204);
}

}  // namespace qm::serve
