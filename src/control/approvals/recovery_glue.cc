// Auto Guard's prompts, answers and per-task state.
#include "control/approvals/recovery_glue.h"

#include <thread>

#include "agent/context/transient_blocks.h"
#include "control/approvals/approval_centre.h"
#include "log/log.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::control {

namespace {

// A cut summary can reach 803 bytes: up to 800 of text plus the three bytes of the ellipsis.
constexpr size_t kTaskSummaryBytes = 800;
constexpr size_t kRecoveryNoteBytes = 4096;

// The fallback is trimmed too, so two blank inputs give an empty string.
std::string firstNonBlankTrimmed(std::string_view a, std::string_view b) {
  auto t = text::TrimSpace(a);
  if (!t.empty()) return std::string(t);
  return text::Trimmed(b);
}

// A blank path means there is no session file to write beside. A failed write is only logged, so
// callers go on as if it had succeeded.
void persistRecoverySnapshot(std::string_view session_path, const recovery::TaskStates& tasks) {
  if (text::TrimSpace(session_path).empty()) return;
  if (auto r = recovery::SaveSnapshot(session_path, tasks); !r)
    log::Warn("controller: recovery snapshot", {{"err", r.error()}});
}

}  // namespace

AutoGuardGlue::AutoGuardGlue(approvalSession& session, approvalManager& book, std::shared_ptr<Executor> executor,
                             std::shared_ptr<HookRunner> hooks, recovery::GateFactory new_gate)
    : session_(session),
      book_(book),
      executor_(std::move(executor)),
      hooks_(std::move(hooks)),
      newGate_(std::move(new_gate)) {}

// bindSelf has to come first, because the callbacks copy self_ as it is at this moment. They hold
// it weakly: the glue owns the gate and the gate gets these callbacks, so a strong pointer could
// keep both alive for good.
void AutoGuardGlue::initRecoveryGate(std::shared_ptr<recovery::Reviewer> reviewer, Prompting prompting) {
  if (!executor_ || !newGate_) return;
  auto self = self_;
  recovery::Options o;
  o.Headless = prompting == Prompting::Headless;
  // Once the glue is gone the callbacks fall back to harmless values: mode "ask", a failed prompt,
  // an empty path or summary, and no write.
  o.Mode = [self] {
    auto c = self.lock();
    return c ? c->book_.mode() : std::string("ask");
  };
  o.EmitPrompt = [self](const Context& ctx, std::string_view task, const recovery::FailureEvent* failure,
                        const recovery::PendingProposal& proposal) -> Result<std::string> {
    auto c = self.lock();
    if (!c) return Fail(Error::New("controller is nil"));
    return c->emitRecoveryPrompt(ctx, task, failure, proposal);
  };
  o.Reviewer = std::move(reviewer);
  o.PersistenceKey = [self] {
    auto c = self.lock();
    return c ? c->session_.sessionPath() : std::string();
  };
  o.Persist = [self](std::string_view path, const recovery::TaskStates& tasks) {
    if (self.lock()) persistRecoverySnapshot(path, tasks);
  };
  o.TaskSummary = [self] {
    auto c = self.lock();
    return c ? c->recoveryTaskSummary() : std::string();
  };
  o.Now = &SystemClock();
  auto gate = newGate_(std::move(o));
  {
    // The gate is built outside the lock, and only the pointer's assignment is guarded. Readers go
    // through recoveryGate(), which copies the pointer under the same mutex and lets them use the
    // gate without holding it.
    std::lock_guard lock(mu_);
    gate_ = gate;
  }
  executor_->SetRecoveryGate(gate);
}

std::shared_ptr<recovery::Gate> AutoGuardGlue::recoveryGate() const {
  std::lock_guard lock(mu_);
  return gate_;
}

// Walks the session backwards to the newest user message that is not blank and returns its text,
// cut to the byte limit.
std::string AutoGuardGlue::recoveryTaskSummary() const {
  if (!executor_) return {};
  auto s = executor_->Session();
  if (!s) return {};
  auto msgs = s->Snapshot();
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->Role != "user" || text::TrimSpace(it->Content).empty()) continue;
    std::string t = agent::UserMessageText(*it);
    // Cut on a character boundary, so the summary stays valid UTF-8.
    if (t.size() > kTaskSummaryBytes) return clipUTF8(t, kTaskSummaryBytes) + "…";
    return t;
  }
  return {};
}

