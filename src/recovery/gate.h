// The Auto Guard gate. In the approval mode "auto" it keeps, per task and
// recovery episode, which operations failed and the latest failure with its
// diagnosis; it guides the model once after a failure, lets a failed
// verification be retried once, and sends plan rewrites and repeats of a
// failed operation to the plan-decision reviewer or to the user. Every
// change of that state is written to the session's state file.
//
// Locks: mu_ before the persistence lock; mu_ is never held while the
// reviewer runs, a prompt is emitted or a decision waits for its answer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/task_group.h"
#include "recovery/recovery.h"

namespace qm::recovery {

inline constexpr std::string_view kEpisodeChangedFeedback =
    "Tool approval mode or recovery episode changed. Re-evaluate under the new mode; the previous proposal was not "
    "approved.";
inline constexpr std::string_view kDefaultReviseText =
    "The pending mutation was rejected. Do not retry the same action. Summarize the failure cause, narrow the "
    "scope, and propose a safer alternative before attempting another mutation.";

class AutoGuard final : public Gate, public agent::RecoveryGate, public agent::RecoveryEpisodeControl {
 public:
  explicit AutoGuard(Options opts);
  ~AutoGuard() override;
  AutoGuard(const AutoGuard&) = delete;
  AutoGuard& operator=(const AutoGuard&) = delete;

  // ---- The agent's side ----
  std::pair<agent::RecoveryDecision, Error> BeforeMutation(const Context& ctx,
                                                           const agent::RecoveryProposal& proposal) override;
  std::string ObserveResult(const Context& ctx, const agent::RecoveryObservation& o) override;
  void BeginEpisode() override;
  std::string EpisodeID() override;
  uint64_t Generation() override;
  std::vector<std::string> OnModeChange(std::string_view mode) override;
  void RecordDiagnosis(std::string_view task_id, std::string_view note);

  // ---- The controller's side ----
  bool HasApproval(std::string_view id) const override;
  Result<> Resolve(std::string_view id, std::string_view action, std::string_view feedback) override;
  void BindApprovalID(std::string_view task_id, std::string_view approval_id) override;
  void Restore(const TaskStates* tasks) override;
  TaskStates Snapshot() const override;
  TaskStates PersistenceSnapshot() const override;
  void FlushPersistence(std::string_view key) override;
  Metrics GetMetrics() const override;
  Metrics DrainMetrics() override;

 private:
  struct activeFailure {
    // Declared, not implied: clang cannot tell an implied one exists before
    // the enclosing class is complete, and std::optional asks it then.
    activeFailure() {}
    FailureEvent evidence;
    bool safeRetryUsed = false;
    std::vector<std::string> diagnosis;
  };
  struct taskRuntime {
    std::string episodeID;
    std::unordered_map<std::string, uint8_t> operationFailures;
    std::optional<activeFailure> lastFailure;
    bool guidanceSent = false;
    bool empty() const { return !lastFailure && !guidanceSent && operationFailures.empty(); }
  };
  struct resolvePayload {
    std::string action;
    std::string feedback;
  };
  using replyQueue = std::shared_ptr<Channel<resolvePayload>>;
  struct dismissal {
    std::string id;
    replyQueue queue;
  };
  struct classification;
  struct persistence;
  struct writeJob;

  bool active() const;
  // ---- under mu_ ----
  std::vector<dismissal> beginEpisodeLocked();
  std::vector<dismissal> dropPromptsLocked();
  void removePromptLocked(const std::string& id);
  bool awaitingLocked(const std::string& task) const;
  int failureCountLocked(const taskRuntime& t) const;
  FailureEvent cloneFailureLocked(const taskRuntime& t) const;
  static bool addNote(activeFailure& f, std::string_view note);
  TaskStates persistenceSnapshotLocked() const;
  // A write of the current state numbered in this critical section.
  std::optional<writeJob> prepareWriteLocked();
  void persistInBackgroundLocked();

  void persist();
  void sendDismissals(std::vector<dismissal> d);
  classification classify(const agent::RecoveryProposal& p);
  std::pair<agent::RecoveryDecision, Error> review(const Context& ctx, const agent::RecoveryProposal& p,
                                                   classification& c);
  std::pair<agent::RecoveryDecision, Error> askHuman(const Context& ctx, const agent::RecoveryProposal& p,
                                                     classification& c, std::string change_kind,
                                                     std::string rationale);
  void spendSafeRetry(const std::string& task);
  Time now() const;

  const Options opts_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, taskRuntime> tasks_;
  Metrics metrics_;
  std::map<std::string, replyQueue> waiters_;
  std::map<std::string, std::string> taskOf_;
  std::map<std::string, PendingProposal> pending_;
  std::multiset<std::string> awaiting_;
  uint64_t episodeSeq_ = 1;
  std::string episodeID_ = "ep:1";
  uint64_t generation_ = 1;
  uint64_t promptSeq_ = 0;
  std::string lastMode_;
  bool haveMode_ = false;

  const std::shared_ptr<persistence> persist_;
  TaskGroup writers_;  // last: stopped before the state it writes goes away
};

std::shared_ptr<AutoGuard> NewGate(Options opts);

// The factory a runtime hands its controller.
GateFactory AutoGuardFactory();

}  // namespace qm::recovery
