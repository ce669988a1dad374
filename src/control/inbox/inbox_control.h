// The inbox of the current session: binding its store as the session path
// changes, the items this runtime owns while they run or steer, the
// operations on stored items, submitting and dispatching queued follow-ups
// as turns, steering a running turn through the inbox, and acknowledging an
// item only once the turn it ran is saved. What it needs of the session it
// belongs to (turn admission, the session path, saving the transcript,
// skills) goes through a narrow view; the turn gate and the sink are the
// session core's.
//
//   InboxControl inbox(std::make_unique<myView>(), core, StartQueuedAtOnce());
//   inbox.rebind();
//   auto receipt = inbox.TryEnqueueFollowup(req);
//   inbox.onTurnDone(turn_err);  // the session's turn finisher
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "control/inbox/inbox.h"
#include "control/services/auto_start.h"
#include "control/state/session_core.h"
#include "control/state/turn_types.h"
#include "event/sink.h"
#include "sessioninbox/sessioninbox.h"
#include "skill/skill.h"

namespace qm::control {

// What a stored item runs as: the text with its references applied, and the
// skill invocations it names, prepared.
struct inboxTurn {
  std::string submit;
  std::string raw;
  std::string display;
  std::string format;               // the response format; "" for none
  std::vector<std::string> images;  // frozen at enqueue
  std::optional<preparedInvocationTurn> invocation;
};

// What the inbox uses of the session it belongs to.
class inboxSession {
 public:
  virtual ~inboxSession() = default;
  virtual std::string sessionPath() const = 0;
  // The branch id of the current session path, stored with each item.
  virtual std::string sessionID() const = 0;
  // Emits through the session while it lives; safe to keep past it.
  virtual std::function<void(event::Event)> detachedEmitter() const = 0;
  // Runs fn on the session's background tasks after delay (at once for
  // zero), unless the session closes or goes first.
  virtual void later(Duration delay, std::function<void()> fn) = 0;
  // The messages the conversation holds.
  virtual size_t messageCount() const = 0;
  // Saves the transcript of a finished turn.
  virtual Error saveTurn() = 0;
  // The enabled skill a slash input ("/name") invokes.
  virtual std::optional<skill::Skill> resolveSkill(std::string_view slash_input) const = 0;
  // The skill's text as an inline invocation without arguments renders it.
  virtual std::string renderSkill(const skill::Skill& s) const = 0;
};

// The turns the inbox starts, steers and cancels.
class inboxTurns {
 public:
  virtual ~inboxTurns() = default;
  virtual bool approvalPending() const = 0;
  // True while a turn runs or is being finished.
  virtual bool turnRunning() const = 0;
  virtual void cancelTurn() = 0;
  // Starts fn as a guarded turn now or refuses it; on_admit runs after
  // admission, before the turn starts.
  virtual TurnAdmission admit(TurnFunc fn, std::function<void()> on_admit) = 0;
  // Runs fn on the caller's task under the turn gate; prepare runs once the
  // gate is held and can refuse the turn. The turn's end reaches onTurnDone.
  virtual Error runSynchronous(const Context& ctx, std::function<Error()> prepare, TurnFunc fn) = 0;
  // Hands the item to the running turn's steering queue (asked under the
  // session's lock, with a turn running); false when the turn did not take it.
  virtual bool steerItem(const std::string& id, std::function<Result<std::string>()> loader) = 0;
  // Withdraws a steer the running turn has not taken yet.
  virtual bool dropSteer(const std::string& id) = 0;
  // The turn that runs a stored item.
  virtual TurnFunc itemTurn(inboxTurn turn) = 0;
  // A goal's next turn the hold kept back waits.
  virtual bool goalContinuationHeld() const = 0;
  // Starts that turn now; false (the turn still held) when it cannot start.
  virtual bool startHeldContinuation() = 0;
};

// The two views; one object may serve as both.
struct inboxViews {
  std::shared_ptr<inboxSession> session;
  std::shared_ptr<inboxTurns> turns;
};

// A set readable without the inbox's mutex.
class ownershipSet {
 public:
  void add(const std::string& id) {
    std::unique_lock l(mu_);
    ids_.insert(id);
  }
  void remove(const std::string& id) {
    std::unique_lock l(mu_);
    ids_.erase(id);
  }
  bool has(std::string_view id) const {
    std::shared_lock l(mu_);
    return ids_.contains(std::string(id));
  }
  void clear() {
    std::unique_lock l(mu_);
    ids_.clear();
  }

 private:
  mutable std::shared_mutex mu_;
  std::set<std::string> ids_;
};

// The binding to the open inbox of the current session.
struct inboxState {
  std::mutex admissionMu;  // one whole submission or steering attempt
  std::mutex mu;           // the fields below
  sessioninbox::Store store;
  std::set<std::string> activeItemIDs;
  // The session's message count when an item was claimed for a turn: a
  // failed turn that added nothing never delivered the item.
  std::map<std::string, int64_t> claimMessageCounts;
  ownershipSet activeOwnership;
  ownershipSet admittingOwnership;
  bool dispatching = false;
  bool dispatchPending = false;
  int dispatchRetryAttempts = 0;
  bool dispatchRetryScheduled = false;
  // The holder resumed the queue: its next pass does not ask again.
  bool holdPassed = false;
};

class InboxControl {
 public:
  // The turn gate and the sink are the session core's; hold is required.
  InboxControl(inboxViews views, SessionCore& core, std::shared_ptr<AutoStartHold> hold);

