// The turn routes: submit, cancel, approvals and questions, plan mode, goals,
// compaction and summaries, rewind, forget and a new session.
#include <chrono>
#include <optional>

#include "base/ascii.h"
#include "control/checkpoints/checkpoint_keeper.h"
#include "control/checkpoints/rewind_refusal.h"
#include "json/decode.h"
#include "log/log.h"
#include "platform/oserror.h"
#include "serve/http/reply.h"
#include "serve/routes/server.h"

namespace qm::serve {

namespace {

// A lenient body: its fields read by exact key, else ignoring case; a value
// of the wrong type fails the read as a whole.
class body {
 public:
  static std::optional<body> read(const Request& r) {
    auto v = decodeLenient(r.Body);
    if (!v || !(v->is_object() || v->is_null())) return std::nullopt;
    return body(std::move(*v));
  }
  bool str(std::string_view key, std::string& out) const {
    const auto* v = find(key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  }
  bool boolean(std::string_view key, bool& out) const {
    const auto* v = find(key);
    if (!v || v->is_null()) return true;
    if (!v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
  }
  bool integer(std::string_view key, int64_t& out) const {
    const auto* v = find(key);
    if (!v || v->is_null()) return true;
    if (!v->is_number_integer()) return false;
    out = v->get<int64_t>();
    return true;
  }
  const nlohmann::json* find(std::string_view key) const {
    if (!v_.is_object()) return nullptr;
    return json::FindKeyFold(v_, key);
  }

 private:
  explicit body(nlohmann::json v) : v_(std::move(v)) {}
  nlohmann::json v_;
};

void noContent(ResponseWriter& w) { w.WriteHeader(204); }

// An input that could not be made durable is not taken: a full disk is
// 507, any other failure to write 503, both with the disk's own words.
void refuseNotSaved(ResponseWriter& w, const Error& err) {
  if (platform::WriteBlockOf(err) == platform::WriteBlock::Full) {
    return refuse(w, 507, "storage.full", err.Message() + "; free some disk space and send it again");
  }
  refuse(w, 503, "storage.unavailable", err.Message() + "; send it again once the session folder can be written");
}

std::optional<std::vector<event::AskAnswer>> readAnswers(const body& b) {
  std::vector<event::AskAnswer> out;
  const auto* v = b.find("answers");
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return std::nullopt;
  for (const auto& a : *v) {
    event::AskAnswer ans;
    if (a.is_null()) {
      out.push_back(ans);
      continue;
    }
    if (!a.is_object()) return std::nullopt;
    if (const auto* q = json::FindKeyFold(a, "QuestionID"); q && !q->is_null()) {
      if (!q->is_string()) return std::nullopt;
      ans.QuestionID = q->get<std::string>();
    }
    if (const auto* s = json::FindKeyFold(a, "Selected"); s && !s->is_null()) {
      if (!s->is_array()) return std::nullopt;
      for (const auto& item : *s) {
        if (!item.is_string()) return std::nullopt;
        ans.Selected.push_back(item.get<std::string>());
      }
    }
    out.push_back(std::move(ans));
  }
  return out;
}

}  // namespace

void Server::submit(ResponseWriter& w, const Request& r) {
  auto b = body::read(r);
  // "original": the text an edited and re-sent message had before the edit.
  std::string input, format, original;
  if (!b || !b->str("input", input) || !b->str("format", format) || !b->str("original", original) ||
      input.empty()) {
    return refuseMissing(w, "input");
  }
  format = std::string(ascii::TrimSpace(format));
  if (!format.empty() && format != "json_object") return badValue(w, "format", {"json_object"});
  std::string_view trimmed = ascii::TrimSpace(input);
  if (trimmed.starts_with("!")) {
    return refuse(w, 403, "shell.unavailable_over_http", "shell commands are unavailable over HTTP");
  }
  // "/model <ref>" and "/effort <level>" switch the pane and submit nothing.
  for (std::string_view word : {std::string_view("/model"), std::string_view("/effort")}) {
    if (!trimmed.starts_with(std::string(word) + " ")) continue;
    std::string rest(ascii::TrimSpace(trimmed.substr(word.size())));
    if (rest.empty()) break;
    if (Error err = word == "/model" ? switchModel(r.Ctx, rest) : switchEffort(r.Ctx, rest)) {
      return writeErr(w, 500, err);
    }
    return w.WriteHeader(204);
  }

  std::unique_lock bind(bindMu_);
  // A submit that answers "turn_done" may come while that turn hands over.
  if (ctl()->Turns().RunningAfterHandOver(std::chrono::seconds(5))) {
    bind.unlock();
    return refuse(w, 409, "busy.session_running", "a turn owns this session until it lands");
  }
  // A configuration written since the pane was built serves this turn (the
  // one that just handed over was still running when this came).
  pickUpConfigChangeLocked(r.Ctx);
  auto c = ctl();
  c->Lifecycle().switching().EnsureSessionPath();
  // The lease follows the path; a session written by someone else admits nothing here.
  if (std::string path = c->SessionPath(); leases_ && !path.empty()) {
    if (Error err = rebindSessionLease(path)) {
      bind.unlock();
      return sessionInUse(w, err);
    }
  }
  // The submission returns once a turn's input is on disk: the reply
  // acknowledges only what a crash cannot take.
  const control::Submitted sent = c->Submission().Submit(control::FrontEndTurnRequest(input, original, format));
  bind.unlock();
  if (sent.sessionFull) return refuse(w, 409, "session.full", sent.err.Message());
  if (sent.err) return refuseNotSaved(w, sent.err);
  if (sent.turn && !sent.admitted()) {
    return refuse(w, 409, "busy.session_running", "a turn owns this session until it lands");
  }
  w.WriteHeader(202);
}

void Server::cancel(ResponseWriter& w, const Request&) {
  ctl()->Turns().Cancel();
  noContent(w);
}

void Server::approve(ResponseWriter& w, const Request& r) {
  auto b = body::read(r);
  std::string id;
  bool allow = false, session = false, persist = false;
  if (!b || !b->str("id", id) || !b->boolean("allow", allow) || !b->boolean("session", session) ||
      !b->boolean("persist", persist) || id.empty()) {
    return refuseMissing(w, "id");
  }
  ctl()->Approvals().Approve(id, control::approvalAnswerOf({allow, session, persist}));
  noContent(w);
}

void Server::answer(ResponseWriter& w, const Request& r) {
  auto b = body::read(r);
  std::string id;
  std::optional<std::vector<event::AskAnswer>> answers;
  if (b) answers = readAnswers(*b);
  if (!b || !b->str("id", id) || !answers || id.empty()) return refuseMissing(w, "id");
  ctl()->Approvals().AnswerQuestion(id, *answers);
  noContent(w);
}

void Server::plan(ResponseWriter& w, const Request& r) {
  auto b = body::read(r);
  bool on = false;
  if (!b || !b->boolean("on", on)) return refuse(w, 400, "request.bad_body", "the request body could not be read");
  ctl()->Approvals().SetPlanMode(on);
  noContent(w);
}

void Server::goal(ResponseWriter& w, const Request& r) {
  auto b = body::read(r);
  std::string text;
  if (!b || !b->str("goal", text)) return refuse(w, 400, "request.bad_body", "the request body could not be read");
  std::string_view g = ascii::TrimSpace(text);
  auto c = ctl();
  if (!g.empty()) {
    c->Approvals().SetPlanMode(false);
    c->Goals().SetGoal(g);
  } else {
    c->Goals().ClearGoal();
  }
  noContent(w);
}

void Server::compact(ResponseWriter& w, const Request& r) {
  auto c = ctl();
  if (Error err = c->Queries().Compact(r.Ctx, "")) {
    // Nothing worth folding is a conflict with the state, not a server fault.
    bool nothing = err.Message().find("checkpoint candidate rejected") != std::string::npos;
    return writeErr(w, nothing ? 409 : 500, err);
  }
  if (Error err = c->Snapshot()) log::Warn("serve: snapshot after compact", {{"err", err}});
  noContent(w);
}

void Server::summarize(ResponseWriter& w, const Request& r) {
  auto b = body::read(r);
  int64_t turn = 0;
  std::string mode;
  if (!b || !b->integer("turn", turn) || !b->str("mode", mode) || turn < 0) return refuseMissing(w, "turn");
  Error err;
  if (mode == "from") {
    err = ctl()->Checkpointing().summarize(r.Ctx, turn, /*after=*/true);
  } else if (mode == "upto") {
    err = ctl()->Checkpointing().summarize(r.Ctx, turn, /*after=*/false);
  } else {
    return badValue(w, "mode", {"from", "upto"});
  }
  if (err) return writeErr(w, 500, err);
  noContent(w);
}

void Server::rewind(ResponseWriter& w, const Request& r) {
  auto b = body::read(r);
  int64_t turn = 0;
  std::string scope;
  if (!b || !b->integer("turn", turn) || !b->str("scope", scope) || turn < 0) return refuseMissing(w, "turn");
  control::RewindScope s = scope == "code"           ? control::RewindScope::Code
                           : scope == "conversation" ? control::RewindScope::Conversation
                                                     : control::RewindScope::Both;
  if (Error err = ctl()->Checkpointing().Rewind(turn, s)) {
    // Nothing to rewind to is the request's matter, not the program's.
    if (control::IsRewindRefusal(err)) return refuse(w, 409, "rewind.unavailable", err.Message());
    return writeErr(w, 500, err);
  }
  noContent(w);
}

void Server::forget(ResponseWriter& w, const Request& r) {
  auto b = body::read(r);
  std::string name;
  if (!b || !b->str("name", name) || name.empty()) return refuseMissing(w, "name");
  if (Error err = ctl()->MemoryAdmin().ForgetMemory(name)) return saveFailed(w, 400, "memory.forget_failed", err);
  noContent(w);
}

void Server::newSession(ResponseWriter& w, const Request&) {
  std::lock_guard bind(bindMu_);
  auto c = ctl();
  if (Error err = c->Lifecycle().switching().NewSession()) return writeErr(w, 500, err);
  bc_->ResetSession();
  if (Error err = rebindSessionLease(c->SessionPath())) return sessionInUse(w, err);
  noContent(w);
}

}  // namespace qm::serve
