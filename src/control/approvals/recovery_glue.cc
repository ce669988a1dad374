// Auto Guard's side of the approval centre: its prompts become approvals of kind
// "recovery", answers go back into the gate, and the gate's per-task state
// follows the session file.
#include <thread>

#include "agent/context/transient_blocks.h"
#include "control/approvals/approval_centre.h"
#include "log/log.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::control {

namespace {

constexpr size_t kTaskSummaryBytes = 800;
constexpr size_t kRecoveryNoteBytes = 4096;

std::string firstNonBlankTrimmed(std::string_view a, std::string_view b) {
  auto t = text::TrimSpace(a);
  if (!t.empty()) return std::string(t);
  return text::Trimmed(b);
}

}  // namespace

void ApprovalCentre::initRecoveryGate(std::shared_ptr<recovery::Reviewer> reviewer, bool headless) {
  if (!executor_ || !newRecoveryGate_) return;
  auto self = self_;
  recovery::Options o;
  o.Headless = headless;
  o.Mode = [self] {
    auto c = self.lock();
    return c ? c->book().mode() : std::string("ask");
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
    return c ? c->session_->sessionPath() : std::string();
  };
  o.Persist = [self](std::string_view path, const recovery::TaskStates& tasks) {
    if (auto c = self.lock()) c->persistRecoverySnapshot(path, tasks);
  };
  o.TaskSummary = [self] {
    auto c = self.lock();
    return c ? c->recoveryTaskSummary() : std::string();
  };
  o.Now = &SystemClock();
  auto gate = newRecoveryGate_(std::move(o));
  {
    std::lock_guard lock(mu_);
    recoveryGate_ = gate;
  }
  executor_->SetRecoveryGate(gate);
}

std::shared_ptr<recovery::Gate> ApprovalCentre::recoveryGate() const {
  std::lock_guard lock(mu_);
  return recoveryGate_;
}

std::string ApprovalCentre::recoveryTaskSummary() const {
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

Result<std::string> ApprovalCentre::emitRecoveryPrompt(const Context& ctx, std::string_view task_id,
                                                       const recovery::FailureEvent* failure,
                                                       const recovery::PendingProposal& proposal) {
  auto& book = book_;
  std::string id;
  {
    std::lock_guard prompt(book.promptMu());
    std::lock_guard emitting(book.promptEmitMu());
    auto record = recovery::ToEventApproval("", failure, proposal);
    ApprovalReplyChannel reply;
    std::tie(id, reply) = book.registerDecisionKindWithInput(
        proposal.Tool, firstNonBlankTrimmed(proposal.Subject, proposal.Tool),
        firstNonBlankTrimmed(proposal.Rationale, "Auto Guard"), true, false, "", "recovery", record.Recovery);
    record.ID = id;
    if (auto gate = recoveryGate()) gate->BindApprovalID(task_id, id);
    // Withdraw the prompt when its turn ends before an answer; stop watching
    // once the prompt left the book some other way.
    session_->go(ctx, [weak = self_, reply, id](const Context& ctx) {
      for (;;) {
        if (reply->Receive(ctx, std::chrono::seconds(1), &SystemClock()).status == ChanStatus::kOk) return;
        auto c = weak.lock();
        if (!c) return;
        if (ctx.Done()) {
          c->book().cancel(id);
          return;
        }
        if (!c->book().isPending(id)) return;
      }
    });
    event::Event e;
    e.Kind = event::Kind::kApprovalRequest;
    e.Approval = std::move(record);
    emit(std::move(e));
  }
  if (hooks_) {
    session_->go(ctx, [hooks = hooks_](const Context& c) {
      hooks->Notification(c, "Auto Guard: confirm the next action", "permission_prompt");
    });
  }
  return id;
}

Result<> ApprovalCentre::ResolveRecovery(std::string_view given_id, std::string_view action, std::string_view note) {
  std::string id = text::Trimmed(given_id);
  if (id.empty()) return Fail(Error::New("empty recovery approval id"));
  std::string act(action);
  std::string n(note);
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
  if (auto r = gate->Resolve(id, act, n); !r) return r;
  auto rec = book_.resolve(id);
  if (rec.reply) {
    recordDecisionReceipt("recovery_" + act, rec);
    rec.reply->TrySend(approvalReply{act != "revise", false, false});
  }
  return Ok();
}

void ApprovalCentre::beginRecoveryEpisode() {
  if (auto gate = recoveryGate()) gate->BeginEpisode();
}

void ApprovalCentre::persistRecoverySnapshot(std::string_view session_path, const recovery::TaskStates& tasks) {
  if (text::TrimSpace(session_path).empty()) return;
  if (auto r = recovery::SaveSnapshot(session_path, tasks); !r)
    log::Warn("controller: recovery snapshot", {{"err", r.error()}});
}

void ApprovalCentre::saveRecoveryState(std::string_view session_path) {
  auto gate = recoveryGate();
  if (!gate || text::TrimSpace(session_path).empty()) return;
  persistRecoverySnapshot(session_path, gate->PersistenceSnapshot());
}

void ApprovalCentre::loadRecoveryState(std::string_view session_path) {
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
  gate->Restore(tasks ? &*tasks : nullptr);
}

void ApprovalCentre::carryRecoveryState(std::string_view new_session_path) {
  book_.clearKind("recovery");
  auto gate = recoveryGate();
  if (!gate) return;
  auto tasks = gate->Snapshot();
  gate->Restore(&tasks);
  saveRecoveryState(new_session_path);
}

void ApprovalCentre::CarryRecoveryFrom(ApprovalCentre& other) {
  book_.clearKind("recovery");
  auto mine = recoveryGate();
  auto theirs = other.recoveryGate();
  if (!mine || !theirs) return;
  auto tasks = theirs->Snapshot();
  mine->Restore(&tasks);
}

void ApprovalCentre::flushRecoveryPersistence(std::string_view session_path) {
  if (auto gate = recoveryGate()) gate->FlushPersistence(session_path);
}

recovery::Metrics ApprovalCentre::RecoveryMetrics() const {
  auto gate = recoveryGate();
  return gate ? gate->GetMetrics() : recovery::Metrics{};
}

}  // namespace qm::control