  // ---- Binding (inbox.cc) ----
  // Binds the store of the current session path; the previous store is
  // paused and closed. A recovered inbox is announced on a task of its own.
  void rebind();
  // Pauses the bound store before the session changes.
  void pauseOnRotate();
  void SetRefFreezer(InboxRefFreezer freezer);

  // ---- Item operations (inbox.cc) ----
  Result<sessioninbox::InboxReceipt> Enqueue(const InboxRequest& req);
  // Recovers the in-flight items no live owner holds, then the snapshot.
  sessioninbox::InboxSnapshot Snapshot();
  Result<std::pair<sessioninbox::InboxItemMeta, sessioninbox::PromptEnvelope>> ReadItem(std::string_view id);
  Result<sessioninbox::InboxItemMeta> UpdateItem(std::string_view id, std::string_view display, std::string_view raw,
                                                 std::string_view submit);
  Result<sessioninbox::InboxItemMeta> AppendItem(std::string_view id, std::string_view text,
                                                 std::string_view idempotency,
                                                 const std::map<std::string, std::string>& extra);
  // A queued steer is withdrawn from the running turn first.
  Error DeleteItem(std::string_view id);
  // Discards the pending items (all or none) and cancels the running turn.
  Error CancelWithItems(const std::vector<std::string>& ids, std::string_view source);
  Error MoveItem(std::string_view id, int64_t index);
  // The non-passive forms dispatch the next item afterwards.
  Error SetPaused(bool paused);
  Error SetPausedPassive(bool paused);
  Error RetryItem(std::string_view id);
  Error RetryItemPassive(std::string_view id);
  Error RefreshReferences(std::string_view id);

  // ---- Submission and dispatch (inbox_dispatch.cc) ----
  Result<sessioninbox::InboxReceipt> TrySubmitItem(std::string_view id);
  Result<sessioninbox::InboxReceipt> TryEnqueueFollowup(InboxRequest req);
  // Runs one queued item as a turn on the caller's task and returns the
  // turn's error (run_inbox_turn.cc).
  Error RunItemTurn(const Context& ctx, std::string_view id);
  // The session's turn finisher: err is the finished turn's error; an item
  // whose message never reached the session is kept "uncertain" instead of
  // being acknowledged.
  void onTurnDone(const Error& err = Error());
  // The item the running turn took, "" for none.
  std::string activeItemID();
  // Starts the next queued item when the session may have become free.
  void maybeDispatch();
  // The hold's own start of a queue it held: the next item starts without
  // asking the hold again; with none queued, the goal's held turn does.
  void ResumeHeld();

  // ---- Skill invocations named with a message (inbox_invocations.cc) ----
  Result<preparedInvocationTurn> prepareInvocationTurn(std::string_view input,
                                                       const std::vector<InboxInvocationRequest>& invocations) const;

  // ---- Steering (inbox_steer.cc) ----
  Result<sessioninbox::InboxReceipt> TryEnqueueAndSteer(InboxRequest req);
  Result<sessioninbox::InboxReceipt> TrySteerItem(std::string_view id);
  // (withdrawn, error): false when the running turn holds no such steer.
  std::pair<bool, Error> DropQueuedSteer(std::string_view id);
  // The agent's reports, through the session's outermost sink.
  void onSteerConsumed(std::string_view id);
  void onUnappliedSteer(std::string_view id);

 private:
  Result<sessioninbox::Store> ensure();
  Result<sessioninbox::Store> adoptLocked(std::string_view path);
  // Ownership, state.mu held for the active set.
  void trackActive(const std::string& id);
  void untrackActive(const std::string& id);
  void untrackActiveSet(const std::vector<std::string>& ids);
  void trackAdmission(const std::string& id);
  void untrackAdmission(const std::string& id);
  bool ownsItem(std::string_view id) const;
  frozenRefs freezeRefs(std::string_view submit, const std::vector<std::string>& explicit_refs);
  Result<sessioninbox::InboxItemMeta> blockAfterWrite(sessioninbox::Store& store, std::string_view id,
                                                      const std::vector<std::string>& errors);
  // 0 idle, 1 started, 2 failed.
  int dispatchOnce();
  void scheduleDispatchRetry();
  void resetDispatchRetries();
  // The turn of an item, or the reason it cannot run.
  Result<std::pair<TurnFunc, std::string>> prepareRun(const sessioninbox::PromptEnvelope& envelope);
  Result<std::pair<sessioninbox::InboxItemMeta, sessioninbox::PromptEnvelope>> readSteerCandidate(
      sessioninbox::Store& store, std::string_view id);
  void unlockSteerAdmission(bool dispatch);

  const std::shared_ptr<inboxSession> session_;
  const std::shared_ptr<inboxTurns> turns_;
  SessionCore& core_;
  const std::shared_ptr<AutoStartHold> hold_;
  inboxState state_;
  std::mutex freezerMu_;
  InboxRefFreezer refFreezer_;  // under freezerMu_
};

}  // namespace qm::control
