// Questions of the ask tool, the replay of open prompts to late subscribers,
// plan decisions and the planner approver, plan mode, presets, languages and
// the small operations the turn orchestration uses.
#include <charconv>

#include "config/config.h"
#include "control/controller.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::control {

// ---- Questions ----

Result<std::vector<event::AskAnswer>> Controller::Ask(const Context& ctx,
                                                      const std::vector<event::AskQuestion>& questions) {
  auto& book = *approval_;
  // Registered before waiting for the prompt lock, so each way out without an answer has to
  // withdraw the question from the book again.
  auto [id, reply] = book.registerAsk(questions);
  if (!lockPromptFor(ctx, "question")) {
    book.cancelAsk(id);
    return Fail(ctx.Err());
  }
  // lockPromptFor returned with the mutex held, and adopt_lock takes it over without locking
  // twice. It stays held until this function returns, so another prompt that needs it waits until
  // this question is over.
  std::unique_lock prompt(book.promptMu(), std::adopt_lock);
  {
    // Marking and emitting share the mutex that the replay functions hold. A subscriber that joins
    // meanwhile therefore comes before or after both steps, not between them.
    std::lock_guard emitting(book.promptEmitMu());
    book.markAskEmitted(id);
    event::Event e;
    e.Kind = event::Kind::kAskRequest;
    e.Ask.ID = id;
    e.Ask.Questions = questions;
    emit(std::move(e));
  }
  auto [wait, cancel_wait] = book.waitContext(ctx);
  auto got = reply->Receive(wait);
  // Released on both outcomes, since the derived context is of no use once Receive has returned.
  cancel_wait();
  if (got) return std::move(*got.value);
  book.cancelAsk(id);
  Error err = wait.Err();
  // Falls back from the wait's error to the caller's and then to a fixed text, so a failure does
  // not carry an empty error.
  if (!err) err = ctx.Err();
  return Fail(err ? err : Error::New("question wait ended"));
}

void Controller::AnswerQuestion(std::string_view id, const std::vector<event::AskAnswer>& answers) {
  auto set = approval_->resolveAsk(id);
  if (!set.found) return;
  bool any = false;
  for (const auto& a : answers) any = any || !a.Selected.empty();
  // On this path nothing is recorded and no reply is sent. With no turn running, an empty
  // selection is treated as an ordinary answer and delivered.
  if (!any && turns_.TurnRunning()) {
    // Nothing chosen while the turn runs: the user wants it stopped.
    turns_.Cancel();
    return;
  }
  // Recorded before the reply goes out, so the receipt is in the session before the waiting Ask
  // can wake and the conversation moves on.
  recordAskDecisionReceipt(id, set.questions, answers);
  if (set.reply) set.reply->TrySend(answers);
}

// Condenses the answers into one line and files it both in the session and as a notice. A question
// "Color?" answered with red and blue, and a question "Size?" left open, give "Color?: red, blue ·
// Size?: —".
void Controller::recordAskDecisionReceipt(std::string_view id, const std::vector<event::AskQuestion>& questions,
                                          const std::vector<event::AskAnswer>& answers) {
  if (!executor_) return;
  std::map<std::string, std::vector<std::string>, std::less<>> selected;
  // If two answers name the same question, the later one replaces the earlier.
  for (const auto& a : answers) selected[a.QuestionID] = a.Selected;
  std::string subject;
  // Goes by the questions, not the answers: the order is the one asked, open questions still
  // appear, and answers to unknown ids drop out.
  for (const auto& q : questions) {
    std::string label = text::Trimmed(q.Prompt);
    if (label.empty()) label = text::Trimmed(q.Header);
    if (label.empty()) label = q.ID;
    std::string value;
    if (auto it = selected.find(q.ID); it != selected.end()) {
      for (size_t i = 0; i < it->second.size(); ++i) {
        if (i) value += ", ";
        value += it->second[i];
      }
    }
    value = text::Trimmed(value);
    // Covers a missing answer, an empty selection and one made of blanks alike.
    if (value.empty()) value = "—";
    if (!subject.empty()) subject += " · ";
    subject += label + ": " + value;
  }
  auto r = std::make_shared<provider::DecisionReceipt>();
  r->ID = std::string(id);
  r->Kind = "ask";
  r->Subject = clipUTF8(text::TrimSpace(subject), 240);
  r->Outcome = "answered";
  // The session gets its receipt before the event does, because the move below leaves r empty.
  if (auto s = executor_->Session()) s->AddDecisionReceipt(*r);
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Text = "Decision recorded: answered";
  e.Code = "decision_receipt";
  e.DecisionReceipt = std::move(r);
  emit(std::move(e));
}

