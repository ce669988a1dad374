// The receipts of one agent, in the order the calls finished, and the
// questions the gates ask of them. One mutex guards the lists; queries that
// need several passes scan a copy.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "evidence/receipt.h"
#include "evidence/todo.h"
#include "path/style.h"

namespace qm::evidence {

// A background job whose evidence was merged during the current turn.
struct BackgroundLease {
  std::string Session;
  std::string JobID;

  bool operator==(const BackgroundLease&) const = default;
};

// A copy of a child ledger's receipts, handed to its parent.
struct ChildEvidenceSummary {
  std::vector<Receipt> Receipts;

  // Some successful receipt has Mutation.
  bool HasMutation() const;
  // Distinct non-empty Paths of successful mutating receipts, sorted by bytes.
  std::vector<std::string> MutationPaths() const;
  // Distinct non-empty Paths of all successful receipts, sorted by bytes.
  std::vector<std::string> EvidencePaths() const;
};

// Counts over the successful receipts of a ledger.
struct ReceiptProgressSummary {
  int64_t Writes = 0;
  int64_t Commands = 0;
  int64_t Todos = 0;
  int64_t Signoffs = 0;
  int64_t Reviews = 0;

  bool operator==(const ReceiptProgressSummary&) const = default;
};

// The todo list of the newest successful todo_write among receipts, matched
// against step; older lists are never consulted.
TodoStepMatch latestTodoStep(std::string_view step, const std::vector<Receipt>& receipts);

// Index conventions: "after i" starts at max(i + 1, 0), "since i" at max(i, 0).
size_t afterIndex(int64_t i);
size_t sinceIndex(int64_t i);

class Ledger {
 public:
  // Paths follow the host's style; tests pass the style they play.
  Ledger();
  explicit Ledger(path::PathStyle style);
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  path::PathStyle Style() const { return style_; }

  // Stores a normalised copy: Command and Step trimmed, paths normalised,
  // todos trimmed, and a complete_step matched to the newest todo list.
  void Record(Receipt receipt);
  int64_t Len() const;
  // Drops every receipt and every background lease.
  void Reset();
  std::vector<Receipt> Receipts() const;
  std::vector<Receipt> ReceiptsSince(int64_t i) const;
  ChildEvidenceSummary Summary() const;
  // The copy that multi-pass queries scan without the lock.
  std::vector<Receipt> snapshotReceipts() const;

  // Records a child's receipts, without its todo lists, sign-offs, questions
  // and completion reports.
  void MergeChild(const std::vector<Receipt>& receipts);
  void MergeChildren(const std::vector<ChildEvidenceSummary>& summaries);

  // Adds the lease unless the same session and job id is already held.
  bool NoteBackgroundLease(std::string_view session, std::string_view job_id);
  std::vector<BackgroundLease> BackgroundLeases() const;
  void ResetBackgroundLeases();

  // Shell verification queries over the receipts after i.
  bool HasVerificationCommandAfter(int64_t i) const;
  bool HasSuccessfulVerificationCommandAfter(int64_t i) const;
  bool HasSuccessfulVerificationCommand() const { return HasSuccessfulVerificationCommandAfter(-1); }
  // Some check's last run with an outcome, keyed by VerificationIdentity, failed.
  bool HasFailedVerificationAfter(int64_t i) const;
  bool HasBlockedConclusionAfter(int64_t i) const;
  // Newest first: the first successful receipt whose verification is "inconclusive".
  std::pair<Receipt, bool> LatestUnreadableVerificationAfter(int64_t i) const;
  // Newest first: the first successful receipt with a command that is not a verification.
  std::pair<Receipt, bool> LatestUnrecognizedCommandAfter(int64_t i) const;

  // Command queries.
  bool HasWriteOrCommandSince(int64_t i) const;
  bool HasSuccessfulCommand(std::string_view command) const;
  bool HasFailedCommand(std::string_view command) const;
  bool HasSuccessfulCommandAfter(std::string_view command, int64_t i) const;
  // Commands of successful bash receipts, newest first, at most n.
  std::vector<std::string> SuccessfulCommands(int64_t n) const;
  // Paths of successful receipts that wrote (or read or wrote), newest first,
  // each once, at most n.
  std::vector<std::string> TouchedPaths(int64_t n, bool writes_only) const;
  // Every path is named inside some successful bash command.
  bool HasSuccessfulBashMentioningPaths(const std::vector<std::string>& paths) const;

 private:
  bool hasCommandWhere(std::string_view command, size_t from, bool success) const;

  mutable std::mutex mu_;
  path::PathStyle style_;
  std::vector<Receipt> receipts_;
  std::vector<BackgroundLease> backgroundLeases_;
};

}  // namespace qm::evidence
