// The shapes of a bash call that let a verification speak for itself: its
// exit status reaches the host unmasked and the same call changes nothing.
// The predicates take the raw JSON arguments of a bash call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "evidence/receipt.h"

namespace qm::evidence {

// The trimmed "command" of bash arguments; nothing when blank or unparsable.
std::optional<std::string> bashCommandFromArgs(std::string_view args);

bool ToolCallRequiresVedidaduCriteria(std::string_view tool_name, std::string_view args, bool read_only);
bool BashToolCallMixesMutationAndVerification(std::string_view args);
bool BashToolCallMixesMutationAndMaskableVerification(std::string_view args);
// A later "echo ...$?" or "printf ...$?" after a verifier reports its status as output.
bool BashToolCallMasksVerificationExit(std::string_view args);
bool BashToolCallUsesOpaqueInlineInterpreter(std::string_view args);
bool bashCommandUsesOpaqueInlineInterpreter(std::string_view command);
bool bashSegmentUsesOpaqueInlineInterpreter(std::string_view segment);
// An inline interpreter that is not the last segment of a maskable command.
bool BashToolCallUsesNonTerminalInlineInterpreter(std::string_view args);

// The segment bashScanMutation names, and whether its class is not "none".
std::pair<std::string, bool> UnprovenSegment(std::string_view command);

// Refusal texts.
std::string ShellContractMixedMessage(std::string_view args);
std::string ShellContractMixedVedidaduMessage(std::string_view args);
std::string ShellContractInlineNonTerminalMessage(std::string_view args);
std::string namedUnprovenSegment(std::string_view args);
std::pair<std::string, std::string> namedInlineNonTerminalPair(std::string_view args);
// Trimmed, and past 120 bytes cut there (back to a whole character) with "…".
std::string shellContractSegmentName(std::string_view segment);

// Exit status of a bash command text.
bool PipeStatusCanDecideVerification(std::string_view command);
// "passed", "failed" or empty, from the statuses of the final pipeline's stages.
std::string VerificationOutcomeFromPipeStatus(std::string_view command, const std::vector<int64_t>& statuses);
bool VerificationExitConclusive(std::string_view command);
bool WholeCommandExitConclusive(std::string_view command);

// A receipt counts as a verification run (whatever its success).
bool receiptIsVerification(const Receipt& r);
// "passed", "failed", or empty for no outcome.
std::string receiptVerificationOutcome(const Receipt& r);

}  // namespace qm::evidence
