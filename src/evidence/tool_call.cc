/*
 * Turns a tool call (name, raw argument text, outcome and tool facts) into a receipt, and works
 * out how far the call may have changed the workspace. ReceiptFromToolCall takes the mutation
 * class first, then parses the arguments once and hands the object to the field readers. For bash,
 * the class comes from splitting the command into segments and judging each one. What cannot be
 * parsed or recognised there is "unknown", not "none".
 */
#include "evidence/tool_call.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "evidence/jsonfields.h"
#include "evidence/verification.h"
#include "json/decode.h"
#include "json/record.h"
#include "shellparse/shellparse.h"
#include "shellsafe/shellsafe.h"
#include "text/strings.h"
#include "tool/names.h"

namespace qm::evidence {

namespace {

using text::Trimmed;

// Filled before any task runs.
[[maybe_unused]] const bool kMetaToolsReady = (metaToolNames(), true);

}  // namespace

// Built on the first call and kept for the life of the program. The entries are views of string
// literals, so they cannot dangle; a name built at run time must not be added. Lookup is exact and
// case-sensitive.
const std::unordered_set<std::string_view>& metaToolNames() {
  static const std::unordered_set<std::string_view> s = {
      "run_skill",      "read_skill",      "read_only_skill", "task",
      "read_only_task", "parallel_tasks",  "explore",         "research",
      "review",         "security_review", "use_capability",  "connect_tool_source",
      "review_report",
  };
  return s;
}

// Nothing means there is no usable list: the member is missing, is not an array, or holds an item
// that fails to decode. A null member is a valid empty list. One bad item discards the whole list.
std::optional<std::vector<TodoItem>> todoItemsField(const nlohmann::ordered_json& obj, std::string_view name) {
  const auto* m = argMember(obj, name);
  if (m == nullptr) return std::nullopt;
  if (m->is_null()) return std::vector<TodoItem>{};
  if (!m->is_array()) return std::nullopt;
  std::vector<TodoItem> out;
  for (const auto& e : *m) {
    auto item = TodoItemFromJSON(e);
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
  }
  return normalizeTodos(out);
}

// Single-path keys come first, then the lists, in the order written here and not in the order of
// the arguments. Repeats are kept; ToolCallPaths removes them.
std::vector<std::string> extractPaths(const nlohmann::ordered_json& obj) {
  std::vector<std::string> out;
  for (std::string_view key : {"path", "file_path", "notebook_path", "source_path", "destination_path"}) {
    std::string v = stringField(obj, key);
    if (!v.empty()) out.push_back(std::move(v));
  }
  for (std::string_view key : {"paths", "file_paths"}) {
    if (auto list = stringSliceField(obj, key)) out.insert(out.end(), list->begin(), list->end());
  }
  return out;
}

std::optional<std::vector<CompleteStepEvidence>> completeStepEvidence(const nlohmann::ordered_json& obj,
                                                                      bool with_summary_and_paths) {
  const auto* m = argMember(obj, "evidence");
  if (m == nullptr) return std::nullopt;
  std::vector<CompleteStepEvidence> out;
  if (m->is_null()) return out;
  if (!m->is_array()) return std::nullopt;
  for (const auto& e : *m) {
    CompleteStepEvidence item;
    // A null element adds an item with all members empty. It has no kind, so completeStepHasProof
    // refuses it and completeStepCitedChecks passes over it.
    if (!e.is_null()) {
      if (!e.is_object()) return std::nullopt;
      bool ok = json::ForEachFolded(e, "kind", [&](const auto& v) { return json::DecodeString(v, item.Kind); }) &&
                json::ForEachFolded(e, "command", [&](const auto& v) { return json::DecodeString(v, item.Command); });
      // The flag matters for failure too: when it is false, an item whose summary is a number
      // still decodes, so its command can be cited. When it is true, the same item fails the whole
      // list.
      if (ok && with_summary_and_paths) {
        ok = json::ForEachFolded(e, "summary", [&](const auto& v) { return json::DecodeString(v, item.Summary); }) &&
             json::ForEachFolded(e, "paths", [&](const auto& v) { return json::DecodeStrings(v, item.Paths); });
      }
      if (!ok) return std::nullopt;
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Returns text that matchTodoStep can resolve. A step_index of 3 becomes "3", read there as a
// position unless some item has the id "3". Zero and negative indexes are passed over in favour of
// the step text.
std::string completeStepIdentity(const nlohmann::ordered_json& obj) {
  std::string id = stringField(obj, "step_id");
  if (!id.empty()) return id;
  if (auto n = intField(obj, "step_index"); n && *n > 0) return std::to_string(*n);
  return stringField(obj, "step");
}

// Needs a result and at least one evidence item, and every item must pass: one weak item spoils
// the proof even beside good ones.
bool completeStepHasProof(const nlohmann::ordered_json& obj) {
  if (stringField(obj, "result").empty()) return false;
  auto items = completeStepEvidence(obj, true);
  if (!items || items->empty()) return false;
  for (const auto& item : *items) {
    const std::string kind = Trimmed(item.Kind);
    if (kind.empty() || text::TrimSpace(item.Summary).empty()) return false;
    // An empty Paths list fails as well, since all_of is true when there is nothing to test.
    if (kind == "diff" || kind == "files") {
      // Some entry must survive normalisation, that is be non-blank.
      if (std::all_of(item.Paths.begin(), item.Paths.end(),
                      [](const std::string& p) { return text::TrimSpace(p).empty(); }))
        return false;
    } else if (kind == "verification") {
      if (text::TrimSpace(item.Command).empty()) return false;
    } else if (kind != "manual") {
      // Only "manual" gets by with just a summary. A new kind needs its own branch above, or every
      // step that uses it loses its proof.
      return false;
    }
  }
  return true;
}

std::vector<std::string> completeStepCitedChecks(const nlohmann::ordered_json& obj) {
  std::vector<std::string> out;
  auto items = completeStepEvidence(obj, false);
  if (!items) return out;
  for (const auto& item : *items) {
    std::string cmd = Trimmed(item.Command);
    // The kind is compared without regard to case here, and an item without a command is skipped
    // rather than failing the list.
    if (text::EqualFold(text::TrimSpace(item.Kind), "verification") && !cmd.empty()) out.push_back(std::move(cmd));
  }
  return out;
}

Receipt ReceiptFromToolCall(std::string_view name, std::string_view args, bool success, ToolFacts facts) {
  // The class depends on the call alone, not on success, so a failed call can still be marked as a
  // mutation.
  const std::string cls = ToolCallMutationClass(name, args, facts.ReadOnly);
  Receipt r;
  r.ToolName = std::string(name);
  r.Args = std::string(args);
  r.Success = success;
  // Both "proven" and "unknown" set Mutation; MutationEvidence keeps them apart.
  r.Mutation = cls != kMutationNone;
  if (r.Mutation) r.MutationEvidence = cls;
  if (auto obj = parseArgsObject(args)) {
    if (name == tool::names::kBash) {
      r.Command = stringField(*obj, "command");
    } else if (name == "task") {
      r.Profile = stringField(*obj, "profile");
    } else if (name == tool::names::kCompleteStep) {
      r.Step = completeStepIdentity(*obj);
      r.StepProof = completeStepHasProof(*obj);
      r.CitedChecks = completeStepCitedChecks(*obj);
    } else if (name == tool::names::kTodoWrite) {
      if (auto todos = todoItemsField(*obj, "todos")) r.Todos = std::move(*todos);
    }
    r.Paths = extractPaths(*obj);
  }
  // Write and Read exclude each other, and Write is tested first. The two bookkeeping tools never
  // count as reads, even when marked read-only, while the three named readers count whatever their
  // ReadOnly fact says.
  if (facts.WritesNamedPaths) {
    r.Write = true;
  } else if (name != "todo_write" && name != "complete_step" &&
             (name == tool::names::kReadFile || name == tool::names::kGrep || name == tool::names::kLs ||
              facts.ReadOnly)) {
    r.Read = true;
  }
  return r;
}

std::vector<std::string> ToolCallPaths(std::string_view args) {
  std::vector<std::string> out;
  auto obj = parseArgsObject(args);
  if (!obj) return out;
  for (const auto& p : extractPaths(*obj)) {
    std::string t = Trimmed(p);
    // The search is linear over what was already kept, which preserves first-seen order.
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// The tool's ReadOnly fact overrides everything, bash commands included. A tool that is not
// read-only and is named in none of these tests ends up "proven", so a new harmless tool must be
// marked read-only or listed here.
std::string ToolCallMutationClass(std::string_view name, std::string_view args, bool read_only) {
  if (read_only) return std::string(kMutationNone);
  if (metaToolNames().count(text::TrimSpace(name)) != 0) return std::string(kMutationNone);
  if (name == tool::names::kAsk || name == tool::names::kWait || name == tool::names::kTodoWrite ||
      name == tool::names::kBashOutput || name == tool::names::kCompleteStep)
    return std::string(kMutationNone);
  if (name == tool::names::kBash) {
    auto obj = parseArgsObject(args);
    if (!obj) return std::string(kMutationUnknown);
    return bashScanMutation(stringField(*obj, "command")).first;
  }
  return std::string(kMutationProven);
}

// Scanning stops at the first "proven" segment, since no class is stronger. The segment returned
// may be an earlier one: for classes none, unknown, proven the result is "proven" with the second
// segment. An empty command or one that cannot be split is "unknown".
std::pair<std::string, std::string> bashScanMutation(std::string_view command) {
  command = text::TrimSpace(command);
  if (command.empty()) return {std::string(kMutationUnknown), ""};
  auto split = shellparse::SplitTopLevel(command);
  if (!split.ok || split.segments.empty()) return {std::string(kMutationUnknown), ""};
  // Points into split.segments, which is not changed during the scan; the text is copied on
  // return.
  const std::string* first_unknown = nullptr;
  for (const auto& seg : split.segments) {
    std::string cls = bashSegmentMutationClass(seg);
    if (cls == kMutationProven) return {std::move(cls), first_unknown != nullptr ? *first_unknown : seg};
    if (cls == kMutationUnknown && first_unknown == nullptr) first_unknown = &seg;
  }
  if (first_unknown != nullptr) return {std::string(kMutationUnknown), *first_unknown};
  return {std::string(kMutationNone), ""};
}

// The order of tests matters. A redirect to a named file is checked before anything can answer
// "none", so a test run that writes its output to a file is still "proven".
std::string bashSegmentMutationClass(std::string_view segment) {
  if (auto redirects = shellsafe::BashRedirectsToNamedFile(segment); redirects && *redirects)
    return std::string(kMutationProven);
  // The later tests see the command with its harmless redirects normalised. If that step gives
  // nothing, the segment cannot be judged.
  auto normalized = shellsafe::NormalizeBashSafeRedirectsForMatch(segment);
  if (!normalized) return std::string(kMutationUnknown);
  // A verification command is accepted only when its words could be read statically, that is with
  // no reason given against it.
  auto sf = shellparse::StaticFields(*normalized);
  if (sf.reason.empty() && !sf.fields.empty() && bashSegmentIsVerification(sf.fields))
    return std::string(kMutationNone);
  auto c = shellsafe::ClassifyWorkspaceNonMutatingCommand(*normalized);
  if (c.ok) {
    // A program that normally only reads can be turned into a writer by its arguments, so a
    // recognised command still needs this check.
    return std::string(shellsafe::ArgsMakeReadOnlyCommandWrite(c.program, c.subcommand, c.fields) ? kMutationProven
                                                                                                  : kMutationNone);
  }
  return std::string(kMutationUnknown);
}

}  // namespace qm::evidence
