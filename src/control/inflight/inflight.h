// In-flight turns: the marker a turn leaves in the session's metadata while
// it runs, and the repair of a turn that a cancel or a crash cut short. The
// pure side finds where a cut turn starts in a transcript, whether later
// turns completed after it, and rebuilds its tail into local-only display
// messages with a summary of its tools.
//
//   auto kept = rebuildInterruptedVisibleTurn(messages, start, startedAt, nullptr);
//   if (kept) session->Replace(*kept);
//
//   inFlightTurns turns(std::make_unique<myView>());
//   auto marker = turns.mark(start, true);
//   ... the turn runs ...
//   turns.finish(start, marker);
#pragma once

#include <atomic>
#include <memory>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/context/session.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "provider/message.h"
#include "store/meta.h"

namespace qm::control {

// ToolCallID and Name of every display message the repair writes.
inline constexpr std::string_view kLocalOnlyMarker = "__quillmot_local_only__";

// The index of the cut turn's user message and whether one was found.
// started_at at kZeroTime means unknown; fallback may be null.
std::pair<int64_t, bool> resolveInterruptedTurnStart(const std::vector<provider::Message>& messages, int64_t index,
                                                     bool visible, Time started_at, const provider::Message* fallback);
// More than one real user message from index on: later turns completed.
bool interruptedTurnCrossesLaterTurn(const std::vector<provider::Message>& messages, int64_t index);
// A recovered branch of path created after the marker's turn began.
bool interruptedTurnContinuedOnRecoveryBranch(std::string_view path, const store::InFlightTurnMeta& marker);
// The end of the complete tool round opened at i, and whether there is one.
std::pair<size_t, bool> completeToolTurnEnd(const std::vector<provider::Message>& messages, size_t i);
bool toolResultWasInterrupted(std::string_view text);
std::vector<provider::ToolCall> displayOnlyToolCalls(const std::vector<provider::ToolCall>& calls);
void appendUniqueString(std::vector<std::string>& list, std::string_view s);
provider::InterruptedToolSummary interruptedToolSummary(const provider::ToolCall& call);
// The transcript with the visible turn from start rebuilt; nullopt when
// nothing changes.
std::optional<std::vector<provider::Message>> rebuildInterruptedVisibleTurn(
    const std::vector<provider::Message>& messages, int64_t start, Time started_at, const provider::Message* fallback);

// A turn's end: the save's own revision record also removes the turn's
// in-flight marker (cleared says whether it did).
struct turnCommit {
  store::InFlightTurnMeta marker;
  bool cleared = false;
};

// A turn admitted with its input on disk: it gets the input's marker, which
// a turn that settles it itself takes (leaving it empty).
using AdmittedTurnFunc = std::function<Error(const Context&, store::InFlightTurnMeta&)>;

// A save of the session that failed, as the turn it ends says it: the
// disk's words, and on a full disk what to do.
Error sessionSaveFailed(const Error& err);

// What the in-flight turns use of the session they belong to.
class inFlightSession {
 public:
  virtual ~inFlightSession() = default;
  virtual std::string sessionPath() const = 0;
  virtual bool hasAgent() const = 0;
  // The conversation; null without an agent or a session.
  virtual agent::SessionPtr conversation() const = 0;
  // Saves, with activity, a conversation grown past before messages; the
  // commit's marker goes with the save. (saved, error)
  virtual std::pair<bool, Error> saveTurn(size_t before, turnCommit& commit) = 0;
  // Saves the conversation as a rewrite; (saved, error).
  virtual std::pair<bool, Error> saveRewrite() = 0;
  // Saves the conversation also when it holds no turn yet, so that the
  // session has files a restart finds; (saved, error).
  virtual std::pair<bool, Error> saveEmpty() = 0;
  // Makes messages the conversation of a cut turn and saves it as a rewrite.
  virtual void replaceAfterCut(std::vector<provider::Message> messages) = 0;
  virtual void notice(event::Level level, std::string text) const = 0;
};

class inFlightTurns {
 public:
  explicit inFlightTurns(std::unique_ptr<inFlightSession> session) : session_(std::move(session)) {}

  // The marker around a turn; an empty marker when there is no path or the write failed.
  store::InFlightTurnMeta mark(int64_t start, bool preserve_user);
  // The marker of an admitted input, holding the user's words, synced
  // before this returns: from then on a crash at any point resumes with
  // the input in the session. An error when it could not be written; an
  // empty marker and no error when the session has no path.
  Result<store::InFlightTurnMeta> admit(int64_t start, std::string_view input);
  // Records the commit digest, saves the turn and clears the marker once
  // its transcript is on disk. The error of a save that failed (the turn's
  // error); the first save that succeeds after one says so.
  Error finish(int64_t start, store::InFlightTurnMeta marker);
  void clear(const store::InFlightTurnMeta& marker);
  // Moves the marker onto the branch a save forked to.
  void transplant(std::string_view old_path, std::string_view new_path);
  Time startedAt() const;
  // Settles a marker a crashed or cancelled turn left at path (resume).
  void recover(std::string_view path);
  // The repairs of a cancelled turn's transcript.
  void stripAfter(int64_t n);
  void stripInterruptedSyntheticAfter(int64_t start);
  // A reason (why the turn was cut) and the commands the end of a server
  // stopped go with the summary of the cut turn.
  struct cutNote {
    std::string reason;
    std::vector<std::string> stopped;
  };
  void stripCancelledVisibleAfter(int64_t start, const provider::Message& fallback, cutNote note = {});
  void stripCancelledVisibleAfterAt(int64_t start, Time started_at, const provider::Message* fallback,
                                    cutNote note = {});
  bool hasInterruptedDisplayAfter(int64_t start, const provider::Message& fallback);

 private:
  const std::unique_ptr<inFlightSession> session_;
  std::atomic<bool> saveFailed_{false};
};

}  // namespace qm::control
