// The pieces of a summary fold that need no agent: message sizes, the tail
// walk, the keep rules of a fold region and the plain-text rendering of the
// region the summariser reads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context.h"
#include "base/error.h"
#include "evidence/receipt.h"
#include "provider/message.h"

namespace qm::agent {

// "summarizer output truncated"
extern const Error kSummarizerOutputTruncated;

// The system prompt of the summariser, without focus.
extern const std::string_view kSummarizerSystemPrompt;

int64_t msgChars(const provider::Message& m);
int64_t fixedTokenEstimate(const provider::Message& m);

int tailStart(const std::vector<provider::Message>& messages, int pinned, int64_t budget, int least_recent,
              double tokens_per_char);

bool isErrorMessage(const provider::Message& m);
bool isUserMarked(const provider::Message& m);
bool shouldKeepMessage(KeepPolicy policy, const provider::Message& m);
void keepToolCallGroup(const std::vector<provider::Message>& messages, std::vector<bool>& keep, size_t index);

std::string renderTranscript(const std::vector<provider::Message>& messages);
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
std::vector<foldIndexEntry> buildFoldIndex(const std::vector<provider::Message>& region, const std::vector<bool>& keep,
                                           const std::function<evidence::ToolFacts(std::string_view)>& facts,
                                           const std::function<int64_t(size_t)>& origin);
std::string quotedOpening(std::string_view text);
std::vector<std::string> indexBodyLines(std::string_view text);
// (text before the index, the index)
std::pair<std::string, std::string> splitFoldIndex(std::string_view text);
// (the messages with their summaries' indexes cut out, the cut indexes joined by line breaks)
std::pair<std::vector<provider::Message>, std::string> stripFoldIndexFromDigests(std::vector<provider::Message> messages);

}  // namespace qm::agent
