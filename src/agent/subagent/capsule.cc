/*
 * Writes a ContextCapsule as JSON, hashes that text and reads the JSON back. The hash covers the
 * exact bytes of ToJSON, so key order and the choice of which empty fields to omit are part of the
 * format, and changing them changes the hash of the same capsule. Readers accept missing or null
 * fields as defaults but reject a wrong type. systemPromptSource separately derives the label for
 * where a prompt came from.
 */
#include "agent/subagent/capsule.h"

#include <nlohmann/json.hpp>

#include "hash/hash.h"
#include "json/encode.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::agent::subagent {

// systemPromptSource compares prompts with this text byte for byte, so an edit means that a prompt
// stored with the old wording is labelled "task-default".
const std::string_view kReadOnlyResearchPrompt =
    "You are a read-only research sub-agent invoked by a parent coding agent.\nUse only the provided read-only tools "
    "to inspect code, docs, history, and safe shell output.\nFor MCP, use use_capability only for authorized tools "
    "that declare readOnly and are\nnot destructive; never treat missing readOnlyHint as permission to call. Do "
    "not\nattempt to write files, install capabilities, mutate memory, control long-lived\nprocesses, or delegate to "
    "writer-capable agents. If a read-only delegation tool is\navailable and genuinely useful, you may use it within "
    "the configured depth limit.\nReturn a concise, self-contained final answer with the evidence the parent needs.";

namespace {

// An ordered_json keeps insertion order, so the order of these assignments is the order of the
// keys in the hashed text.
nlohmann::ordered_json inheritedJSON(const InheritedContext& c) {
  nlohmann::ordered_json j;
  j["standingInstructions"] = c.StandingInstructions;
  j["memory"] = c.Memory;
  j["parentConversation"] = c.ParentConversation;
  j["goal"] = c.Goal;
  j["plannerOutput"] = c.PlannerOutput;
  // null means no upstream was recorded, whereas [] means there was one without names; stringList
  // keeps the difference on reading.
  j["upstreamFrom"] = c.UpstreamFrom ? nlohmann::ordered_json(*c.UpstreamFrom) : nlohmann::ordered_json();
  return j;
}

// Missing and null both read as false. Other types fail with the key in the message, so 0 or
// "false" is not taken for a boolean.
Result<bool> boolField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return false;
  if (!it->is_boolean()) return Fail(text::GoErrorf("%s: want a boolean", key));
  return it->get<bool>();
}

Result<std::string> stringField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(text::GoErrorf("%s: want a string", key));
  return it->get<std::string>();
}

// The outer optional separates an absent list from an empty one. A single element that is not a
// string fails the whole list.
Result<std::optional<std::vector<std::string>>> stringList(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<std::vector<std::string>>();
  if (!it->is_array()) return Fail(text::GoErrorf("%s: want a list", key));
  std::vector<std::string> out;
  for (const auto& e : *it) {
    if (!e.is_string()) return Fail(text::GoErrorf("%s: want a list of strings", key));
    out.push_back(e.get<std::string>());
  }
  return std::optional(std::move(out));
}

}  // namespace

// Empty optional fields are left out, but the prompt source, prompt hash and inherited block are
// written even when empty. Adding a field through opt therefore leaves the hash of capsules
// without it unchanged.
std::string ContextCapsule::ToJSON() const {
  nlohmann::ordered_json j;
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  opt("workspaceRoot", WorkspaceRoot);
  j["systemPromptSource"] = SystemPromptSource;
  j["systemPromptHash"] = SystemPromptHash;
  if (!ToolScope.empty()) j["toolScope"] = ToolScope;
  opt("toolSchemaHash", ToolSchemaHash);
  opt("model", Model);
  opt("effort", Effort);
  opt("parentSession", ParentSession);
  opt("parentToolCallId", ParentToolCallID);
  opt("resumedFrom", ResumedFrom);
  j["inherited"] = inheritedJSON(Inherited);
  auto out = json::Encode(j);
  // A failed encoding is reported as an empty string, which Hash passes on instead of hashing it.
  return out ? *out : "";
}

