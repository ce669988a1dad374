// The pieces of a summary fold that need no agent: message sizes, the tail
// walk, the keep rules of a fold region and the plain-text rendering of the
// region the summariser reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context.h"
#include "base/error.h"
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

}  // namespace qm::agent
