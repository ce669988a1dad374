// The records of the controller's turns: admission results, the turn gate,
// the per-turn completion record, and the services a turn calls that other
// parts of the controller (session lifecycle, saves, checkpoints, inbox,
// memory, extensions) provide. Every service is optional: an empty one does
// nothing, so a controller without them still runs whole turns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/budget.h"
#include "agent/session.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "event/payload.h"
#include "provider/message.h"
#include "sandbox/shell.h"

namespace qm::hook {
class Runner;
}

namespace qm::control {

// All user-started work runs as one of these.
using TurnFunc = std::function<Error(const Context&)>;

enum class TurnAdmission : int {
  Started = 0,
  Parked = 1,
  Busy = 2,
  SessionChanging = 3,
  Closed = 4,
  Draining = 5,
  NotWritable = 6,
};

struct RuntimeStatus {
  bool Running = false;
  bool PendingPrompt = false;
  int BackgroundJobs = 0;
  bool CancelRequested = false;
  bool Cancellable = false;
};

// Guarded by the controller's mutex.
struct turnGate {
  bool running = false;    // a turn task owns the session
  bool finishing = false;  // the turn function returned, the hand-over is pending
  bool canceling = false;  // a cancel was asked for the running turn
  bool rotating = false;   // a session change is under way
  bool closed = false;     // closed for good
};

// The checkpoint boundary of a turn, filled in while the turn runs.
struct guardedTurnCheckpoint {
  agent::SessionPtr session;
  std::shared_ptr<void> store;  // the checkpoint store
  int64_t turn = 0;
  int64_t messageIndex = 0;
  Time openedAt{};
};

// Bound into each guarded turn's context; the finish step reads it.
struct guardedTurnCompletion {
  std::shared_ptr<guardedTurnCheckpoint> checkpoint;
};

// The completion record of the guarded turn ctx belongs to; null outside one.
std::shared_ptr<guardedTurnCompletion> guardedTurnCompletionFrom(const Context& ctx);
Context withGuardedTurnCompletion(const Context& ctx, std::shared_ptr<guardedTurnCompletion> completion);

// What a goal continuation turn pursues.
struct goalContinuationSnapshot {
  std::string goal;
  std::string scopeID;
};

// The agent's final-readiness failure as the turn loop reads it.
struct readinessFailure {
  int64_t Attempts = 0;
  std::string Reason;
  std::vector<std::string> Missing;
  std::string Signature;  // equal signatures: no progress
};

// An opaque in-flight marker of the session store.
using InFlightMarker = std::shared_ptr<void>;

struct TurnServices {
  // ---- Session lifecycle and saves ----
  // Saves the session periodically until ctx ends.
  std::function<void(const Context& ctx)> autosaveWhileRunning;
  std::function<void(const Context& ctx)> maybeSessionStart;
  std::function<void(const Context& ctx, std::string_view label)> beginCheckpoint;
  std::function<InFlightMarker(int64_t start, bool preserve_user)> markInFlightTurn;
  // Saves the session and settles the marker (which may be empty).
  std::function<void(int64_t start, const InFlightMarker& marker)> finishInFlightTurn;
  std::function<void(int64_t start, std::string_view display)> recordDisplayForNewUser;
  std::function<void(int64_t start, std::string_view pre_edit)> markEditedForNewUser;
  std::function<void(int64_t start)> stripInterruptedSyntheticTurnMessagesAfter;
  std::function<bool(int64_t start, const provider::Message& user)> hasInterruptedDisplayAfter;
  std::function<void(int64_t start, const provider::Message& fallback)>
      stripCancelledVisibleTurnMessagesAfterWithFallback;
  std::function<std::optional<int64_t>(const guardedTurnCompletion& completion)> validatedCheckpointTurn;
  std::function<Error()> ensureWriteAuthorityReady;
  // Called with the controller's mutex held: must not take it.
  std::function<bool()> rejectDrainingGenerationLocked;
  std::function<std::string()> parentSessionID;
  std::function<int()> runningJobs;

  // ---- Inbox ----
  std::function<std::string()> activeInboxItemID;
  std::function<void(const Error& err)> onInboxTurnDone;
  std::function<void()> maybeDispatchInbox;

  // ---- Memory, jobs, extensions, capabilities ----
  std::function<void()> clearAutoRemember;
  std::function<std::vector<std::string>()> takePendingMemoryUpdates;
  // The rendered recall block for a fresh turn's raw input ("" for none).
  std::function<std::string(std::string_view raw_input)> recallMemory;
  std::function<void(std::string_view query, std::string_view reason)> recordSuppressedRecall;
  std::function<std::string()> drainCompletedJobNote;
  // nullopt: an extension blocked the input (it has said so itself).
  std::function<Result<std::optional<std::string>>(const Context& ctx, std::string_view text)> interceptInputReceive;
  std::function<std::string(const Context& ctx, std::string_view text, std::string_view raw_input)> withCapabilityRoute;

  // ---- The agent's turn end ----
  std::function<std::optional<readinessFailure>(const Error& err)> finalReadiness;
  std::function<bool()> prepareReadinessContinuation;
  std::function<std::shared_ptr<const event::CompletionReceipt>()> completionReceipt;

  // ---- Session and command operations the dispatcher calls ----
  std::function<Error(const Context& ctx, std::string_view instructions)> compact;
  // The reason when err says a fold candidate was rejected.
  std::function<std::optional<std::string>(const Error& err)> compactionDeclineReason;
  std::function<Error()> snapshotRewrite;
  std::function<Error()> newSession;
  std::function<Error()> clearSession;
  std::function<std::pair<std::string, std::string>()> contextReport;
  std::function<std::string()> branchTreeText;
  std::function<Error(std::string_view name)> branch;
  std::function<Error(std::string_view id)> switchBranch;
  std::function<std::vector<std::pair<int64_t, std::string>>()> checkpoints;  // (turn, prompt)
  std::function<Error(int64_t turn, int scope)> rewind;
  // True when it answered a management command itself.
  std::function<bool(std::string_view text)> managementNotice;
  // Appends a note to the project memory document; the document's path.
  std::function<Result<std::string>(std::string_view note)> rememberProjectNote;
  std::function<std::vector<std::string>()> detectProjectModules;
  // The loaded custom commands as (name, body).
  std::function<std::vector<std::pair<std::string, std::string>>()> customCommands;

  // ---- Settings ----
  std::shared_ptr<hook::Runner> userHooks;
  sandbox::Shell shell;  // an empty path: the resolved default shell
  Duration shellTimeout = std::chrono::minutes(2);
  agent::TaskBudget taskBudget;
  int64_t goalTokenBudget = 0;
};

}  // namespace qm::control