// Registers and shows the prompt, then returns its id without waiting for the answer, which
// arrives later through ResolveRecovery.
Result<std::string> AutoGuardGlue::emitRecoveryPrompt(const Context& ctx, std::string_view task_id,
                                                      const recovery::FailureEvent* failure,
                                                      const recovery::PendingProposal& proposal) {
  approvalManager& book = book_;
  std::string id;
  {
    // The same two locks in the same order as in Ask; the reverse order could deadlock with it. As
    // Ask keeps promptMu until it is answered, this prompt waits for an open question to end.
    std::lock_guard prompt(book.promptMu());
    std::lock_guard emitting(book.promptEmitMu());
    // Built with an empty id, since the book assigns one only on registration, and registration in
    // turn needs the record's Recovery part. The id is filled in afterwards.
    auto record = recovery::ToEventApproval("", failure, proposal);
    ApprovalReplyChannel reply;
    // A blank subject is replaced by the tool's name and a blank rationale by "Auto Guard", so the
    // prompt has something to show.
    std::tie(id, reply) = book.registerDecisionKindWithInput(
        proposal.Tool, firstNonBlankTrimmed(proposal.Subject, proposal.Tool),
        firstNonBlankTrimmed(proposal.Rationale, "Auto Guard"), HumanDecision::Fresh, "", "recovery", record.Recovery);
    record.ID = id;
    // The gate learns the id before the event goes out, because an answer may follow at once and
    // ResolveRecovery passes that id to the gate.
    if (auto gate = recoveryGate()) gate->BindApprovalID(task_id, id);
    // Withdraw the prompt when its turn ends before an answer; stop watching
    // once the prompt left the book some other way.
    session_.go(ctx, [weak = self_, reply, id](const Context& ctx) {
      for (;;) {
        // Waits in slices of one second so that the checks below run even when no answer comes.
        // The glue is locked afresh in each round and let go before the next wait, so this task
        // does not keep it alive while idle.
        if (reply->Receive(ctx, std::chrono::seconds(1), &SystemClock()).status == ChanStatus::kOk) return;
        auto c = weak.lock();
        if (!c) return;
        if (ctx.Done()) {
          c->book_.cancel(id);
          return;
        }
        if (!c->book_.isPending(id)) return;
      }
    });
    event::Event e;
    e.Kind = event::Kind::kApprovalRequest;
    e.Approval = std::move(record);
    session_.sink()->Emit(std::move(e));
  }
  // The hook starts after both locks are released and in a task of its own, so a slow hook delays
  // neither other prompts nor the returned id.
  if (hooks_) {
    session_.go(ctx, [hooks = hooks_](const Context& c) {
      hooks->Notification(c, "Auto Guard: confirm the next action", "permission_prompt");
    });
  }
  return id;
}

// Settles a prompt twice over: first in the gate, then in the book, whose reply channel gets the
// decision.
Result<> AutoGuardGlue::ResolveRecovery(std::string_view given_id, std::string_view action, std::string_view note) {
  std::string id = text::Trimmed(given_id);
  if (id.empty()) return Fail(Error::New("empty recovery approval id"));
  std::string act(action);
  std::string n(note);
  // Exact action names pass as they are; others are trimmed and lowercased, so " Continue "
  // becomes "continue". "stop" is taken as "revise", with a standard note if the user gave none.
  if (act != "revise" && act != "continue" && act != "continue_task") {
    std::string a = text::ToLower(text::TrimSpace(action));
    if (a == "stop") {
      a = "revise";
      if (text::TrimSpace(n).empty()) n = "cancel this proposed action";
    }
    if (a != "revise" && a != "continue" && a != "continue_task")
      return Fail(Errorf("unknown recovery action {}", text::Quote(action)));
    act = a;
  }
  auto gate = recoveryGate();
  if (!gate) return Fail(Error::New("Auto Guard is not active"));
  n = clipUTF8(text::TrimSpace(n), kRecoveryNoteBytes);
  // The gate goes first. If it refuses, the function returns before touching the book, and the
  // prompt stays there.
  if (auto r = gate->Resolve(id, act, n); !r) return r;
  auto rec = book_.resolve(id);
  // Without a reply channel there is no receipt to record and nobody to tell, but the gate has
  // accepted the action, so the call still succeeds.
  if (rec.reply) {
    recordDecisionReceipt(executor_.get(), *session_.sink(), "recovery_" + act, rec);
    // "revise" denies the proposed action; "continue" and "continue_task" allow it.
    rec.reply->TrySend(approvalReply{act != "revise", false, false});
  }
  return Ok();
}

void AutoGuardGlue::beginRecoveryEpisode() {
  if (auto gate = recoveryGate()) gate->BeginEpisode();
}

void AutoGuardGlue::saveRecoveryState(std::string_view session_path) {
  auto gate = recoveryGate();
  if (!gate || text::TrimSpace(session_path).empty()) return;
  persistRecoverySnapshot(session_path, gate->PersistenceSnapshot());
}

void AutoGuardGlue::loadRecoveryState(std::string_view session_path) {
  // Prompts of the previous session are cleared even when there is no gate.
  book_.clearKind("recovery");
  auto gate = recoveryGate();
  if (!gate) return;
  std::optional<recovery::TaskStates> tasks;
  if (!text::TrimSpace(session_path).empty()) {
    auto loaded = recovery::LoadSnapshot(session_path);
    if (!loaded) {
      log::Warn("controller: load recovery snapshot", {{"err", loaded.error()}});
    } else {
      tasks = std::move(*loaded);
    }
  }
  // A blank path and a failed load both restore from null; a failed load is also logged, but does
  // not stop the session from opening.
  gate->Restore(tasks ? &*tasks : nullptr);
}

void AutoGuardGlue::carryRecoveryState(std::string_view new_session_path) {
  book_.clearKind("recovery");
  auto gate = recoveryGate();
  if (!gate) return;
  // The gate is restored from its own snapshot, and its state is then saved under the new path, so
  // the tasks' state follows the conversation to its new file.
  auto tasks = gate->Snapshot();
  gate->Restore(&tasks);
  saveRecoveryState(new_session_path);
}

// Copies the other glue's task state into this gate. Both gates must exist, though this side's
// prompts are cleared either way. Nothing is written to disk here, unlike in carryRecoveryState.
void AutoGuardGlue::CarryRecoveryFrom(AutoGuardGlue& other) {
  book_.clearKind("recovery");
  auto mine = recoveryGate();
  auto theirs = other.recoveryGate();
  if (!mine || !theirs) return;
  auto tasks = theirs->Snapshot();
  mine->Restore(&tasks);
}

void AutoGuardGlue::flushRecoveryPersistence(std::string_view session_path) {
  if (auto gate = recoveryGate()) gate->FlushPersistence(session_path);
}

recovery::Metrics AutoGuardGlue::RecoveryMetrics() const {
  auto gate = recoveryGate();
  return gate ? gate->GetMetrics() : recovery::Metrics{};
}

}  // namespace qm::control
