// The rules Auto Guard reads tool calls with: which failed results belong to
// the recovery episode and of what class, what counts as diagnosis, the one
// safe retry of a failed verification, the write scope of a call, and the
// static risk boundary of a bash command (known-safe mutations, HTTP and
// GitHub CLI rules). Every function is pure and safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recovery/agent_gate.h"
#include "path/style.h"

namespace qm::recovery {

// "transient", "verification", "mutation" or "execution".
using FailureClass = std::string;
inline constexpr std::string_view kFailureTransient = "transient";
inline constexpr std::string_view kFailureVerification = "verification";
inline constexpr std::string_view kFailureMutation = "mutation";
inline constexpr std::string_view kFailureExecution = "execution";

// One recorded tool failure, as the gate keeps it.
struct FailureEvent {
  FailureClass Class;
  std::string Tool;
  std::string ArgsSummary;
  std::string Subject;
  std::string ErrSummary;
  std::string OutputExcerpt;
  std::string SourceAgent;
  std::string TaskID;
  std::string TaskScopeID;
  bool ReadOnly = false;
  bool Verification = false;
  bool Mutates = false;
  int RepeatCount = 0;
  std::chrono::system_clock::time_point CreatedAt{};
  std::string Args;  // raw JSON
  std::string Fingerprint;
  int SafeRetryLeft = 0;
  std::vector<std::string> DiagnosisNotes;
};

// SHA-256 over the trimmed tool, subject, preview and the arguments in
// canonical JSON, as 64 lowercase hex digits.
std::string CallFingerprint(std::string_view tool, std::string_view subject, std::string_view preview,
                            std::string_view args);
// Compact JSON with sorted keys and numbers as doubles; text that is not JSON unchanged.
std::string normalizeArgs(std::string_view args);

// ---- Failure classification and write scope ----

bool QualifyingFailure(const agent::RecoveryObservation& o);
FailureClass ClassifyFailure(const agent::RecoveryObservation& o);
bool transientFailureText(std::string_view text);
bool IsDiagnosticSuccess(const agent::RecoveryObservation& o);
bool IsSafeVerificationRetry(const FailureEvent* failure, const agent::RecoveryProposal& p);
std::string normalizeCommand(std::string_view text);
// The trimmed string under "command", or "".
std::string commandFromArgs(std::string_view args);
std::vector<std::string> pathsFromArgs(std::string_view args);
std::vector<std::string> WriteScopePaths(std::string_view tool, std::string_view args, path::PathStyle style);
bool ScopeExpanded(const FailureEvent* failure, const agent::RecoveryProposal& p, path::PathStyle style);
std::vector<std::string> uniqueStrings(const std::vector<std::string>& in);

// Whether a command can neither write a file nor start a program: the
// read-only tables, minus the arguments that turn a reader into a writer.
bool commandIsReadOnly(std::string_view command);
bool fieldsAreReadOnly(const std::vector<std::string>& fields);

// ---- Shell command risk boundary ----

bool riskBoundaryForProposal(const agent::RecoveryProposal& p);
// known_safe: a mutation that is no verification, whose every piece must be
// a known-safe mutation.
bool bashRiskBoundary(std::string_view command, bool known_safe);
bool commandFieldsHighRisk(const std::vector<std::string>& fields);
bool gitCommandHighRisk(const std::vector<std::string>& args);
std::vector<std::string> lowerFields(const std::vector<std::string>& fields);
// The wrapped command and whether one (or, for "command -v", a look-up) was found.
std::pair<std::vector<std::string>, bool> unwrapEnvCommand(const std::vector<std::string>& after_env);
std::pair<std::vector<std::string>, bool> unwrapCommandBuiltin(const std::vector<std::string>& after_command);
// The lower-cased last path element of a program word ("/" and "\" separate,
// a drive prefix is dropped).
std::string commandName(std::string_view program);

// The command an "env", "command" or "nohup" wrapper runs; nullopt when the
// first field is none of them.
struct Unwrapped {
  bool found = false;   // a wrapped command, or a look-up, was found
  bool lookup = false;  // "command -v": runs nothing
  std::span<const std::string> wrapped;
};
std::optional<Unwrapped> unwrapWrapper(std::span<const std::string> fields);

// ---- HTTP and GitHub CLI ----

bool curlCommandHighRisk(const std::vector<std::string>& words_as_written);
bool wgetCommandHighRisk(const std::vector<std::string>& args);
bool httpCommandHighRisk(const std::vector<std::string>& args);
std::pair<std::string, std::vector<std::string>> ghCommandGroup(const std::vector<std::string>& args);
bool ghCommandHighRisk(const std::vector<std::string>& args);
bool ghAPICommandHighRisk(const std::vector<std::string>& after_api);

// ---- Known-safe mutations ----

bool commandFieldsKnownSafeMutation(const std::vector<std::string>& fields);
bool gitCommandKnownSafe(const std::vector<std::string>& args);
std::string gitSubcommand(const std::vector<std::string>& args);

}  // namespace qm::recovery