std::string ContextCapsule::Hash() const {
  const std::string j = ToJSON();
  return j.empty() ? "" : hash::Sha256Hex(j);
}

Result<InheritedContext> InheritedContextFromJSON(const nlohmann::json& j) {
  InheritedContext c;
  // A null block counts as nothing inherited.
  if (j.is_null()) return c;
  if (!j.is_object()) return Fail(Error::New("inherited: want an object"));
  QM_ASSIGN_OR_RETURN(c.StandingInstructions, boolField(j, "standingInstructions"));
  QM_ASSIGN_OR_RETURN(c.Memory, boolField(j, "memory"));
  QM_ASSIGN_OR_RETURN(c.ParentConversation, boolField(j, "parentConversation"));
  QM_ASSIGN_OR_RETURN(c.Goal, boolField(j, "goal"));
  QM_ASSIGN_OR_RETURN(c.PlannerOutput, boolField(j, "plannerOutput"));
  QM_ASSIGN_OR_RETURN(c.UpstreamFrom, stringList(j, "upstreamFrom"));
  QM_ASSIGN_OR_RETURN(bool legacy, boolField(j, "upstream"));
  // Older data has a boolean in place of the list. It becomes an empty list, unless a list is
  // present, which takes precedence.
  if (legacy && !c.UpstreamFrom) c.UpstreamFrom = std::vector<std::string>{};
  return c;
}

// Keys not read here are ignored. Since ToJSON omits empty fields and these readers turn missing
// ones into empty values, a capsule survives the round trip.
Result<ContextCapsule> ContextCapsuleFromJSON(const nlohmann::json& j) {
  ContextCapsule c;
  if (!j.is_object()) return Fail(Error::New("contextCapsule: want an object"));
  QM_ASSIGN_OR_RETURN(c.WorkspaceRoot, stringField(j, "workspaceRoot"));
  QM_ASSIGN_OR_RETURN(c.SystemPromptSource, stringField(j, "systemPromptSource"));
  QM_ASSIGN_OR_RETURN(c.SystemPromptHash, stringField(j, "systemPromptHash"));
  QM_ASSIGN_OR_RETURN(auto scope, stringList(j, "toolScope"));
  // An absent or null scope leaves ToolScope at its default.
  if (scope) c.ToolScope = std::move(*scope);
  QM_ASSIGN_OR_RETURN(c.ToolSchemaHash, stringField(j, "toolSchemaHash"));
  QM_ASSIGN_OR_RETURN(c.Model, stringField(j, "model"));
  QM_ASSIGN_OR_RETURN(c.Effort, stringField(j, "effort"));
  QM_ASSIGN_OR_RETURN(c.ParentSession, stringField(j, "parentSession"));
  QM_ASSIGN_OR_RETURN(c.ParentToolCallID, stringField(j, "parentToolCallId"));
  QM_ASSIGN_OR_RETURN(c.ResumedFrom, stringField(j, "resumedFrom"));
  if (auto it = j.find("inherited"); it != j.end()) {
    QM_ASSIGN_OR_RETURN(c.Inherited, InheritedContextFromJSON(*it));
  }
  return c;
}

// A named skill wins over the prompt comparison, even if it uses the read-only prompt. Kind and
// name are trimmed, so " skill " and " review " give "profile:review"; a skill with a blank name
// is judged by its prompt.
std::string systemPromptSource(std::string_view kind, std::string_view name, std::string_view system_prompt) {
  if (text::TrimSpace(kind) == "skill" && !text::TrimSpace(name).empty()) return "profile:" + text::Trimmed(name);
  if (system_prompt == kReadOnlyResearchPrompt) return "readonly-default";
  return "task-default";
}

}  // namespace qm::agent::subagent
