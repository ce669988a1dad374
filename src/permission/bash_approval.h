// Bash-specific judgements of the permission layer: what only an exact human
// approval may allow, which kinds of allow rules may cover a command, the
// top-level segments of a command line, whether a bash call only reads, and
// a warning for well-known destructive shapes. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shellparse/analysis.h"
#include "shellparse/parser.h"

namespace qm::permission {

// The first thing in a command that only an exact approval may allow.
enum class ApprovalBlocker : uint8_t {
  None = 0,
  Unreadable = 1,
  NestedExecution = 2,
  DynamicCommandName = 3,
  InlineInterpreterCode = 4,
  IndirectExecution = 5,
  HereDocument = 6,
};

// Which allow rules may cover a command; a larger class is stricter.
enum class BashApprovalClass : uint8_t {
  Static = 0,            // bare, prefix and glob rules
  Dynamic = 1,           // only exact rules or the read-only judgement
  NestedOrIndirect = 2,  // only an exact approval
};

// While one lives on a thread, the bash judgements below answer each distinct
// text once (and parse each once): one decision asks about the same command
// and its segments many times over. A memo made inside another adds nothing.
class AnalysisMemo {
 public:
  AnalysisMemo();
  ~AnalysisMemo();
  AnalysisMemo(const AnalysisMemo&) = delete;
  AnalysisMemo& operator=(const AnalysisMemo&) = delete;

 private:
  shellparse::ParseMemo parses_;
  bool outermost_;
};

// The command without its harmless redirections (as given when that fails),
// answered once per text under a memo.
std::string bashWithoutSafeRedirects(std::string_view command);
// AnalyzeApprovalFeatures(command), answered once per text under a memo: the
// answer is in the memo (in scratch without one) and lives as long.
const std::optional<shellparse::ApprovalFeatures>& bashApprovalFeaturesRef(
    std::string_view command, std::optional<shellparse::ApprovalFeatures>& scratch);

ApprovalBlocker BashSubjectApprovalBlocker(std::string_view command);
BashApprovalClass classifyBashApproval(std::string_view command);

// The top-level segments of a compound line of two or more; else none.
std::vector<std::string> DecomposeBashCommand(std::string_view command);

// Whether a bash call (its JSON arguments) only reads: "command",
// "run_in_background" and "preserve_background_processes" are read.
bool BashCommandIsReadOnly(std::string_view arguments_json);
bool isReadOnlyBashSubject(std::string_view command);

// A short warning for a destructive command shape, or empty.
std::string BashDangerWarning(std::string_view command);

}  // namespace qm::permission
