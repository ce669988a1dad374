// The pieces of a summary fold that need no agent: message sizes, the tail
// walk, the keep rules of a fold region and the plain-text rendering of the
// region the summariser reads.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context/context.h"
#include "agent/context/usage.h"
#include "base/error.h"
#include "event/payload.h"
#include "evidence/receipt.h"
#include "provider/shared_messages.h"
#include "provider/message.h"

namespace qm::agent {

// "summarizer output truncated"
extern const Error kSummarizerOutputTruncated;

// The system prompt of the summariser, without focus.
extern const std::string_view kSummarizerSystemPrompt;

// What a fold summarises, by reference: messages of the view it was planned
// on, or of a list the fold made, which outlives the references.
using MessageRefs = std::span<const provider::Message* const>;
std::vector<const provider::Message*> refsOf(const std::vector<provider::Message>& messages);

int64_t msgChars(const provider::Message& m);
int64_t fixedTokenEstimate(const provider::Message& m);

int tailStart(const std::vector<provider::Message>& messages, int pinned, int64_t budget, int least_recent,
              double tokens_per_char);

bool isErrorMessage(const provider::Message& m);
bool isUserMarked(const provider::Message& m);
bool shouldKeepMessage(KeepPolicy policy, const provider::Message& m);
void keepToolCallGroup(std::span<const provider::Message> messages, std::vector<bool>& keep, size_t index);

// Appends one message as the summariser reads it; what it appends ends in a line break.
void appendRendered(std::string& out, const provider::Message& m);
std::string renderTranscript(const std::vector<provider::Message>& messages);
std::string renderTranscript(MessageRefs messages);
std::string summarizeToolArgs(std::string_view arguments);

// "1 earlier message" / "N earlier messages", "was" / "were".
std::string droppedUserTurnsText(const userTurnRetention& r);

// The first static word of a command, or its first two; else its first line.
std::string commandSignature(std::string_view command);

// ---- The folded work index ----

extern const std::string_view kFoldIndexHeader;

struct foldIndexEntry {
  int64_t Canonical = -1;  // transcript position, -1 for none
  std::string Kind;        // "you" or the tool's name
  std::string Subject;
  std::string Note;
  int rank = 3;  // 0 user request, 1 failed call, 2 shell command, 3 other call

  std::string line() const;
};

// The entries of a fold region in its order; origin maps a region index to a
// transcript position (or -1).
std::vector<foldIndexEntry> buildFoldIndex(std::span<const provider::Message> region, const std::vector<bool>& keep,
                                           const std::function<evidence::ToolFacts(std::string_view)>& facts,
                                           const std::function<int64_t(size_t)>& origin);
std::string quotedOpening(std::string_view text);
std::vector<std::string> indexBodyLines(std::string_view text);
// (text before the index, the index)
std::pair<std::string, std::string> splitFoldIndex(std::string_view text);
// (the messages with their summaries' indexes cut out, the cut indexes joined by line breaks)
std::pair<std::vector<provider::Message>, std::string> stripFoldIndexFromDigests(
    std::vector<provider::Message> messages);
// The same over references: a summary with an index is copied into cut, without it, and referred to there.
std::string stripFoldIndexFromDigests(std::vector<const provider::Message*>& messages,
                                      std::deque<provider::Message>& cut);

// ---- Fold input, coverage and commit ----

// The hard facts of a fold and which of them a summary left out.
struct foldCoverage {
  std::vector<std::string> changedFiles;     // sorted
  std::vector<std::string> failures;         // command signatures, sorted
  std::vector<std::string> missingFiles;     // in order
  std::vector<std::string> missingFailures;  // in order

  bool LostAChange() const { return !missingFiles.empty(); }
  bool LostEveryChange() const { return !changedFiles.empty() && missingFiles.size() == changedFiles.size(); }
  std::string Reason() const;
};

using toolFactsLookup = std::function<evidence::ToolFacts(std::string_view)>;
foldCoverage foldFacts(const std::vector<provider::Message>& messages, const toolFactsLookup& facts);
foldCoverage foldFacts(MessageRefs messages, const toolFactsLookup& facts);
foldCoverage measureFoldCoverage(const std::vector<provider::Message>& messages, const toolFactsLookup& facts,
                                 std::string_view summary);
foldCoverage measureFoldCoverage(MessageRefs messages, const toolFactsLookup& facts, std::string_view summary);
bool mentionsPath(std::string_view lower_summary, std::string_view path);
std::string coverageRetryInstruction(const foldCoverage& c);
// "%d earlier message(s) were folded here ..."
std::string mechanicalFoldDigest(size_t folded);
// The summariser's input budget from the window, the answer's reserve and
// the prompt's estimate; 0 when unknown or too small to use.
int64_t summaryInputBudgetFor(int64_t window, int64_t reserve, int64_t prompt_tokens);

struct foldSummaryResult {
  std::string summary;
  std::string mode = "summarized";  // or "degraded"
  OptUsage usage;
  int64_t inputTokens = 0;
  int64_t attempts = 1;
  foldCoverage coverage;
  bool coverageRetried = false;
};

compactionTelemetry compactionTelemetryFromSummary(std::string_view trigger, std::string_view cache,
                                                   int64_t source_tokens, const foldSummaryResult& r);

// What a commit of a built projection needs.
struct summaryCommit {
  provider::SharedMessages snapshot;  // the canonical transcript the fold was planned on
  uint64_t transcriptVersion = 0;
  int64_t rewriteVersion = 0;
  std::vector<provider::Message> projection;
  foldSummaryResult result;
  uint64_t projectionVersion = 0;  // read before the fold
  uint64_t generation = 0;         // read before the fold
  int64_t activeTurn = 0;
  std::string trigger;
  std::string summary;
  std::string inputHash;
  std::string outputHash;
  int64_t sourceTokens = 0;
  int64_t resultTokens = 0;
};

// "compress: conversation changed while compression was running; retry with the current context"
extern const Error kConversationChanged;

// ---- Maintenance ----

struct maintenanceRequest {
  std::string trigger;  // "pressure", "overflow" or "manual"
  std::string focus;
  bool force = false;
};

// The model-visible messages a request is built from.
struct preparedContext {
  provider::SharedMessages messages;
  int64_t tokens = 0;
  uint64_t projectionVersion = 0;
};

// The payload of "compaction_started" (and the first fields of "compaction_done").
event::Compaction compactionStarted(std::string_view trigger, size_t messages, int64_t source_tokens);

// ---- Recall ----

std::string positionsText(const std::vector<int64_t>& positions);

}  // namespace qm::agent
