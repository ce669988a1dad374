// The receipts of one agent, in the order the calls finished, and the
// questions the gates ask of them. One mutex guards the lists; queries that
// need several passes scan a copy.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "evidence/completion.h"
#include "evidence/receipt.h"
#include "evidence/review.h"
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

// The last successful review_report of kind that parses and does not block; -1 for none.
int64_t latestAcceptedReview(const std::vector<Receipt>& receipts, std::string_view kind, path::PathStyle style);
// A read_file receipt of the whole file: no positive offset or limit.
bool anchorRefreshRead(const Receipt& r);

// Index conventions: "after i" starts at max(i + 1, 0), "since i" at max(i, 0).
size_t afterIndex(int64_t i);
size_t sinceIndex(int64_t i);

// Takes a copy of a receipt; an empty filter accepts every receipt.
using ReceiptFilter = std::function<bool(const Receipt&)>;
// Index answers: (index, true), or (-1 or 0, false) for none.
using IndexResult = std::pair<int64_t, bool>;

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

  // Baselines.
  IndexResult LatestSuccessfulMutationIndex() const;
  IndexResult LatestSuccessfulWriterIndexFunc(const ReceiptFilter& filter) const;
  IndexResult LatestSuccessfulWriterIndex() const { return LatestSuccessfulWriterIndexFunc(nullptr); }
  // The last proven mutation the filter accepts, else the last unproven one.
  IndexResult LatestProvenMutationIndexFunc(const ReceiptFilter& filter) const;
  IndexResult LatestProvenMutationIndex() const { return LatestProvenMutationIndexFunc(nullptr); }
  // The earliest mutation that the latest accepted review of some kind
  // ("review", "security") does not cover; (0, false) when there is none.
  IndexResult UnreviewedMutationBaseline() const;

  // Tools, work and paths.
  // The paths, normalised, not read or shown since their latest write.
  std::vector<std::string> UninspectedWritePaths(const std::vector<std::string>& paths) const;
  bool CreatedInTurn(std::string_view p) const;
  bool HasAnySuccessfulReceipt() const;
  bool HasSuccessfulToolReceipt(std::string_view tool_name) const;
  bool HasSuccessfulMutationOtherThan(const std::vector<std::string>& tool_names) const;
  // Some success beyond asking, keeping the todo list and signing off.
  bool HasSuccessfulWorkReceipt() const;
  bool HasSuccessfulWrite(const std::vector<std::string>& paths) const;
  bool HasSuccessfulReadOrWrite(const std::vector<std::string>& paths) const;
  // Every wanted path is listed by some successful receipt the filter accepts.
  // The filter runs under the lock.
  bool hasSuccessfulPaths(const std::vector<std::string>& paths, const ReceiptFilter& filter) const;
  IndexResult LatestSuccessfulWriteIndex(const std::vector<std::string>& paths) const;
  // A successful whole-file read_file of one of the paths after i.
  bool HasSuccessfulAnchorRefreshReadAfter(const std::vector<std::string>& paths, int64_t i) const;

  // Step sign-offs.
  bool HasSuccessfulCompleteStepAfter(int64_t i) const;
  std::vector<std::string> citedChecksAfter(int64_t i) const;
  // Some cited check ran successfully after i.
  bool HasCorroboratedCitedCheckAfter(int64_t i) const;
  // A sign-off after i whose cited verification passed between i and it, with
  // the baseline's paths inspected in between.
  bool HasSuccessfulVedidaduSignoffAfter(int64_t i) const { return vedidaduSignoffAfter(i, true); }
  bool HasCitedVerificationAfter(int64_t i) const { return vedidaduSignoffAfter(i, false); }
  bool vedidaduSignoffAfter(int64_t i, bool require_inspection) const;

  // Rewritten test criteria of successful receipts, each once, first seen first.
  std::vector<std::string> RewrittenCriteria() const;

  // Todo lists; the latest list is that of the newest successful todo_write.
  std::pair<std::vector<TodoItem>, bool> LatestTodos() const;
  std::pair<std::vector<TodoStepMatch>, bool> IncompleteLatestTodos() const;
  // The flag says a list exists; whether the step was found is the match's.
  std::pair<TodoStepMatch, bool> MatchLatestTodoStep(std::string_view step) const;
  // Items the new list marks completed that nothing backs.
  std::pair<std::vector<TodoStepMatch>, bool> UnverifiedCompletedTodos(const std::vector<TodoItem>& todos) const;
  bool HasSuccessfulTodoWrite() const;
  bool HasSuccessfulAcceptanceCriteria() const;
  bool HasSuccessfulTodoProgressReceipt() const;

  // Completion reports.
  std::pair<CompletionReport, bool> LatestCompletionReport() const;
  // The report with every unbacked satisfied claim lowered, and the reasons.
  std::pair<CompletionReport, std::vector<std::string>> AdjudicateCompletion(const CompletionReport& report) const;
  std::pair<bool, std::string> criterionIsBacked(const AcceptanceCriterion& criterion) const;

  // Reviews and inspection.
  // The first covering report of the kind after i: (found, blocking, report).
  std::tuple<bool, bool, ReviewReport> HasStructuredReviewAfter(std::string_view kind, int64_t i,
                                                                const std::vector<std::string>& changed) const;
  bool HasSuccessfulStructuredReviewAfter(std::string_view kind, int64_t i,
                                          const std::vector<std::string>& changed) const;
  bool HasSuccessfulReviewReportOfKind(std::string_view kind) const;
  std::vector<ReviewReport> ReviewReportsAfter(int64_t i) const;
  std::pair<ReviewReport, bool> BlockingReviewAfter(int64_t i) const;
  bool HasReadEvidenceForPath(std::string_view p) const;
  bool HasHostReviewCoverageAfter(int64_t i, const std::vector<std::string>& paths) const;
  bool HasSuccessfulReviewAfter(int64_t i) const;
  // A review after the latest mutation that covers or inspected its paths.
  bool HasCompletedReview() const;

  // Progress and risk.
  ::qm::evidence::ReceiptProgressSummary ReceiptProgressSummary() const;
  std::vector<std::string> SuccessfulProgressSignaturesSince(int64_t i) const;
  // "high", "medium" or "low" for the mutations from index i on (i included).
  std::string MutationRiskAfter(int64_t i, const std::vector<std::string>& sensitive_patterns) const;
  // Paths of successful writes and mutations from index i on, each once.
  std::vector<std::string> PathsSince(int64_t i) const;

 private:
  bool hasCommandWhere(std::string_view command, size_t from, bool success) const;

  mutable std::mutex mu_;
  path::PathStyle style_;
  std::vector<Receipt> receipts_;
  std::vector<BackgroundLease> backgroundLeases_;
};

}  // namespace qm::evidence
