// Questions of the ask tool, the replay of open prompts to late subscribers,
// plan decisions and the planner approver, plan mode.

#include "control/approvals/approval_centre.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::control {

// ---- Questions ----

Result<std::vector<event::AskAnswer>> ApprovalCentre::Ask(const Context& ctx,
                                                          const std::vector<event::AskQuestion>& questions) {
  auto& book = book_;
  // The question enters the book before this call has its turn to prompt, so both failure paths
  // below withdraw it again with cancelAsk.
  auto [id, reply] = book.registerAsk(questions);
  if (!lockPromptFor(ctx, "question")) {
    book.cancelAsk(id);
    return Fail(ctx.Err());
  }
  // lockPromptFor returned true with promptMu already locked, so the guard adopts it instead of
  // locking again. It stays held until Ask returns, which includes the whole wait for the answer,
  // so a second question cannot be shown meanwhile.
  std::unique_lock prompt(book.promptMu(), std::adopt_lock);
  {
    // Marking and emitting happen under the lock that the replays also take. A replay therefore
    // runs wholly before or wholly after this pair and cannot catch a question marked but not yet
    // sent.
    std::lock_guard emitting(book.promptEmitMu());
    book.markAskEmitted(id);
    event::Event e;
    e.Kind = event::Kind::kAskRequest;
    e.Ask.ID = id;
    e.Ask.Questions = questions;
    emit(std::move(e));
  }
  // The wait runs on a context derived by the book, which is why the error is looked up there
  // first and in the caller's context second.
  auto [wait, cancel_wait] = book.waitContext(ctx);
  auto got = reply->Receive(wait);
  cancel_wait();
  if (got) return std::move(*got.value);
  book.cancelAsk(id);
  Error err = wait.Err();
  if (!err) err = ctx.Err();
  return Fail(err ? err : Error::New("question wait ended"));
}

std::shared_ptr<agent::Asker> ApprovalCentre::asker() const { return std::make_shared<controllerAsker>(self_); }

// Hands the user's answers to the Ask call that waits on the reply channel. An id the book does
// not know is ignored.
void ApprovalCentre::AnswerQuestion(std::string_view id, const std::vector<event::AskAnswer>& answers) {
  auto set = book_.resolveAsk(id);
  if (!set.found) return;
  bool any = false;
  // One choice in one question is enough: of three answers with two empty lists, the third still
  // makes this an answer. If no turn is running, an entirely empty answer goes on to the receipt
  // and the reply.
  for (const auto& a : answers) any = any || !a.Selected.empty();
  if (!any && session_->turnRunning()) {
    // Nothing chosen while the turn runs: the user wants it stopped.
    session_->cancelTurn();
    return;
  }
  recordAskDecisionReceipt(id, set.questions, answers);
  if (set.reply) set.reply->TrySend(answers);
}

// Condenses the answers into one line, such as "Colour: red, blue · Size: —", stores it in the
// session as a receipt and announces it as a notice. Without an executor neither happens.
void ApprovalCentre::recordAskDecisionReceipt(std::string_view id, const std::vector<event::AskQuestion>& questions,
                                              const std::vector<event::AskAnswer>& answers) {
  if (!executor_) return;
  std::map<std::string, std::vector<std::string>, std::less<>> selected;
  // If two answers carry the same question id, the later one wins.
  for (const auto& a : answers) selected[a.QuestionID] = a.Selected;
  std::string subject;
  for (const auto& q : questions) {
    // The label falls back from prompt to header to id, so a question with blank texts can still
    // be told apart.
    std::string label = text::Trimmed(q.Prompt);
    if (label.empty()) label = text::Trimmed(q.Header);
    if (label.empty()) label = q.ID;
    std::string value;
    // The loop follows the questions, not the answers: an unanswered question shows a dash, and an
    // answer to an id that was not asked is left out.
    if (auto it = selected.find(q.ID); it != selected.end()) {
      for (size_t i = 0; i < it->second.size(); ++i) {
        if (i) value += ", ";
        value += it->second[i];
      }
    }
    value = text::Trimmed(value);
    if (value.empty()) value = "—";
    if (!subject.empty()) subject += " · ";
    subject += label + ": " + value;
  }
  auto r = std::make_shared<provider::DecisionReceipt>();
  r->ID = std::string(id);
  r->Kind = "ask";
  r->Subject = clipUTF8(text::TrimSpace(subject), 240);
  r->Outcome = "answered";
  // The session takes its receipt through the pointer here, before the event below moves that
  // pointer away.
  if (auto s = executor_->Session()) s->AddDecisionReceipt(*r);
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Text = "Decision recorded: answered";
  e.Code = "decision_receipt";
  e.DecisionReceipt = std::move(r);
  emit(std::move(e));
}

// ---- Replay ----

