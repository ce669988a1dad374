// The controller's book of what waits for a human: open tool approvals and
// question sets, each with its own reply channel, plus the session grants,
// the tool approval mode, the plan window and the approval time-out, and the
// judgement of which requests need no human at all.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "event/payload.h"
#include "permission/policy.h"

namespace qm::control {

// "ask", "auto", "dontAsk" or "yolo"; any other text gives "ask".
std::string normalizeToolApprovalMode(std::string_view mode);
// The normal form of an accepted text; nothing for any other (the empty one included).
std::optional<std::string> ParseToolApprovalMode(std::string_view mode);

// Calls only a fresh human decision may allow.
bool isFreshHumanTool(std::string_view tool);

// Who may settle an approval request besides the user's answer to its prompt.
enum class HumanDecision {
  Optional,  // rules, the mode, session grants and hooks may
  Required,  // only "yolo" or a session grant may
  Fresh,     // only a session grant may; the prompt shows it as fresh
};

// How the prompts of a session are answered.
enum class Prompting {
  Interactive,  // someone is there to answer them
  Headless,     // nobody is: a controller without a window
};

// The prompt lock: a question may take it on one task and release it on
// another (when its asker gave up first), which a std::mutex forbids.
class promptLock {
 public:
  void lock() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard l(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  // Waits for the lock until ctx ends; false (not held) then.
  bool lock(const Context& ctx) {
    const uint64_t reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !held_ || ctx.Done(); });
    const bool got = !held_;
    if (got) held_ = true;
    l.unlock();
    ctx.RemoveOnDone(reg);
    return got;
  }
  // May be called from another thread than the one that locked.
  void unlock() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

struct approvalReply {
  bool allow = false;    // false: refused
  bool session = false;  // and granted for the session
  bool persist = false;  // and remembered persistently
};
using ApprovalReplyChannel = std::shared_ptr<Channel<approvalReply>>;

// The user's answer to one approval.
enum class ApprovalAnswer {
  Deny,
  AllowOnce,
  AllowSession,               // and granted for the session
  AllowPersistent,            // and remembered persistently
  AllowSessionAndPersistent,  // both
};
// The answer of the three flags the front end sends; a refusal is Deny
// whatever else they say.
ApprovalAnswer approvalAnswerOf(const approvalReply& flags);
approvalReply replyOf(ApprovalAnswer answer);
using AskReplyChannel = std::shared_ptr<Channel<std::vector<event::AskAnswer>>>;

struct pendingApproval {
  std::string id;
  std::string tool;     // or a pseudo-tool such as "sandbox_escape"
  std::string subject;  // shown to the user
  std::string reason;
  std::string rawInput;       // the manager's own copy of the arguments
  bool fresh = false;         // only a session grant may pre-approve it
  bool requireHuman = false;  // only "yolo" or a session grant may
  bool autoDrain = false;     // a switch to "auto" releases it
  std::string kind;           // "", "plan" or "recovery"
  std::shared_ptr<const event::RecoveryApproval> recovery;
  ApprovalReplyChannel reply;  // null for an unknown id
};

struct drainedApproval {
  std::string id;
  ApprovalReplyChannel reply;
};

struct resolvedAsk {
  std::vector<event::AskQuestion> questions;
  AskReplyChannel reply;
  bool queued = false;
  bool found = false;
};

// Session grants carried from a controller to its replacement.
struct SessionAuthorizations {
  std::vector<std::string> Grants;
};

class approvalManager {
 public:
  // policy: a copy of the controller's permission policy; zero time-out waits without limit.
  // clock (null: the default clock) times the approval time-out.
  explicit approvalManager(permission::Policy policy = {}, Duration approval_timeout = Duration::zero(),
                           Clock* clock = nullptr);

  std::string mode() const;
  // Stores the mode (callers pass a normal form) and takes out what it releases;
  // the caller answers each with allow once.
  std::vector<drainedApproval> setMode(std::string_view mode);
  void setPlanAutoApprove(bool open);

  bool preApproved(std::string_view tool, std::string_view subject, std::string_view arguments_json) const;
  bool preApprovedForRequiredHuman(std::string_view tool, std::string_view subject) const;
  bool preApprovedForDecisionOptions(std::string_view tool, std::string_view subject, std::string_view arguments_json,
                                     HumanDecision human) const;

  std::pair<std::string, ApprovalReplyChannel> registerWithInput(std::string_view tool, std::string_view subject,
                                                                 std::string_view reason,
                                                                 std::string_view arguments_json);
  std::pair<std::string, ApprovalReplyChannel> registerDecisionKindWithInput(
      std::string_view tool, std::string_view subject, std::string_view reason, HumanDecision human,
      std::string_view arguments_json, std::string_view kind, std::shared_ptr<const event::RecoveryApproval> recovery);
  // Takes the approval out of the book; an unknown id gives an entry without channel.
  pendingApproval resolve(std::string_view id);
  std::optional<pendingApproval> resolveTool(std::string_view id, std::string_view tool);
  void cancel(std::string_view id);
  // Whether the approval of that id is still in the book.
  bool isPending(std::string_view id) const;
  void clearKind(std::string_view kind);

  std::pair<std::string, AskReplyChannel> registerAsk(std::vector<event::AskQuestion> questions);
  void markAskEmitted(std::string_view id);
  void cancelAsk(std::string_view id);
  resolvedAsk resolveAsk(std::string_view id);

  // Drops everything without sending; the requesters end through their contexts.
  void clearAll();
  bool hasPending() const;
  // Open prompts for a late subscriber; a question not yet emitted is left out.
  std::pair<std::vector<event::Approval>, std::vector<event::Ask>> snapshotPrompts() const;

  void grantSession(std::string_view tool, std::string_view subject);
  std::vector<std::string> snapshotSessionAuthorizations() const;
  void restoreSessionAuthorizations(const std::vector<std::string>& grants);

  // The requester's wait: ctx, limited by the approval time-out when there is one.
  std::pair<Context, CancelFunc> waitContext(const Context& ctx) const;

  // Held while one prompt is in front of the user.
  promptLock& promptMu() { return prompt_mu_; }
  // Held while a prompt is emitted or open prompts are replayed.
  std::mutex& promptEmitMu() { return prompt_emit_mu_; }

 private:
  bool bypassAllowsLocked(std::string_view tool, std::string_view subject, std::string_view arguments_json) const;
  bool sessionGrantAllowsLocked(std::string_view tool, std::string_view subject) const;
  bool autoApprovalWouldAllowLocked(std::string_view tool, std::string_view subject) const;
  std::string nextIDLocked();

  const permission::Policy policy_;  // fallback forced to allow
  mutable std::mutex mu_;
  std::map<std::string, pendingApproval, std::less<>> approvals_;
  struct pendingAsk {
    std::vector<event::AskQuestion> questions;
    AskReplyChannel reply;
    bool queued = true;  // until the question event has gone out
  };
  std::map<std::string, pendingAsk, std::less<>> asks_;
  std::set<std::string, std::less<>> granted_;
  uint64_t next_id_ = 0;
  std::string tool_approval_mode_ = "ask";
  Duration approval_timeout_;
  Clock* clock_;
  bool plan_auto_approve_ = false;
  promptLock prompt_mu_;
  std::mutex prompt_emit_mu_;
};

// The Notification hook's message for an approval.
std::string approvalNotificationText(std::string_view tool, std::string_view subject);

}  // namespace qm::control
