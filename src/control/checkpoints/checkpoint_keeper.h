// The file checkpoints of the current session and the rewinds over them: the
// store beside the transcript, one checkpoint per user turn with the index at
// which the turn's user message went into the conversation, the root mutation
// observer the agent's tools report to, and the session revision that keeps
// rewind plans honest. The conversation side of a rewind goes through the
// session's narrow view.
//
//   checkpointKeeper k(std::make_unique<myView>(), root, clock);
//   k.rebind(path);
//   k.open(ctx, "fix the test");
//   Error err = k.Rewind(0, RewindScope::Both);
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/context/session.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "checkpoint/store.h"
#include "control/state/turn_types.h"
#include "event/event.h"

namespace qm::control {

enum class RewindScope : int { Code = 0, Conversation = 1, Both = 2 };

struct Checkpoint {
  int64_t Turn = 0;
  std::string Prompt;
};

// The turn and scope of "/rewind" arguments.
Result<std::pair<int64_t, RewindScope>> parseRewind(std::string_view args, const std::vector<Checkpoint>& checkpoints);

// What the checkpoints use of the session they belong to.
class checkpointSession {
 public:
  virtual ~checkpointSession() = default;
  // Whether the session has an agent; without one there is nothing to checkpoint.
  virtual bool hasAgent() const = 0;
  // The conversation; null without an agent or a session.
  virtual agent::SessionPtr conversation() const = 0;
  // The agent's tools report their file changes to observer.
  virtual void observeMutations(std::shared_ptr<checkpoint::MutationObserver> observer) = 0;
  // The agent rebuilds its view of a rewritten conversation.
  virtual void conversationRewritten() = 0;
  // Saves the rewritten conversation, even one left with only its system
  // message; (saved, error).
  virtual std::pair<bool, Error> saveRewrite() = 0;
  virtual std::string sessionPath() const = 0;
  // The session-change guard a rewind runs inside.
  virtual Error beginChange() = 0;
  virtual void endChange() = 0;
  virtual void notice(event::Level level, std::string text) const = 0;
  // The agent compresses its context after or before the message at index.
  virtual Error summarizeAtBoundary(const Context& ctx, int64_t index, bool after) = 0;
};

class checkpointKeeper {
 public:
  checkpointKeeper(std::unique_ptr<checkpointSession> session, std::string workspace_root, Clock& clock);

  // Opens the store of the session at path and gives the agent a new root observer.
  void rebind(std::string_view path);
  checkpoint::TurnStorePtr store() const;
  std::shared_ptr<checkpoint::StoreObserver> observer() const { return observer_.load(); }
  // The message index turn began at, and whether one is known.
  std::pair<int64_t, bool> boundary(int64_t turn) const;
  // Opens the turn's checkpoint before the agent runs; bumps the revision.
  void open(const Context& ctx, std::string_view prompt);
  // The turn a finished guarded turn opened, when the conversation still
  // holds its user message where the checkpoint says.
  std::optional<int64_t> validatedTurn(const guardedTurnCompletion& completion) const;
  std::vector<checkpoint::Meta> list() const;
  std::pair<checkpoint::FileState, bool> fileState(std::string_view path) const;
  // Message index to turn; a shared boundary maps to its first turn.
  std::map<int64_t, int64_t> turnsByMessageIndex() const;
  bool hasBoundary(int64_t turn) const;
  int64_t revision() const { return revision_.load(); }
  // A warn notice with the error's text; gives the error back.
  Error fail(Error err) const;

  Result<checkpoint::RewindPlan> PrepareRewind(int64_t turn, RewindScope scope);
  std::pair<checkpoint::RewindResult, Error> CommitRewind(std::string_view plan_id);
  std::pair<checkpoint::RewindResult, Error> UndoRewind(std::string_view transaction_id);
  Result<checkpoint::RewindPlan> PrepareFileRevert(std::string_view path);
  // resolution: "keep_current" or "overwrite_checkpoint".
  std::pair<checkpoint::RewindResult, Error> CommitFileRevert(std::string_view plan_id, std::string_view resolution);
  // The one-step "/rewind": refuses what would need a confirmation.
  Error Rewind(int64_t turn, RewindScope scope);
  // "/rewind" arguments read against the checkpoints listed now.
  Result<std::pair<int64_t, RewindScope>> parseRewind(std::string_view args) const;
  // Finishes the rewind transactions a crash cut short.
  void recoverTransactions();
  // Compresses the agent's context after (or before) the message turn began at (summarize.cc).
  Error summarize(const Context& ctx, int64_t turn, bool after);

 private:
  friend class conversationApplier;
  Error truncateFrom(int64_t turn);
  void reloadBounds();

  const std::unique_ptr<checkpointSession> session_;
  const std::string workspaceRoot_;
  Clock& clock_;
  mutable std::mutex mu_;
  checkpoint::TurnStorePtr store_;    // under mu_
  int64_t nextTurn_ = 0;              // under mu_
  std::map<int64_t, int64_t> bound_;  // turn -> message index, under mu_
  std::atomic<std::shared_ptr<checkpoint::StoreObserver>> observer_;
  std::atomic<int64_t> revision_{0};
};

}  // namespace qm::control