void ApprovalCentre::emitOpenPromptsLocked(event::Sink& target) {
  // The caller holds promptEmitMu. Events go straight to the target, so subscribers that already
  // saw these prompts do not get them again. Approvals come first, then questions, whichever was
  // raised earlier.
  auto [approvals, asks] = book_.snapshotPrompts();
  for (auto& a : approvals) {
    event::Event e;
    e.Kind = event::Kind::kApprovalRequest;
    e.Approval = std::move(a);
    target.Emit(std::move(e));
  }
  for (auto& q : asks) {
    event::Event e;
    e.Kind = event::Kind::kAskRequest;
    e.Ask = std::move(q);
    target.Emit(std::move(e));
  }
}

void ApprovalCentre::ReplayPendingPromptsWith(const std::function<event::SinkPtr()>& subscribe) {
  if (!subscribe) return;
  // Subscribing inside the lock closes the gap between joining and replaying: a question that Ask
  // emits falls either before the subscription, where the snapshot can supply it, or after it,
  // where the new sink gets it live.
  std::lock_guard emitting(book_.promptEmitMu());
  auto target = subscribe();
  if (target) emitOpenPromptsLocked(*target);
}

void ApprovalCentre::ReplayPendingPrompts() {
  std::lock_guard emitting(book_.promptEmitMu());
  if (auto target = session_->sink()) emitOpenPromptsLocked(*target);
}

// ---- Plan decisions ----

Result<> ApprovalCentre::ResolvePlanDecision(std::string_view id, std::string_view action) {
  std::string trimmed = text::Trimmed(id);
  if (trimmed.empty()) return Fail(Error::New("empty plan approval id"));
  if (action != "exit_plan" && action != "revise_plan" && action != "start_execution")
    return Fail(Errorf("unknown plan decision {}", text::Quote(action)));
  // The lookup is tied to the plan tool, so the id of another tool's approval is reported as no
  // longer pending.
  auto rec = book_.resolveTool(trimmed, "exit_plan_mode");
  if (!rec || !rec->reply) return Fail(Errorf("plan approval {} is no longer pending", text::Quote(trimmed)));
  // The kind is set before the receipt is recorded, because the receipt is made from this record.
  rec->kind = "plan";
  recordDecisionReceipt(executor_.get(), *session_->sink(), action, *rec);
  // Only "start_execution" allows the plan. "exit_plan" and "revise_plan" both send a refusal and
  // differ only in the action given to the receipt.
  rec->reply->TrySend(approvalReply{action == "start_execution", false, false});
  return Ok();
}

// Asks for the plan's approval, then runs it with plan auto-approval switched on. A refusal is not
// an error: it returns an empty Error without calling run.
Error ApprovalCentre::runWithPlannerApproval(const Context& ctx, std::string_view plan,
                                             const std::function<Error(const Context&)>& run) {
  auto d = requestApprovalWithReasonOptions(
      ctx, "exit_plan_mode", "", "Planner requested host approval before execution.", "", HumanDecision::Optional);
  if (d.err) return d.err;
  if (!d.allow) return Error();
  // The approved plan seeds the todo list; a run that leaves it untouched closes it.
  const std::string seed = session_->seedPlanTodos(plan);
  const size_t count = messageCount();
  book_.setPlanAutoApprove(true);
  // The destructor ends auto-approval on each way out, a failed run included.
  struct closeWindow {
    approvalManager& book;
    ~closeWindow() { book.setPlanAutoApprove(false); }
  } close{book_};
  if (Error err = run ? run(ctx) : Error(); err) return err;
  if (!seed.empty() && !session_->hasTodoUpdateSince(static_cast<int64_t>(count))) session_->completePlanTodos(seed);
  return Error();
}

Error plannerPlanApprover::RunWithPlannerApproval(const Context& ctx, std::string_view plan,
                                                  const std::function<Error(const Context&)>& run) {
  // The shared pointer keeps the centre alive for the length of the run.
  auto c = c_.lock();
  if (!c) return Error::New("controller is nil");
  return c->runWithPlannerApproval(ctx, plan, run);
}

// ---- Plan mode ----

bool ApprovalCentre::PlanMode() const {
  std::lock_guard lock(mu_);
  return planMode_;
}

void ApprovalCentre::SetPlanMode(bool on) {
  {
    // The lock covers only the flag and is released before the agent is called, so mu_ is not held
    // inside the agent's code.
    std::lock_guard lock(mu_);
    planMode_ = on;
  }
  // The front agent, when there is one, takes the switch alone; the executor gets it only in its
  // absence.
  if (frontPlanMode_) {
    frontPlanMode_->SetPlanMode(on);
  } else if (executor_) {
    executor_->SetPlanMode(on);
  }
}

size_t ApprovalCentre::messageCount() const {
  if (!executor_) return 0;
  auto s = executor_->Session();
  return s ? s->Len() : 0;
}

}  // namespace qm::control
