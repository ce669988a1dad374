// Resuming a stored session in a pane, and the two-step checkpoint rewind.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "control/lease_keeper.h"
#include "control/checkpoints/rewind_refusal.h"
#include "json/decode.h"
#include "log/log.h"
#include "platform/heap.h"
#include "serve/reply.h"
#include "serve/server.h"
#include "store/cleanup.h"
#include "store/lease.h"
#include "store/load.h"
#include "store/paths.h"

namespace qm::serve {

namespace {

// The key as written, else the same key in another letter case.
std::string bodyText(const nlohmann::json& body, const char* key) {
  const nlohmann::json* v = json::FindKeyFold(body, key);
  // A value of another type counts as absent, so callers report it like a missing field.
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The plain body of a route; null when it cannot be read as an object.
nlohmann::json plainBody(const Request& r) {
  auto v = decodeLenient(r.Body);
  // Null is the one sign of failure here; callers test is_object before they look up a key.
  if (!v || !v->is_object()) return nullptr;
  return *v;
}

Error unavailable() { return Errorf("rewinding checkpoints is not available in this build yet"); }

// Whether the user must confirm a plan before it is committed.
bool requiresConfirmation(const nlohmann::ordered_json& plan) {
  // Scope 0 is code and 1 is conversation; 2, the default, is what rewindPrepare uses for anything
  // else.
  int scope = plan.value("scope", 2);
  bool can_files = plan.value("canFiles", false);
  bool partial = plan.value("coverage", std::string()) == "partial";
  auto gaps = plan.find("coverageGaps");
  bool has_gaps = gaps != plan.end() && gaps->is_array() && !gaps->empty();
  // Only a plan that can touch files with incomplete coverage asks. Scope 2 with canFiles and
  // coverage "partial" gives true; the same plan with scope 1 gives false.
  return (scope == 0 || scope == 2) && can_files && (partial || has_gaps);
}

// The text is passed on unparsed, so its bytes reach the client as the operation made them.
void writeRawJSON(ResponseWriter& w, const Result<std::string>& out) {
  if (!out) return writeErr(w, 500, out.error());
  writeJSONBytes(w, 200, *out);
}

// A commit, undo or revert: its result record, 409 when it was refused or
// failed (the record says why, with its conflicts).
void writeResult(ResponseWriter& w, std::string_view record) {
  auto v = nlohmann::json::parse(record, nullptr, false);
  // Text that does not parse yields a discarded value instead of an exception. The object test
  // must come first, because value() throws on anything else; such a record is answered with 409.
  const bool ok = v.is_object() && v.value("ok", false);
  writeJSONBytes(w, ok ? 200 : 409, record);
}

}  // namespace

void Server::resume(ResponseWriter& w, const Request& r) {
  auto body = plainBody(r);
  std::string path = body.is_object() ? bodyText(body, "path") : std::string();
  if (body.is_null() || path.empty()) return refuseMissing(w, "path");
  // The status goes with the error; on success it is 204 with an empty error.
  auto [status, err] = resumeInto(path);
  // Reading a long session frees megabytes of parse temporaries, below the
  // trim threshold: they go back before the turn that follows builds on top.
  platform::ReleaseFreeHeap();
  if (err) return writeErr(w, status, err);
  w.WriteHeader(204);
}

// Works in two halves. The path is checked first without the lock; then, under bindMu_, the
// current session is saved, the lease moves, the transcript is loaded and the pane switches to it.
// The result is an HTTP status with its error, empty on success.
std::pair<int, Error> Server::resumeInto(const std::string& path_in) {
  namespace fs = std::filesystem;
  auto c = ctl();
  std::string dir_text = c->SessionDir();
  if (dir_text.empty()) return {400, Refusal(400, "session.disabled", Errorf("sessions disabled"))};
  std::error_code ec;
  // Links are resolved on both sides, so that the comparison below is between real locations.
  fs::path dir = fs::canonical(fs::absolute(dir_text, ec), ec);
  if (ec) return {400, Errorf("invalid session dir")};
  std::string trimmed(ascii::TrimSpace(path_in));
  fs::path abs = fs::absolute(trimmed, ec);
  if (ec || trimmed.empty() || !store::IsSessionTranscriptName(abs.filename().string())) {
    return {400, Errorf("invalid session path")};
  }
  // Also fails when the file does not exist, which is therefore a 400.
  fs::path resolved = fs::canonical(abs, ec);
  if (ec) return {400, Errorf("invalid session path")};
  std::string folder = dir.string(), target = resolved.string();
  // The separator keeps a sibling out: with the folder /s/a, the file /s/ab/x begins with "/s/a"
  // but not with "/s/a/". A link in the folder that leads elsewhere fails too, since the target is
  // already resolved.
  std::string inside = folder + std::string(1, fs::path::preferred_separator);
  if (target == folder || target.rfind(inside, 0) != 0) return {403, Errorf("path outside session dir")};
  // What a crash left on this session is finished before it is read.
  if (Error err = c->Lifecycle().teardown().EnsureReconciled(target)) {
    // Only logged: the pending check below decides whether the session can be opened.
    log::Warn("serve: cleanup-pending reconciliation failed", {{"err", err}, {"path", target}});
  }
  // Asked again because the reconciliation ran after the path was resolved.
  if (!fs::exists(resolved, ec)) return {400, Errorf("invalid session path")};
  if (store::IsCleanupPending(target)) {
    return {400, Refusal(400, "session.pending_cleanup", Errorf("session is pending cleanup"))};
  }

  // Held until the return, so two resumes cannot mix their lease moves and switches.
  std::lock_guard bind(bindMu_);
  // Fetched anew under the lock, since the one from above may be out of date after the wait.
  c = ctl();
  // Must come before the switch, while the outgoing session is still the current one. A failure is
  // logged and does not stop the resume.
  if (Error err = c->Snapshot()) log::Warn("serve: snapshot before resume", {{"err", err}});
  // Gives the lease back to the session the pane still shows after a failed load or switch. Its
  // own failure is dropped, because the caller already has an error to report.
  auto moveBack = [&] {
    if (leases_) (void)rebindSessionLease(c->SessionPath());
  };
  if (leases_) {
    // The lease is taken before the transcript is read, so another holder is found out first. A
    // lease error becomes 409 with a message for the user; any other failure is a 500.
    if (Error err = leases_->Rebind(target)) {
      if (As<store::SessionLeaseError>(err)) {
        return {409, Refusal(409, "session.in_use", Error::New(control::SessionRefusalMessage(err)))};
      }
      return {500, Wrap(err, "session lease")};
    }
  }
  auto session = store::LoadSession(target);
  if (!session) {
    moveBack();
    return {400, Wrap(session.error(), "load session")};
  }
  if (Error err = ctl()->Lifecycle().switching().Resume(*session, target)) {
    moveBack();
    return {409, err};
  }
  if (leases_) {
    if (Error err = rebindSessionLease(target)) {
      return {500, Refusal(500, "session.bind_failed", Errorf("session authority: unable to bind resumed session"))};
    }
  }
  // Reached only when the switch and the lease have both succeeded.
  bc_->ResetSession();
  return {204, Error()};
}

// Answers with a plan and changes only that plan, adding whether the user must confirm it. An
// absent or null turn means 0.
void Server::rewindPrepare(ResponseWriter& w, const Request& r) {
  auto body = plainBody(r);
  int64_t turn = 0;
  bool ok = body.is_object();
  if (ok) {
    if (auto it = body.find("turn"); it != body.end()) {
      // A number with a fraction part, such as 2.0, is not an integer to the parser and is
      // refused, as are text and negative numbers.
      if (it->is_number_integer()) {
        turn = it->get<int64_t>();
      } else if (!it->is_null()) {
        ok = false;
      }
    }
  }
  if (!ok || turn < 0) return refuseMissing(w, "turn");
  std::string scope_text = bodyText(body, "scope");
  // Any other text, or none, gives 2.
  int scope = scope_text == "code" ? 0 : scope_text == "conversation" ? 1 : 2;
  auto ops = rewindOps();
  // An operation may be unset, and calling an empty function would throw.
  if (!ops.Prepare) return writeErr(w, 500, unavailable());
  auto plan = ops.Prepare(turn, scope);
  // A rewind refused before it began (a turn still running) is the request's
  // state, not the program's fault.
  if (!plan && control::IsRewindRefusal(plan.error())) return refuse(w, 409, "rewind.unavailable", plan.error().Message());
  if (!plan) return writeErr(w, 500, plan.error());
  auto v = nlohmann::ordered_json::parse(*plan, nullptr, false);
  // The plan must be an object before a key can be added to it.
  if (!v.is_object()) return writeErr(w, 500, Errorf("the rewind plan could not be read"));
  v["requiresConfirmation"] = requiresConfirmation(v);
  writeJSON(w, v);
}

void Server::rewindCommit(ResponseWriter& w, const Request& r) {
  auto body = plainBody(r);
  std::string id = body.is_object() ? bodyText(body, "planId") : std::string();
  if (id.empty()) return refuseMissing(w, "planId");
  auto ops = rewindOps();
  if (!ops.Commit) return writeErr(w, 500, unavailable());
  auto out = ops.Commit(id);
  // Covers only a commit that gave no record. A record that reports a refusal passes on to the
  // snapshot and then goes out as 409.
  if (!out) return writeErr(w, 500, out.error());
  // The files stay rewound when the snapshot fails; the client hears of the failure.
  if (Error err = ctl()->Snapshot()) return writeErr(w, 500, err);
  writeResult(w, *out);
}

// Follows the order of rewindCommit, with the transaction's id in place of a plan's. When the
// snapshot fails, the error is sent instead of the record.
void Server::rewindUndo(ResponseWriter& w, const Request& r) {
  auto body = plainBody(r);
  std::string id = body.is_object() ? bodyText(body, "transactionId") : std::string();
  if (id.empty()) return refuseMissing(w, "transactionId");
  auto ops = rewindOps();
  if (!ops.Undo) return writeErr(w, 500, unavailable());
  auto out = ops.Undo(id);
  if (!out) return writeErr(w, 500, out.error());
  if (Error err = ctl()->Snapshot()) return writeErr(w, 500, err);
  writeResult(w, *out);
}

void Server::fileRevertPrepare(ResponseWriter& w, const Request& r) {
  auto body = plainBody(r);
  std::string path(ascii::TrimSpace(body.is_object() ? bodyText(body, "path") : std::string()));
  // Tested after trimming, so a path of spaces alone counts as missing.
  if (path.empty()) return refuseMissing(w, "path");
  auto ops = rewindOps();
  if (!ops.PrepareFile) return writeErr(w, 500, unavailable());
  writeRawJSON(w, ops.PrepareFile(path));
}

void Server::fileRevertCommit(ResponseWriter& w, const Request& r) {
  auto body = plainBody(r);
  std::string id(ascii::TrimSpace(body.is_object() ? bodyText(body, "planId") : std::string()));
  if (id.empty()) return refuseMissing(w, "planId");
  // The body is known to be an object here, because an id was found in it.
  std::string resolution(ascii::TrimSpace(bodyText(body, "resolution")));
  // Leaving the resolution out is allowed and reaches CommitFile as empty text; so does a value
  // that is not a string.
  if (!resolution.empty() && resolution != "keep_current" && resolution != "overwrite_checkpoint") {
    return badValue(w, "resolution", {"keep_current", "overwrite_checkpoint"});
  }
  auto ops = rewindOps();
  if (!ops.CommitFile) return writeErr(w, 500, unavailable());
  auto out = ops.CommitFile(id, resolution);
  if (!out) return writeErr(w, 500, out.error());
  // Unlike the checkpoint rewind, a file revert takes no session snapshot before it answers.
  writeResult(w, *out);
}

}  // namespace qm::serve
