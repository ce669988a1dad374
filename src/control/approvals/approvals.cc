// The approval round trip, the approvers the agent asks, the answers that
// come back through Approve, decision receipts and the prompt lock.
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "control/approvals/approval_centre.h"
#include "json/decode.h"
#include "permission/bash_approval.h"
#include "permission/policy.h"
#include "permission/rule.h"
#include "text/quote.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::control {

namespace {

// Detail of the prompt_queued notice that lockPromptFor sends when a question is held up by
// another prompt.
constexpr std::string_view kPromptQueuedDetail =
    "the assistant asked something while an earlier approval or question was still open; it appears once that one "
    "is answered";
// Shown in the prompt when the escape request brings no reason of its own, or only whitespace.
constexpr std::string_view kEscapeDefaultReason =
    "The OS sandbox could not start this command. Run it unconfined one time? This bypasses OS isolation for this "
    "command only.";
// Travels back as the reason of a normal refusal, not as an Error. It is worded as an instruction
// so that the assistant does not simply try the same command again.
constexpr std::string_view kEscapeDeclined =
    "the user declined to run this command without the OS sandbox - do not retry it unconfined; ask how they would "
    "like to proceed.";
// The file is named: the workspace's own quillmot.toml is one of them.
constexpr std::string_view kConfigWriteReasonFmt =
    "This write targets the Quillmot configuration file {}. It can change providers, sandbox rules, permissions, "
    "and MCP servers for future sessions, so it needs your explicit approval.";
constexpr std::string_view kConfigWriteDeclined =
    "the user declined this Quillmot config write - do not retry it; ask how they would like to proceed.";

// Joins the whitespace-separated words with single spaces, so a value with line breaks or padding
// stays on one line of the prompt. Whitespace alone gives an empty string, which the callers below
// treat as an absent value.
std::string compactText(std::string_view s) {
  std::string out;
  for (auto w : text::Fields(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The first n code points of s, then "..." when there were more.
std::string cutRunes(std::string_view s, size_t n) {
  size_t pos = 0, count = 0;
  while (pos < s.size() && count < n) {
    // The step is at least one byte even if the decoder reports size 0; without that the loop
    // could stand still on malformed input.
    pos += std::max<size_t>(1, text::DecodeRune(s.substr(pos)).size);
    ++count;
  }
  // Exactly n code points count as a fit and get no dots: with n = 3, "abc" stays as it is and
  // "abcd" becomes "abc...".
  if (pos >= s.size()) return std::string(s);
  return std::string(s.substr(0, pos)) + "...";
}

// A missing key and a value of another JSON type both give an empty string, so a wrongly typed
// argument is handled like an absent one instead of making get throw.
std::string stringMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool knownMemoryType(std::string_view t) {
  return t == "user" || t == "feedback" || t == "project" || t == "reference";
}

// Builds the prompt line from whichever arguments are present. For type "User", description "d"
// and body "t" with no name, the result is: Save/update memory [user]: d | body: t. The title
// stands in only when the name is blank.
std::string rememberSubject(const nlohmann::json& args, std::string_view given) {
  std::string out = "Save/update memory";
  bool added = false;
  std::string name = compactText(stringMember(args, "name"));
  if (name.empty()) name = compactText(stringMember(args, "title"));
  if (!name.empty()) {
    out += " " + text::Quote(name);
    added = true;
  }
  // Only a type the caller gave is shown; an absent one is not "project".
  std::string type = text::ToLower(text::TrimSpace(stringMember(args, "type")));
  // A type outside the four known ones is displayed as "project", so arbitrary text from the
  // arguments does not appear between the brackets.
  if (!type.empty()) {
    out += " [" + (knownMemoryType(type) ? type : std::string("project")) + "]";
    added = true;
  }
  std::string desc = compactText(stringMember(args, "description"));
  if (!desc.empty()) {
    out += ": " + cutRunes(desc, 180);
    added = true;
  }
  std::string body = compactText(stringMember(args, "body"));
  if (!body.empty()) {
    // The body needs the colon itself when no description came before it; otherwise a bar
    // separates the two.
    out += desc.empty() ? ": " : " | ";
    out += "body: " + cutRunes(body, 240);
    added = true;
  }
  // With no usable argument the bare heading would tell the user nothing, so the caller's subject
  // is preferred. The heading remains only if that subject is empty too.
  if (!added && !given.empty()) return std::string(given);
  return out;
}

permission::ApproverAnswer answerOf(bool allow, std::string reason = {}, Error err = {}) {
  permission::ApproverAnswer a;
  a.Allow = allow;
  a.Reason = std::move(reason);
  a.Err = std::move(err);
  return a;
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order of this list. The
// front parts read executor_ because o.Executor has already been moved from, and book_ and guard_
// are built from earlier members, so executor_, policy_, session_, hooks_ and book_ must be
// declared ahead of their users.
ApprovalCentre::ApprovalCentre(std::unique_ptr<approvalSession> session, ApprovalCentreOptions o)
    : session_(std::move(session)),
      executor_(std::move(o.Executor)),
      frontEscapes_(FrontRunnerPart<SandboxEscapeApproverSetter>(o.Runner, executor_)),
      frontConfigWrites_(FrontRunnerPart<ConfigWriteApproverSetter>(o.Runner, executor_)),
      frontPlans_(FrontRunnerPart<PlannerPlanApproverSetter>(o.Runner, executor_)),
      frontAsker_(FrontRunnerPart<AskerSetter>(o.Runner, executor_)),
      frontPlanMode_(FrontRunnerPart<PlanModeSetter>(o.Runner, executor_)),
      policy_(std::move(o.Policy)),
      clock_(o.Clock),
      hooks_(std::move(o.Hooks)),
      guardian_(std::move(o.Guardian)),
      subagentGate_(std::move(o.SubagentGate)),
      onRemember_(std::move(o.OnRemember)),
      book_(policy_, o.ApprovalTimeout, o.Clock),
      guard_(*session_, book_, executor_, hooks_, std::move(o.NewRecoveryGate)) {}

// Needs the shared_ptr that owns this very centre, so it can only run after construction. Until
// then gateApprover_ is not set and lockPromptFor has no self_ to give its timer.
void ApprovalCentre::bindSelf(const std::shared_ptr<ApprovalCentre>& self) {
  self_ = self;
  gateApprover_ = std::make_shared<gateApprover>(self_);
  // This aliasing shared_ptr points at the guard_ member but shares ownership of the whole centre,
  // so whoever locks it keeps the centre alive while using the guard.
  guard_.bindSelf(std::shared_ptr<AutoGuardGlue>(self, &self->guard_));
}

void ApprovalCentre::emit(event::Event e) const { session_->sink()->Emit(std::move(e)); }

// The limit counts bytes, not code points. If the cut would land on a continuation byte it moves
// back to the start of that character: "aé" is three bytes, and with limit 2 the result is "a",
// not "a" plus half a character.
std::string clipUTF8(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

// Blank parts are dropped before joining, so the result has no leading, trailing or doubled line
// break, and two blank reasons give an empty string.
std::string combineApprovalReasons(std::string_view a, std::string_view b) {
  std::string out;
  for (auto part : {text::TrimSpace(a), text::TrimSpace(b)}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '\n';
    out += part;
  }
  return out;
}

// Rewrites the subject for three tools whose arguments say more than the subject does. Whatever
// cannot be read (blank or invalid JSON, a non-object, a missing name) falls back to the given
// subject, so this step cannot fail a request.
std::string approvalDisplaySubject(std::string_view tool, std::string_view subject, std::string_view arguments_json) {
  if (tool != "move_file" && tool != "forget" && tool != "remember") return std::string(subject);
  if (text::TrimSpace(arguments_json).empty()) return std::string(subject);
  auto doc = json::Decode(arguments_json);
  if (!doc || !doc->is_object()) return std::string(subject);
  if (tool == "move_file") {
    std::string src = stringMember(*doc, "source_path"), dst = stringMember(*doc, "destination_path");
    // Half a move would mislead the user, so both ends must be present.
    if (src.empty() || dst.empty()) return std::string(subject);
    return src + " -> " + dst;
  }
  if (tool == "forget") {
    std::string name = compactText(stringMember(*doc, "name"));
    if (name.empty()) return std::string(subject);
    return "Archive memory " + text::Quote(name);
  }
  return rememberSubject(*doc, subject);
}

// ---- The round trip ----

approvalDecision ApprovalCentre::requestApprovalDecisionWithOptions(const Context& ctx, std::string_view tool,
                                                                    std::string_view subject, std::string_view reason,
                                                                    std::string_view arguments_json,
                                                                    HumanDecision human) {
  auto& book = book_;
  // Requests already covered by a grant leave here without queueing for the prompt lock.
  if (book.preApprovedForDecisionOptions(tool, subject, arguments_json, human)) return approvalDecision::allowed();
  // One prompt in front of the user; this wait does not watch ctx.
  std::unique_lock prompt(book.promptMu());
  // Asked again because the prompt this call waited behind may have ended in a session grant that
  // covers this request too.
  if (book.preApprovedForDecisionOptions(tool, subject, arguments_json, human)) return approvalDecision::allowed();
  // Hooks get their say while the prompt lock is held and before anything is registered, so a
  // verdict that settles the matter leaves no pending entry behind. Plan approval skips them.
  if (hooks_ && tool != "exit_plan_mode") {
    // For the memory tools the hook learns only the tool name; subject and arguments, which carry
    // the memory's text, are withheld.
    bool memory = tool == "remember" || tool == "forget";
    auto verdict = hooks_->PermissionRequest(ctx, tool, memory ? "" : subject, memory ? "" : arguments_json);
    if (verdict == control::HookRunner::Verdict::Deny) return approvalDecision{};
    // A hook may refuse anything that reaches it, but its allow counts only where a human decision
    // is optional and the tool does not need a fresh one. Otherwise the prompt still appears.
    if (verdict == control::HookRunner::Verdict::Allow && human == HumanDecision::Optional && !isFreshHumanTool(tool))
      return approvalDecision::allowed();
  }
  std::string id;
  ApprovalReplyChannel reply;
  {
    // Registration and event form one step under this lock. The entry must exist before the event
    // goes out, since an answer may arrive as soon as the event is seen.
    std::lock_guard emitting(book.promptEmitMu());
    if (human != HumanDecision::Optional || tool == "exit_plan_mode") {
      std::tie(id, reply) = book.registerDecisionKindWithInput(tool, subject, reason, human, arguments_json,
                                                               tool == "exit_plan_mode" ? "plan" : "", nullptr);
    } else {
      std::tie(id, reply) = book.registerWithInput(tool, subject, reason, arguments_json);
    }
    event::Event e;
    e.Kind = event::Kind::kApprovalRequest;
    e.Approval.ID = id;
    e.Approval.Tool = std::string(tool);
    e.Approval.Subject = std::string(subject);
    e.Approval.Reason = std::string(reason);
    e.Approval.RawInput = std::string(arguments_json);
    // Set for Fresh only; a Required decision is not marked here, although it was registered with
    // its own kind of human decision.
    e.Approval.Fresh = human == HumanDecision::Fresh;
    emit(std::move(e));
  }
  if (hooks_) {
    // The text is built now and captured by value because tool and subject are views into the
    // caller's memory, which may be gone when the task runs.
    session_->go(ctx, [hooks = hooks_, msg = approvalNotificationText(tool, subject)](const Context& c) {
      hooks->Notification(c, msg, "permission_prompt");
    });
  }
  auto [wait, cancel_wait] = book.waitContext(ctx);
  auto got = reply->Receive(wait);
  cancel_wait();
  // Fresh-human tools get no session grant here, with two exceptions: sandbox_escape and
  // config_write, for which the user may settle the same subject for the whole session.
  if (got) {
    // Granted before the prompt lock is released, so a covered request
    // waiting behind this one passes without a prompt of its own.
    if (got.value->allow && got.value->session &&
        (!isFreshHumanTool(tool) || tool == "sandbox_escape" || tool == "config_write"))
      book.grantSession(tool, subject);
    return {got.value->allow, got.value->session, got.value->persist, Error()};
  }
  // Nobody will receive a reply any more, so the pending entry is withdrawn from the book.
  book.cancel(id);
  // The error is taken from the wait, then from the caller's context, then from a fixed text. It
  // must not stay empty, because callers tell a failed wait from a plain refusal by d.err alone.
  Error err = wait.Err();
  if (!err) err = ctx.Err();
  if (!err) err = Error::New("approval wait ended");
  return approvalDecision::failed(err);
}

// Runs the round trip and then acts on the session and persist flags itself, which is why both are
// false in the result: a caller has nothing left to grant or save.
approvalDecision ApprovalCentre::requestApprovalWithReasonOptions(const Context& ctx, std::string_view tool,
                                                                  std::string_view subject, std::string_view reason,
                                                                  std::string_view arguments_json,
                                                                  HumanDecision human) {
  auto d = requestApprovalDecisionWithOptions(ctx, tool, subject, reason, arguments_json, human);
  if (d.err) return approvalDecision::failed(d.err);
  if (d.allow && d.session && !isFreshHumanTool(tool)) book_.grantSession(tool, subject);
  // A persistent answer becomes a rule handed to onRemember_. Without that callback, or for a
  // fresh-human tool, the call is still allowed but nothing is saved.
  if (d.allow && d.persist && !isFreshHumanTool(tool) && onRemember_)
    reportRemembered(onRemember_(permission::RememberRuleForScope(tool, subject)));
  return {d.allow, false, false, Error()};
}

// Tells the user what became of a rule meant to be kept. An error takes precedence over the other
// fields, and only that case is raised to a warning.
void ApprovalCentre::reportRemembered(const RememberResult& r) {
  event::Event e;
  e.Kind = event::Kind::kNotice;
  if (r.Err) {
    e.Level = event::Level::kWarn;
    e.Text = "permission save failed for " + r.Rule + ": " + r.Err.Message();
  } else if (r.Saved) {
    e.Text = "permission saved to " + r.Path + ": " + r.Rule;
  } else if (!text::TrimSpace(r.CoveredBy).empty()) {
    e.Text = "permission already covered in " + r.Path + ": " + r.CoveredBy;
  } else {
    // Neither saved nor covered by another rule: there is nothing to report, so no notice is sent.
    return;
  }
  emit(std::move(e));
}

// ---- The permission approver ----

permission::ApproverAnswer ApprovalCentre::approveWithPolicyReason(const Context& ctx, std::string_view tool,
                                                                   std::string_view given_subject,
                                                                   std::string_view policy_reason,
                                                                   std::string_view arguments_json) {
  // Settled first, so a remember call the session authorises reaches neither the guardian nor the
  // user.
  if (tool == "remember" && allowLowRiskRemember(arguments_json)) return answerOf(true);
  // From here on the display subject is used for the book's lookups, the prompt and any grant.
  // They must agree, or a grant made under one text would not be found under another.
  std::string subject = approvalDisplaySubject(tool, given_subject, arguments_json);
  // Marks bash commands whose real effect cannot be read from their text. They take a stricter
  // path: a separate pre-approval check, no guardian, and a required human decision.
  bool blocked = text::ToLowerASCII(tool) == "bash" &&
                 permission::BashSubjectApprovalBlocker(subject) != permission::ApprovalBlocker::None;
  if (blocked && book_.preApprovedForRequiredHuman(tool, subject)) return answerOf(true);
  if (!blocked && book_.preApproved(tool, subject, arguments_json)) return answerOf(true);
  if (guardian_ && !blocked) {
    auto review = guardian_->review(ctx, tool, arguments_json, executor_ ? executor_->Session() : nullptr);
    // A plan rated high is the user's to settle: the guardian's allow never is.
    const bool humanOnly = isFreshHumanTool(tool) || permission::subjectRequiresHuman(tool, given_subject) ||
                           permission::subjectRequiresHuman(tool, subject);
    // The guardian can only spare the user a prompt. If it errs, does not approve, or the call
    // needs a human, the user is asked, with the guardian's reason added below the policy's.
    if (review.Approved && !review.Err && !humanOnly) return answerOf(true);
    std::string reason = combineApprovalReasons(policy_reason, review.Reason);
    auto d = requestApprovalWithReasonOptions(ctx, tool, subject, reason, arguments_json, HumanDecision::Optional);
    // This path returns the combined reason with a refusal, so the caller also learns what the
    // guardian said; the paths without a guardian return an empty one.
    if (d.err) return answerOf(false, reason, d.err);
    if (d.allow) return answerOf(true);
    return answerOf(false, reason);
  }
  if (!blocked) {
    auto d =
        requestApprovalWithReasonOptions(ctx, tool, subject, policy_reason, arguments_json, HumanDecision::Optional);
    return answerOf(d.allow, "", d.err);
  }
  // HumanDecision::Required keeps a hook's allow from standing in for the user, as only Optional
  // requests accept it.
  std::string reason = combineApprovalReasons(policy_reason, kNestedExecutionReason);
  auto d = requestApprovalWithReasonOptions(ctx, tool, subject, reason, arguments_json, HumanDecision::Required);
  return answerOf(d.allow, "", d.err);
}

// The risk judgement belongs to the session; the centre only passes the raw arguments on.
bool ApprovalCentre::allowLowRiskRemember(std::string_view arguments_json) {
  return session_->authorizeAutoRemember(arguments_json);
}

// The approver does not own the centre. If the centre is already gone, the call is refused with an
// error instead of touching a dead object; otherwise the lock keeps it alive until the answer is
// in.
permission::ApproverAnswer gateApprover::ApproveWithPolicyReason(const Context& ctx, std::string_view tool,
                                                                 std::string_view subject,
                                                                 std::string_view policy_reason,
                                                                 std::string_view arguments_json) {
  auto c = c_.lock();
  if (!c) return answerOf(false, "", Error::New("controller is nil"));
  return c->approveWithPolicyReason(ctx, tool, subject, policy_reason, arguments_json);
}

permission::ApproverAnswer gateApprover::ApproveWithReason(const Context& ctx, std::string_view tool,
                                                           std::string_view subject, std::string_view arguments_json) {
  return ApproveWithPolicyReason(ctx, tool, subject, "", arguments_json);
}

// Serves callers of the plain interface: Allow and Err pass through, while the reason is dropped.
permission::ApproverAnswer gateApprover::Approve(const Context& ctx, std::string_view tool, std::string_view subject,
                                                 std::string_view arguments_json) {
  auto a = ApproveWithPolicyReason(ctx, tool, subject, "", arguments_json);
  a.Reason.clear();
  return a;
}

// ---- Sandbox escapes and configuration writes ----

namespace {

// The text is both what the user reads and the key of a session grant, so changing it changes
// which grants match. Outer whitespace is trimmed, so " ls " and "ls" share a grant.
std::string escapeSubject(const sandbox::EscapeRequest& req) {
  auto cmd = text::TrimSpace(req.Command);
  if (cmd.empty()) return "run shell command unconfined once";
  return "run unconfined once: " + std::string(cmd);
}

std::string configWriteSubject(const tool::ConfigWriteRequest& req) {
  return "write Quillmot config: " + std::string(text::TrimSpace(req.Path));
}

}  // namespace

// A failed wait becomes a failed Result, while a user's no is a successful Result holding false
// and a reason. Callers must keep the two apart.
Result<sandbox::EscapeDecision> sandboxEscapeApprover::ApproveSandboxEscape(const Context& ctx,
                                                                            const sandbox::EscapeRequest& req) {
  auto c = c_.lock();
  if (!c) return Fail(Error::New("controller is nil"));
  std::string subject = escapeSubject(req);
  std::string reason(text::TrimSpace(req.Reason));
  if (reason.empty()) reason = kEscapeDefaultReason;
  auto d =
      c->requestApprovalDecisionWithOptions(ctx, "sandbox_escape", subject, reason, req.Args, HumanDecision::Fresh);
  if (d.err) return Fail(d.err);
  if (!d.allow) return sandbox::EscapeDecision{false, std::string(kEscapeDeclined)};
  if (d.session) c->book().grantSession("sandbox_escape", subject);
  return sandbox::EscapeDecision{true, ""};
}

Result<std::vector<event::AskAnswer>> controllerAsker::Ask(const Context& ctx,
                                                          const std::vector<event::AskQuestion>& questions) {
  auto c = c_.lock();
  if (!c) return Fail(Error::New("controller is nil"));
  return c->Ask(ctx, questions);
}

// Answers from existing grants without prompting. It must build its subject with the same function
// as the approval above, or a grant would go unnoticed.
bool sandboxEscapeApprover::SandboxEscapeSessionAllowed(const Context&, const sandbox::EscapeRequest& req) {
  auto c = c_.lock();
  return c && c->book().preApprovedForDecisionOptions("sandbox_escape", escapeSubject(req), "", HumanDecision::Fresh);
}

Result<tool::ConfigWriteDecision> managedConfigWriteApprover::ApproveManagedConfigWrite(
    const Context& ctx, const tool::ConfigWriteRequest& req) {
  auto c = c_.lock();
  if (!c) return Fail(Error::New("controller is nil"));
  std::string subject = configWriteSubject(req);
  // The request carries just a path, so the arguments shown with the prompt are made up here. They
  // keep the path as given, while subject and reason use the trimmed one.
  nlohmann::json args = {{"path", req.Path}};
  // With fmt::runtime the template is not checked at compile time: a second placeholder in it
  // would throw when a config write is requested. Braces inside the path are harmless, being part
  // of an argument.
  const std::string reason = fmt::format(fmt::runtime(kConfigWriteReasonFmt), text::TrimSpace(req.Path));
  auto d =
      c->requestApprovalDecisionWithOptions(ctx, "config_write", subject, reason, args.dump(), HumanDecision::Fresh);
  if (d.err) return Fail(d.err);
  if (!d.allow) return tool::ConfigWriteDecision{false, std::string(kConfigWriteDeclined)};
  if (d.session) c->book().grantSession("config_write", subject);
  return tool::ConfigWriteDecision{true, ""};
}

// Like the escape check, a lookup that opens no prompt and is false once the centre is gone.
bool managedConfigWriteApprover::ManagedConfigWriteSessionAllowed(const Context&, const tool::ConfigWriteRequest& req) {
  auto c = c_.lock();
  return c &&
         c->book().preApprovedForDecisionOptions("config_write", configWriteSubject(req), "", HumanDecision::Fresh);
}

// ---- Answers ----

void ApprovalCentre::Approve(std::string_view id, ApprovalAnswer answer) {
  const approvalReply reply = replyOf(answer);
  const bool allow = reply.allow;
  // Recovery prompts share this entry point but are settled by the guard. They are tried first and
  // return early, so such an id does not reach the book.
  auto gate = guard_.recoveryGate();
  if (gate && gate->HasApproval(id)) {
    (void)guard_.ResolveRecovery(id, allow ? "continue" : "revise", "");
    return;
  }
  auto rec = book_.resolve(id);
  // Without a reply channel there is no waiting request to answer, so the call has no effect and
  // leaves no receipt.
  if (!rec.reply) return;
  std::string outcome;
  if (rec.tool == "exit_plan_mode") {
    outcome = allow ? "start_execution" : "revise_plan";
  } else {
    // A refusal wins over the other flags, and persist wins over session: allow with both flags
    // set is recorded as allow_persistent.
    outcome = !allow ? "deny" : reply.persist ? "allow_persistent" : reply.session ? "allow_session" : "allow_once";
  }
  // Recorded before the reply is sent, so the receipt precedes whatever the released request does
  // next.
  recordDecisionReceipt(executor_.get(), *session_->sink(), outcome, rec);
  rec.reply->TrySend(reply);
}

// Leaves a trace of the decision in two places, the session and the event stream. Without an
// executor or a reply channel it does nothing.
void recordDecisionReceipt(Executor* executor, event::Sink& sink, std::string_view outcome,
                           const pendingApproval& record) {
  if (!executor || !record.reply) return;
  auto r = std::make_shared<provider::DecisionReceipt>();
  // A recorded kind takes precedence; otherwise the tool name decides between "plan" and "tool".
  r->Kind = !record.kind.empty() ? record.kind : record.tool == "exit_plan_mode" ? "plan" : "tool";
  r->ID = record.id;
  r->Tool = text::Trimmed(record.tool);
  r->Subject = clipUTF8(text::TrimSpace(record.subject), 240);
  r->Outcome = text::Trimmed(outcome);
  // The session gets its own copy, since the pointer itself moves into the event below. With no
  // session the notice is still sent.
  if (auto s = executor->Session()) s->AddDecisionReceipt(*r);
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Code = "decision_receipt";
  e.Text = "Decision recorded: " + r->Outcome;
  e.DecisionReceipt = std::move(r);
  sink.Emit(std::move(e));
}

// ---- The prompt lock of questions ----

bool ApprovalCentre::lockPromptFor(const Context& ctx, std::string_view what) {
  // True means the caller now holds the prompt lock and must release it; false means the wait
  // ended without it. A free lock is taken at once, with no timer started.
  promptLock& lock = book_.promptMu();
  if (lock.try_lock()) return true;
  // Still waiting after a while: say what holds the question back.
  auto waiting = std::make_shared<std::atomic<bool>>(true);
  std::weak_ptr<ApprovalCentre> weak = self_;
  // The callback may outlive this call, so it holds the centre weakly and owns its copies of the
  // text and the flag. It stays silent if the wait is over, the context is done or the centre is
  // gone.
  auto timer = clock().AfterFunc(std::chrono::seconds(3), [weak, waiting, ctx, text = std::string(what)] {
    auto self = weak.lock();
    if (!self || !waiting->load() || ctx.Done()) return;
    event::Event e;
    e.Kind = event::Kind::kNotice;
    e.Code = "prompt_queued";
    e.Detail = std::string(kPromptQueuedDetail);
    e.Text = "A " + text + " is waiting for you to answer the prompt ahead of it.";
    self->emit(std::move(e));
  });
  const bool got = lock.lock(ctx);
  // Cleared before Stop, because a callback that is already running can no longer be stopped but
  // will still see the flag if it has not yet checked it.
  waiting->store(false);
  timer->Stop();
  return got;
}

}  // namespace qm::control