// ---- Replay ----

void Controller::emitOpenPromptsLocked(event::Sink& target) {
  // Both callers hold promptEmitMu, so no question can be marked or emitted between this snapshot
  // and the last Emit. Approvals are sent before questions, whatever order they were opened in.
  auto [approvals, asks] = approval_->snapshotPrompts();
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

void Controller::ReplayPendingPromptsWith(const std::function<event::SinkPtr()>& subscribe) {
  if (!subscribe) return;
  // Taken before subscribing: a question emitted earlier is in the snapshot, and a later one
  // reaches the new subscriber live. subscribe runs under this lock and holds up new questions
  // meanwhile, so it should be quick.
  std::lock_guard emitting(approval_->promptEmitMu());
  auto target = subscribe();
  if (target) emitOpenPromptsLocked(*target);
}

// Sends to the controller's own sink, so a listener there that already saw a prompt gets it again.
void Controller::ReplayPendingPrompts() {
  std::lock_guard emitting(approval_->promptEmitMu());
  auto target = sink();
  if (target) emitOpenPromptsLocked(*target);
}

// ---- Plan decisions ----

Result<> Controller::ResolvePlanDecision(std::string_view id, std::string_view action) {
  std::string trimmed = text::Trimmed(id);
  if (trimmed.empty()) return Fail(Error::New("empty plan approval id"));
  // The action is checked before the approval is resolved, so a misspelled one leaves the plan
  // pending. Only the id is trimmed; the action must match exactly.
  if (action != "exit_plan" && action != "revise_plan" && action != "start_execution")
    return Fail(Errorf("unknown plan decision {}", text::Quote(action)));
  auto rec = approval_->resolveTool(trimmed, "exit_plan_mode");
  if (!rec || !rec->reply) return Fail(Errorf("plan approval {} is no longer pending", text::Quote(trimmed)));
  // Set before the receipt is recorded, since the record is passed along with it.
  rec->kind = "plan";
  recordDecisionReceipt(action, *rec);
  // Only "start_execution" allows the plan. The other two send the same refusal and differ just in
  // the action on the receipt.
  rec->reply->TrySend(approvalReply{action == "start_execution", false, false});
  return Ok();
}

Error Controller::runWithPlannerApproval(const Context& ctx, std::string_view plan,
                                         const std::function<Error(const Context&)>& run) {
  auto d = requestApprovalWithReasonOptions(ctx, "exit_plan_mode", "",
                                            "Planner requested host approval before execution.", "", {});
  if (d.err) return d.err;
  // A refusal is not an error: run is not called, and the caller gets the same empty error as
  // after a completed run.
  if (!d.allow) return Error();
  // The approved plan seeds the todo list; a run that leaves it untouched closes it.
  const std::string seed = turns_.seedPlanTodos(plan);
  // Counted after the seeding, so only messages from here on can show that run updated the list.
  const size_t count = sessionMessageCount();
  approval_->setPlanAutoApprove(true);
  // Ends the automatic approval on every way out, including an error return or an exception, so it
  // cannot outlast this plan.
  struct closeWindow {
    approvalManager& book;
    ~closeWindow() { book.setPlanAutoApprove(false); }
  } close{*approval_};
  if (Error err = run ? run(ctx) : Error(); err) return err;
  if (!seed.empty() && !turns_.hasTodoUpdateSince(static_cast<int64_t>(count))) turns_.completePlanTodos(seed);
  return Error();
}

Error plannerPlanApprover::RunWithPlannerApproval(const Context& ctx, std::string_view plan,
                                                  const std::function<Error(const Context&)>& run) {
  // Holds the controller for the length of the call; one that is already gone becomes an error.
  auto c = c_.lock();
  if (!c) return Error::New("controller is nil");
  return c->runWithPlannerApproval(ctx, plan, run);
}

// ---- Plan mode, presets, languages ----

bool Controller::PlanMode() const {
  std::lock_guard lock(mu_);
  return planMode_;
}

// The lock covers only the field and is released before the runner or executor is called, so mu_
// is not held while their code runs. The executor is told only when the runner does not take plan
// mode itself.
void Controller::applyPlanMode(bool on) {
  {
    std::lock_guard lock(mu_);
    planMode_ = on;
  }
  if (auto* r = dynamic_cast<PlanModeSetter*>(runner_.get())) {
    r->SetPlanMode(on);
  } else if (executor_) {
    executor_->SetPlanMode(on);
  }
}

// Maps "full" and blank to "balanced" and "economy" to "light"; other names go on as typed. The
// stored profile has its own words: " Economy " reaches the runner as "light" and is stored as
// "economy", while an unknown name is stored as "balanced".
void Controller::SetAgentPreset(std::string_view preset) {
  std::string p = text::Trimmed(preset);
  if (p.empty()) p = "balanced";
  std::string lower = text::ToLower(p);
  if (lower == "full") p = "balanced";
  if (lower == "economy") p = "light";
  if (auto* r = dynamic_cast<AgentPresetHolder*>(runner_.get())) r->SetAgentPreset(p);
  // Runner and executor may be the same object, which must not be told twice.
  if (executor_ && static_cast<agent::Runner*>(executor_.get()) != runner_.get()) executor_->SetAgentPreset(p);
  lower = text::ToLower(p);
  std::lock_guard lock(mu_);
  runtimeProfile_ = (lower == "light" || lower == "economy") ? "economy"
                    : lower == "vedidadu"                    ? "vedidadu"
                                                             : "balanced";
}

// Asks the executor first, then the runner. Only without either is the name derived from the
// stored profile, where "economy" turns back into "light".
std::string Controller::AgentPreset() const {
  if (executor_) return executor_->AgentPreset();
  if (auto* r = dynamic_cast<AgentPresetHolder*>(runner_.get())) return r->AgentPreset();
  std::lock_guard lock(mu_);
  if (runtimeProfile_ == "economy") return "light";
  if (runtimeProfile_ == "vedidadu") return "vedidadu";
  return "balanced";
}

std::string Controller::RuntimeProfile() const {
  std::lock_guard lock(mu_);
  return runtimeProfile_;
}

void Controller::SetResponseLanguage(std::string_view lang) {
  std::string l = config::NormalizeLanguage(lang);
  {
    std::lock_guard lock(mu_);
    responseLanguage_ = l;
  }
  if (auto* r = dynamic_cast<LanguageSetter*>(runner_.get())) {
    r->SetResponseLanguage(l);
  } else if (executor_) {
    executor_->SetResponseLanguage(l);
  }
}

void Controller::SetReasoningLanguage(std::string_view lang) {
  std::string l = config::NormalizeReasoningLanguage(lang);
  {
    std::lock_guard lock(mu_);
    reasoningLanguage_ = l;
  }
  if (auto* r = dynamic_cast<LanguageSetter*>(runner_.get())) {
    r->SetReasoningLanguage(l);
  } else if (executor_) {
    executor_->SetReasoningLanguage(l);
  }
}

std::pair<std::string, std::string> Controller::displayLanguages() const {
  // Both are read under one lock, so the pair belongs to a single moment; the response language
  // comes first.
  std::lock_guard lock(mu_);
  return {responseLanguage_, reasoningLanguage_};
}

size_t Controller::sessionMessageCount() const {
  if (!executor_) return 0;
  auto s = executor_->Session();
  return s ? s->Len() : 0;
}

// ---- /rewind ----

Result<std::pair<int64_t, RewindScope>> parseRewind(std::string_view args, const std::vector<Checkpoint>& checkpoints) {
  auto words = text::Fields(args);
  if (words.empty()) {
    // Without arguments the last checkpoint in the list is chosen, for code and conversation
    // together.
    if (checkpoints.empty()) return Fail(Error::New("no checkpoints available"));
    return std::pair{checkpoints.back().Turn, RewindScope::Both};
  }
  std::string_view w = words[0];
  std::string_view digits = w;
  bool negative = false;
  // std::from_chars accepts no leading plus, so the sign is taken off here and applied after
  // parsing: "-3" is read as 3 and then negated.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t turn = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), turn);
  // The end check rejects trailing text such as "12x", where parsing stops at the x. A number that
  // is too large is still consumed whole, so it passes here and gets the range error below.
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return Fail(Error::WithCause(fmt::format("invalid turn: strconv.Atoi: parsing {}: invalid syntax", text::Quote(w)),
                                 Error::New("invalid syntax")));
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail(
        Error::WithCause(fmt::format("invalid turn: strconv.Atoi: parsing {}: value out of range", text::Quote(w)),
                         Error::New("value out of range")));
  }
  if (negative) turn = -turn;
  // The turn is not compared with the checkpoints, so a number without one is returned as well.
  // Words after the scope are ignored.
  if (words.size() == 1) return std::pair{turn, RewindScope::Both};
  std::string scope = text::ToLower(words[1]);
  if (scope == "both") return std::pair{turn, RewindScope::Both};
  if (scope == "code") return std::pair{turn, RewindScope::Code};
  if (scope == "conversation") return std::pair{turn, RewindScope::Conversation};
  return Fail(Errorf("unknown scope {}", text::Quote(words[1])));
}

}  // namespace qm::control
