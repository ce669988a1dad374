/*
 * Keeps the open tool approvals and question sets by id and decides which requests need no prompt.
 * A requester registers and gets an id and a reply channel; the answering side takes the entry out
 * by that id and finds the same channel in it. Nothing here sends a reply: setMode hands released
 * entries to its caller, and the cancel and clear methods just drop theirs. Lookup and removal
 * share one lock, so an entry is handed out at most once. Methods ending in Locked need mu_ held
 * by the caller, since a std::mutex cannot be locked twice by one thread.
 */
#include "control/approvals/approval_manager.h"

#include <array>

#include "permission/rule.h"
#include "text/strings.h"

namespace qm::control {

namespace {

struct ModeRow {
  std::string_view text;
  std::string_view normal;
};
// Compared with lower-cased input, so each text must be lower case while the normal form need not
// be: "DONTASK" becomes "dontask" and gives "dontAsk".
constexpr std::array<ModeRow, 11> kModes = {{
    {"ask", "ask"},
    {"auto", "auto"},
    {"allow", "auto"},
    {"approve", "auto"},
    {"deny", "dontAsk"},
    {"dontask", "dontAsk"},
    {"dont-ask", "dontAsk"},
    {"yolo", "yolo"},
    {"full", "yolo"},
    {"bypass", "yolo"},
    {"full-access", "yolo"},
}};

// Works on a copy, so the caller's policy keeps its own fallback. With Allow here, a policy made
// with "ask" can still release what it has no objection to.
permission::Policy withAllowFallback(permission::Policy p) {
  p.Mode = permission::Decision::Allow;
  return p;
}

}  // namespace

std::optional<std::string> ParseToolApprovalMode(std::string_view mode) {
  std::string m = text::ToLower(text::TrimSpace(mode));
  for (const auto& row : kModes)
    if (row.text == m) return std::string(row.normal);
  return std::nullopt;
}

std::string normalizeToolApprovalMode(std::string_view mode) { return ParseToolApprovalMode(mode).value_or("ask"); }

// The match is exact and case-sensitive. These tools pass neither by "yolo" in bypassAllowsLocked
// nor by the plan window, and setMode never releases them; session grants follow the shorter list
// in sessionGrantAllowsLocked.
bool isFreshHumanTool(std::string_view tool) {
  return tool == "forget" || tool == "remember" || tool == "config_write" || tool == "exit_plan_mode" ||
         tool == "sandbox_escape" || tool == "mcp_launch" ||
         tool == "hooks_trust";
}

approvalManager::approvalManager(permission::Policy policy, Duration approval_timeout, Clock* clock)
    : policy_(withAllowFallback(std::move(policy))), approval_timeout_(approval_timeout), clock_(clock) {}

std::string approvalManager::mode() const {
  std::lock_guard lock(mu_);
  return normalizeToolApprovalMode(tool_approval_mode_);
}

std::vector<drainedApproval> approvalManager::setMode(std::string_view mode) {
  std::lock_guard lock(mu_);
  tool_approval_mode_ = std::string(mode);
  std::vector<drainedApproval> out;
  // The text is compared as given, as it is in the pre-approval checks, so only the normal forms
  // "auto" and "yolo" take effect here.
  const bool to_auto = mode == "auto", to_yolo = mode == "yolo";
  if (!to_auto && !to_yolo) return out;
  for (auto it = approvals_.begin(); it != approvals_.end();) {
    const pendingApproval& a = it->second;
    // "yolo" also releases entries that require a human; "auto" needs the verdict stored at
    // registration. The tool test is not redundant: an exit_plan_mode entry registered as Optional
    // has fresh false and is held back by its name alone.
    bool release = !a.fresh && !isFreshHumanTool(a.tool) && (to_yolo || (!a.requireHuman && a.autoDrain));
    if (release) {
      // Copy before erasing, because a refers into the entry that erase destroys. The iterator
      // erase returns carries the loop on.
      out.push_back({a.id, a.reply});
      it = approvals_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void approvalManager::setPlanAutoApprove(bool open) {
  std::lock_guard lock(mu_);
  plan_auto_approve_ = open;
}

bool approvalManager::bypassAllowsLocked(std::string_view tool, std::string_view subject,
                                         std::string_view arguments_json) const {
  if (isFreshHumanTool(tool)) return false;
  // Decided before the policy is asked, so no policy rule holds a call back under "yolo".
  if (tool_approval_mode_ == "yolo") return true;
  if (!plan_auto_approve_) return false;
  // The full arguments decide when there are any; otherwise the subject stands in for them.
  auto d = arguments_json.empty() ? policy_.DecideSubject(tool, false, subject)
                                  : policy_.Decide(tool, false, arguments_json);
  return d == permission::Decision::Allow;
}

bool approvalManager::sessionGrantAllowsLocked(std::string_view tool, std::string_view subject) const {
  // Shorter than the list in isFreshHumanTool: a grant for "sandbox_escape" or "config_write" does
  // count, which is how a Fresh request can pass without a prompt.
  if (tool == "forget" || tool == "remember" || tool == "exit_plan_mode") return false;
  for (const auto& grant : granted_)
    if (permission::RuleMatchesString(grant, tool, subject)) return true;
  return false;
}

// Judges by the subject alone, even when the request carries arguments, and ignores both the mode
// and the plan window.
bool approvalManager::autoApprovalWouldAllowLocked(std::string_view tool, std::string_view subject) const {
  if (isFreshHumanTool(tool)) return false;
  return policy_.DecideSubject(tool, false, subject) == permission::Decision::Allow;
}

bool approvalManager::preApproved(std::string_view tool, std::string_view subject,
                                  std::string_view arguments_json) const {
  std::lock_guard lock(mu_);
  return bypassAllowsLocked(tool, subject, arguments_json) || sessionGrantAllowsLocked(tool, subject);
}

bool approvalManager::preApprovedForRequiredHuman(std::string_view tool, std::string_view subject) const {
  std::lock_guard lock(mu_);
  return tool_approval_mode_ == "yolo" || sessionGrantAllowsLocked(tool, subject);
}

bool approvalManager::preApprovedForDecisionOptions(std::string_view tool, std::string_view subject,
                                                    std::string_view arguments_json, HumanDecision human) const {
  std::lock_guard lock(mu_);
  // The checks of the two methods above are repeated rather than called, since those lock mu_
  // themselves.
  if (human == HumanDecision::Fresh) return sessionGrantAllowsLocked(tool, subject);
  if (human == HumanDecision::Required) return tool_approval_mode_ == "yolo" || sessionGrantAllowsLocked(tool, subject);
  return bypassAllowsLocked(tool, subject, arguments_json) || sessionGrantAllowsLocked(tool, subject);
}

// Counts from "1" for approvals and questions together. clearAll does not reset it, so a late
// answer cannot hit a newer request.
std::string approvalManager::nextIDLocked() { return std::to_string(++next_id_); }

std::pair<std::string, ApprovalReplyChannel> approvalManager::registerWithInput(std::string_view tool,
                                                                                std::string_view subject,
                                                                                std::string_view reason,
                                                                                std::string_view arguments_json) {
  return registerDecisionKindWithInput(tool, subject, reason, HumanDecision::Optional, arguments_json, "", nullptr);
}

std::pair<std::string, ApprovalReplyChannel> approvalManager::registerDecisionKindWithInput(
    std::string_view tool, std::string_view subject, std::string_view reason, HumanDecision human,
    std::string_view arguments_json, std::string_view kind, std::shared_ptr<const event::RecoveryApproval> recovery) {
  const bool fresh = human == HumanDecision::Fresh;
  const bool require_human = human == HumanDecision::Required;
  std::lock_guard lock(mu_);
  pendingApproval a;
  a.id = nextIDLocked();
  a.tool = std::string(tool);
  a.subject = std::string(subject);
  a.reason = std::string(reason);
  a.rawInput = std::string(arguments_json);
  a.fresh = fresh;
  a.requireHuman = require_human;
  // Worked out once, here; a later setMode("auto") reads only this flag. An Optional write_file
  // that no rule holds back gets true, while a Required request gets false whatever the policy
  // says.
  a.autoDrain = !fresh && !require_human && autoApprovalWouldAllowLocked(tool, subject);
  a.kind = std::string(kind);
  a.recovery = std::move(recovery);
  // Room for one reply lets the answer be left in the channel even when nobody is receiving yet.
  a.reply = std::make_shared<Channel<approvalReply>>(1);
  // Taken before a is moved into the book, after which its id and reply must not be read. The key
  // in the emplace is still sound: a pair builds its first member before its second.
  auto out = std::make_pair(a.id, a.reply);
  approvals_.emplace(a.id, std::move(a));
  return out;
}

pendingApproval approvalManager::resolve(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = approvals_.find(id);
  if (it == approvals_.end()) return {};
  pendingApproval a = std::move(it->second);
  approvals_.erase(it);
  return a;
}

std::optional<pendingApproval> approvalManager::resolveTool(std::string_view id, std::string_view tool) {
  std::lock_guard lock(mu_);
  auto it = approvals_.find(id);
  // A wrong tool leaves the entry in place, so the proper answer can still find it.
  if (it == approvals_.end() || it->second.tool != tool) return std::nullopt;
  pendingApproval a = std::move(it->second);
  approvals_.erase(it);
  return a;
}

// The requester shares ownership of the channel, so it stays valid after the entry goes. An id
// already resolved is ignored.
void approvalManager::cancel(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = approvals_.find(id); it != approvals_.end()) approvals_.erase(it);
}

void approvalManager::clearKind(std::string_view kind) {
  std::lock_guard lock(mu_);
  // The match is exact: "" would drop the ordinary approvals, as registerWithInput gives them that
  // kind. Questions are not touched.
  std::erase_if(approvals_, [&](const auto& kv) { return kv.second.kind == kind; });
}

std::pair<std::string, AskReplyChannel> approvalManager::registerAsk(std::vector<event::AskQuestion> questions) {
  std::lock_guard lock(mu_);
  std::string id = nextIDLocked();
  auto reply = std::make_shared<Channel<std::vector<event::AskAnswer>>>(1);
  // Starts as queued, which hides it from snapshotPrompts until markAskEmitted. The channel is
  // copied, not moved, because it is returned below.
  asks_.emplace(id, pendingAsk{std::move(questions), reply, true});
  return {id, reply};
}

void approvalManager::markAskEmitted(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = asks_.find(id); it != asks_.end()) it->second.queued = false;
}

void approvalManager::cancelAsk(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = asks_.find(id); it != asks_.end()) asks_.erase(it);
}

resolvedAsk approvalManager::resolveAsk(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = asks_.find(id);
  if (it == asks_.end()) return {};
  // The last value is found; it tells a real entry from the default one returned for an unknown
  // id.
  resolvedAsk out{std::move(it->second.questions), std::move(it->second.reply), it->second.queued, true};
  asks_.erase(it);
  return out;
}

// The session grants, the mode, the plan window and the id counter survive.
void approvalManager::clearAll() {
  std::lock_guard lock(mu_);
  approvals_.clear();
  asks_.clear();
}

bool approvalManager::hasPending() const {
  std::lock_guard lock(mu_);
  // Counts queued questions too, so this can be true while snapshotPrompts returns nothing.
  return !approvals_.empty() || !asks_.empty();
}

std::pair<std::vector<event::Approval>, std::vector<event::Ask>> approvalManager::snapshotPrompts() const {
  std::lock_guard lock(mu_);
  std::vector<event::Approval> approvals;
  // The order is that of the id texts, not of registration: "10" comes before "2".
  for (const auto& [id, a] : approvals_) {
    event::Approval e;
    e.ID = a.id;
    e.Tool = a.tool;
    e.Subject = a.subject;
    e.Reason = a.reason;
    e.RawInput = a.rawInput;
    e.Fresh = a.fresh;
    e.Kind = a.kind;
    e.Recovery = a.recovery;
    approvals.push_back(std::move(e));
  }
  std::vector<event::Ask> asks;
  for (const auto& [id, q] : asks_)
    if (!q.queued) asks.push_back(event::Ask{id, q.questions});
  return {std::move(approvals), std::move(asks)};
}

void approvalManager::grantSession(std::string_view tool, std::string_view subject) {
  std::lock_guard lock(mu_);
  // The rule may reach further than the subject: "go test ./..." is stored as "Bash(go test:*)"
  // and also covers "go test ./pkg". Granting the same rule again changes nothing.
  granted_.insert(permission::SessionGrantRuleForScope(tool, subject));
}

std::vector<std::string> approvalManager::snapshotSessionAuthorizations() const {
  std::lock_guard lock(mu_);
  return {granted_.begin(), granted_.end()};
}

void approvalManager::restoreSessionAuthorizations(const std::vector<std::string>& grants) {
  std::lock_guard lock(mu_);
  // Adds to the grants already held and replaces none.
  granted_.insert(grants.begin(), grants.end());
}

bool approvalManager::isPending(std::string_view id) const {
  std::lock_guard lock(mu_);
  return approvals_.find(id) != approvals_.end();
}

// Needs no lock, as only the constructor sets the time-out and the clock.
std::pair<Context, CancelFunc> approvalManager::waitContext(const Context& ctx) const {
  if (approval_timeout_ > Duration::zero()) return WithTimeout(ctx, approval_timeout_, clock_);
  return {ctx, CancelFunc()};
}

ApprovalAnswer approvalAnswerOf(const approvalReply& f) {
  if (!f.allow) return ApprovalAnswer::Deny;
  // Must come before the single-flag tests, or a reply with both flags would end as
  // AllowPersistent.
  if (f.session && f.persist) return ApprovalAnswer::AllowSessionAndPersistent;
  if (f.persist) return ApprovalAnswer::AllowPersistent;
  return f.session ? ApprovalAnswer::AllowSession : ApprovalAnswer::AllowOnce;
}

approvalReply replyOf(ApprovalAnswer a) {
  const bool session = a == ApprovalAnswer::AllowSession || a == ApprovalAnswer::AllowSessionAndPersistent;
  const bool persist = a == ApprovalAnswer::AllowPersistent || a == ApprovalAnswer::AllowSessionAndPersistent;
  return {a != ApprovalAnswer::Deny, session, persist};
}

std::string approvalNotificationText(std::string_view tool, std::string_view subject) {
  // The subject of a fresh-human tool is left out even when there is one: "remember" gives just
  // "approval needed: remember".
  if (isFreshHumanTool(tool) || subject.empty()) return "approval needed: " + std::string(tool);
  return "approval needed: " + std::string(tool) + " " + std::string(subject);
}

}  // namespace qm::control
