// Receipts built from tool calls, and the mutation class of a call: whether
// it cannot change the workspace ("none"), certainly can ("proven") or might
// ("unknown"). The only place where tool arguments are read for evidence.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "evidence/receipt.h"
#include "evidence/todo.h"

namespace qm::evidence {

Receipt ReceiptFromToolCall(std::string_view tool_name, std::string_view args, bool success, ToolFacts facts);

// The paths the arguments name, trimmed, blanks and repeats dropped, first seen first.
std::vector<std::string> ToolCallPaths(std::string_view args);

// read_only is the tool's ReadOnly fact.
std::string ToolCallMutationClass(std::string_view tool_name, std::string_view args, bool read_only);

// The class of a bash command and the first segment whose class is not "none".
std::pair<std::string, std::string> bashScanMutation(std::string_view command);
std::string bashSegmentMutationClass(std::string_view segment);

// Delegation, skill, capability-proxy and review tools: class "none".
const std::unordered_set<std::string_view>& metaToolNames();

// Argument readers over the parsed argument object.
std::optional<std::vector<TodoItem>> todoItemsField(const nlohmann::ordered_json& obj, std::string_view name);
std::vector<std::string> extractPaths(const nlohmann::ordered_json& obj);
std::string completeStepIdentity(const nlohmann::ordered_json& obj);
bool completeStepHasProof(const nlohmann::ordered_json& obj);
std::vector<std::string> completeStepCitedChecks(const nlohmann::ordered_json& obj);

// One evidence item of complete_step, with the members a reader asked for.
struct CompleteStepEvidence {
  std::string Kind;
  std::string Summary;
  std::string Command;
  std::vector<std::string> Paths;
};
// The "evidence" member as a list; nothing when missing or a member has the
// wrong type. with_summary_and_paths also decodes (and type-checks) those two.
std::optional<std::vector<CompleteStepEvidence>> completeStepEvidence(const nlohmann::ordered_json& obj,
                                                                      bool with_summary_and_paths);

}  // namespace qm::evidence
