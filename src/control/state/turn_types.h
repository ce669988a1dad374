// The records of the controller's turns: admission results, the turn gate,
// the per-turn completion record and the readiness failure a turn ends with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context/session.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "provider/message.h"

namespace qm::control {

// "cannot start a new session while a turn is running" and "... while
// another session change is in progress": the refusals of a session change.
extern const Error ErrTurnRunning;
extern const Error ErrSessionChangeInProgress;

// Told a user message's content and the text the front end showed for it.
using DisplayRecorder = std::function<void(std::string_view content, std::string_view display)>;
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

// One input a user or the host asks a turn for, passed whole from whoever
// built it (a route, the command dispatcher) to the turn that runs it.
struct TurnRequest {
  // Where the turn's references are read, if at all: the workspace's, or
  // only those an HTTP input may name.
  enum class RefScope { None, Workspace, Scoped };
  // Who typed it: the front end (no shell escape; references scoped), or
  // the program's own callers.
  enum class Origin { Host, FrontEnd };

  std::string prompt{};    // the text the agent gets
  std::string rawInput{};  // the user's own words
  std::string display{};   // the text the front end showed; "" for none
  std::string preEdit{};   // an edited message's text before the edit; "" for none
  std::string format{};    // the response format; "" for none
  RefScope refs = RefScope::None;
  // The text references and images are read from; the raw input when blank.
  std::string refLine{};
  Origin origin = Origin::Host;
};

// The input a front end sent, as its route hands it on: pre_edit for an
// edited and re-sent message ("" for none), format "" for none.
inline TurnRequest FrontEndTurnRequest(std::string input, std::string pre_edit = "", std::string format = "") {
  std::string raw = input;
  return {.prompt = std::move(input),
          .rawInput = std::move(raw),
          .preEdit = std::move(pre_edit),
          .format = std::move(format),
          .refs = TurnRequest::RefScope::Scoped,
          .origin = TurnRequest::Origin::FrontEnd};
}

// What a submission came to. A turn's input is on disk before the
// submission returns: when it could not be saved the turn is refused and
// err says why.
struct Submitted {
  bool turn = false;  // the input asked for a turn of the model
  TurnAdmission admission = TurnAdmission::Busy;
  Error err{};
  // Refused before anything was written: the session holds as many
  // messages as it can ever be opened with (err says so and what to do).
  bool sessionFull = false;
  bool admitted() const {
    return !err && (admission == TurnAdmission::Started || admission == TurnAdmission::Parked);
  }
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

// The final-readiness failure err carries; nullopt for any other error.
std::optional<readinessFailure> finalReadinessOf(const Error& err);

}  // namespace qm::control
