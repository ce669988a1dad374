/*
 * Runs delegated sub-agents as tools. JSON arguments become a ProfileExecSpec, prepareRun turns
 * that into a tool registry, a provider and a slot request, and runAdmitted opens the transcript
 * and then calls childBody directly or hands over to startBackground. One runState carries a run
 * through these steps; settleRun, or the job body for an accepted background start, gives back
 * what it holds. Foreground runs that fail or have no stored transcript are remembered under mu_,
 * where the result and list tools look when there is no store or parent session.
 */
#include "agent/delegation/subagent_task.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/call_context.h"
#include "agent/context/transient_blocks.h"
#include "agent/delegation/subagent_exec.h"
#include "agent/delegation/subagent_run.h"
#include "agent/language.h"
#include "agent/subagent/capsule.h"
#include "checkpoint/checkpoint.h"
#include "evidence/context.h"
#include "jobs/jobs.h"
#include "json/decode.h"
#include "json/record.h"
#include "text/printf.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "tool/contract.h"

namespace qm::agent {
namespace {

// Applied per session in startBackground, and just when no Scheduler is set; with a scheduler,
// admission is left to subagent::Acquire inside the job.
constexpr int kBackgroundTaskLimit = 3;

constexpr std::string_view kBoundarySentence =
    "Recursive agent/skill tools are exposed only while max_subagent_depth leaves another delegation layer; "
    "unsupported background job tools (parallel_tasks, wait, bash_output, kill_shell) are excluded; bash is exposed "
    "as foreground-only inside subagents.";

// Has to match the text inside SubagentSystemPrompt byte for byte, including the line break and
// the trailing space. If the two drift apart, withoutSentence finds nothing and the child keeps
// advice about a tool it lacks.
constexpr std::string_view kDefaultMCPSentence =
    "For MCP, use the stable use_capability\nproxy (list → inspect → call); do not expect direct mcp__* tool schemas. ";
// Same coupling as above, but with subagent::kReadOnlyResearchPrompt: a changed word or line break
// there makes the removal a silent no-op.
constexpr std::string_view kReadOnlyMCPSentence =
    "For MCP, use use_capability only for authorized tools that declare readOnly and are\nnot destructive; never "
    "treat missing readOnlyHint as permission to call. ";

// Cuts the first occurrence and returns the prompt unchanged when the sentence is absent, so a
// mismatch raises no error.
std::string withoutSentence(std::string_view prompt, std::string_view sentence) {
  std::string out(prompt);
  if (auto at = out.find(sentence); at != std::string::npos) out.erase(at, sentence.size());
  return out;
}

// A default child prompt names use_capability, which a child has only when the registry gives it one.
std::string promptForRegistry(std::string_view prompt, const tool::Registry* registry) {
  // A null registry counts as one without use_capability. The comparisons below need the whole
  // prompt to be equal to a built-in one, so a customised prompt passes through untouched even if
  // it contains the same sentence.
  if (registry && registry->Get("use_capability")) return std::string(prompt);
  if (prompt == SubagentSystemPrompt()) return withoutSentence(prompt, kDefaultMCPSentence);
  if (prompt == subagent::kReadOnlyResearchPrompt) return withoutSentence(prompt, kReadOnlyMCPSentence);
  return std::string(prompt);
}

// A missing key and an explicit null both give an empty list. One non-string element, null
// included, fails the whole list; argsStrings below is more lenient about null elements.
Result<std::vector<std::string>> stringList(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(text::GoErrorf("invalid args: %s: want a list of strings", key));
  for (const auto& e : *it) {
    if (!e.is_string()) return Fail(text::GoErrorf("invalid args: %s: want a list of strings", key));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The first three strings stay outside taskCallArgs because buildTaskSpec takes them as separate
// parameters.
struct decodedTask {
  std::string prompt, description, profile;
  taskCallArgs args;
};

// Decoding stops at the first bad value, and the error text starts with "invalid args:" whichever
// step failed. The key fork_from is accepted here although Schema does not list it.
Result<decodedTask> decodeTaskArgs(std::string_view raw) {
  auto doc = json::Decode(raw);
  if (!doc) return Fail(text::GoErrorf("invalid args: %w", doc.error()));
  auto r = json::Record::Root(*doc, "taskArgs", "agent.taskArgs");
  if (!r) return Fail(text::GoErrorf("invalid args: %w", r.error()));
  decodedTask d;
  // Pairs each key with the field it fills, so a new string argument needs one more row here and,
  // if callers should see it, an entry in Schema.
  for (auto [key, out] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"prompt", &d.prompt},
           {"description", &d.description},
           {"profile", &d.profile},
           {"model", &d.args.model},
           {"effort", &d.args.effort},
           {"continue_from", &d.args.continueFrom},
           {"fork_from", &d.args.forkFrom}}) {
    if (auto e = r->String(key, *out); !e) return Fail(text::GoErrorf("invalid args: %w", e.error()));
  }
  if (auto e = r->Int("max_steps", d.args.maxSteps); !e) return Fail(text::GoErrorf("invalid args: %w", e.error()));
  // Handled outside the Record helper: a missing key or null keeps the field's default, and a
  // string such as "true" is refused instead of converted.
  if (auto it = doc->find("run_in_background"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(Error::New("invalid args: run_in_background: want a boolean"));
    d.args.runInBackground = it->get<bool>();
  }
  QM_ASSIGN_OR_RETURN(d.args.writePaths, stringList(*doc, "write_paths"));
  QM_ASSIGN_OR_RETURN(d.args.tools, stringList(*doc, "tools"));
  return d;
}

// Returns the winner trimmed. For {"  ", " fast ", "slow"} the result is "fast"; if everything is
// blank the result is empty, which callers read as unset.
std::string firstNonBlank(std::initializer_list<std::string_view> v) {
  for (auto s : v) {
    if (auto t = text::TrimSpace(s); !t.empty()) return std::string(t);
  }
  return "";
}

// The transcript ref wins over the call id: ref "sa_1" gives "subagent:sa_1", a blank ref with
// call "c7" gives "subagent:c7". With neither, runs share the plain id "subagent".
std::string recoveryTaskIDFor(std::string_view ref, std::string_view call_id) {
  if (const std::string r = text::Trimmed(ref); !r.empty()) return "subagent:" + r;
  if (const std::string c = text::Trimmed(call_id); !c.empty()) return "subagent:" + c;
  return "subagent";
}

// A lone error is returned as it is, without a join around it, and two empty ones give an empty
// error. Callers can therefore pass the result of saveFailed without testing it first.
Error joinErrors(Error a, Error b) {
  std::vector<Error> errs;
  if (a) errs.push_back(std::move(a));
  if (b) errs.push_back(std::move(b));
  if (errs.empty()) return Error();
  if (errs.size() == 1) return errs.front();
  return Error::Join(std::move(errs));
}

// Does nothing for a run without a store or ref. The return value reports just a failure to write
// the failed state, so callers join it with the error that ended the run.
Error saveFailed(SubagentRun* run) {
  if (!run || !run->Store || run->Ref.empty()) return Error();
  auto r = run->Store->SaveFailed(*run);
  return r ? Error() : r.error();
}

}  // namespace

// Returns the first key that is not allowed, in the object's iteration order. A value that is not
// an object passes without error.
Error unknownArgsKey(const nlohmann::json& obj, std::initializer_list<std::string_view> allowed) {
  if (!obj.is_object()) return Error();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end())
      return Error::New(text::Sprintf("json: unknown field %q", it.key()));
  }
  return Error();
}

// Follows the wording of Go's encoding/json type errors, with the kind of the JSON value standing
// where Go puts it.
Error argsTypeError(const nlohmann::json& v, std::string_view field, std::string_view type) {
  return Error::New(text::Sprintf("json: cannot unmarshal %s into Go struct field %s of type %s",
                                  std::string(json::KindName(v)), field, type));
}

// A null list gives an empty vector, while a null element becomes an empty string. The result thus
// has as many entries as the input array and positions are kept: ["a", null] gives {"a", ""}.
Result<std::vector<std::string>> argsStrings(const nlohmann::json& v, std::string_view field) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(argsTypeError(v, field, "[]string"));
  for (const auto& e : v) {
    if (!e.is_string() && !e.is_null()) return Fail(argsTypeError(e, field, "string"));
    out.push_back(e.is_string() ? e.get<std::string>() : "");
  }
  return out;
}

// This text also serves as an identity: promptForRegistry compares a prompt with the whole string
// to decide whether it may cut the MCP sentence. Edits to that sentence belong in
// kDefaultMCPSentence too.
std::string_view SubagentSystemPrompt() {
  return "You are a sub-agent invoked by a parent coding agent to carry out one focused task.\n"
         "Use the provided tools to investigate or act. For MCP, use the stable use_capability\n"
         "proxy (list → inspect → call); do not expect direct mcp__* tool schemas. Return a\n"
         "single final answer that is concise and self-contained — the parent will see only\n"
         "that answer, not your tool calls or reasoning. If you need to ask for clarification,\n"
         "fail with a precise question instead of guessing.";
}

std::string SubagentSystemPromptFor(const tool::Registry* child_registry) {
  return promptForRegistry(SubagentSystemPrompt(), child_registry);
}

// An explicit request of 1 or more wins, even above the runtime cap. Otherwise half the runtime
// cap is used with a floor of 5: 30 gives 15, while 6 gives 3 and is raised to 5. With neither
// value positive the result is 0.
int subagentStepCap(int requested, int runtime_max_steps) {
  if (requested >= 1) return requested;
  if (runtime_max_steps > 0) return std::max(runtime_max_steps / 2, 5);
  return 0;
}

// Gives an empty string for a null run or one without a ref, so unsaved runs show no reference.
// For a forked run the text names the new ref as the one to continue, not the ancestor's.
std::string FormatSubagentReference(const SubagentRun* run) {
  if (!run || run->Ref.empty()) return "";
  std::string out = "Subagent reference: " + run->Ref + "\n";
  if (const std::string from = text::Trimmed(run->ForkedFrom); !from.empty()) {
    out += "Forked from: " + from + "\n";
    out += "The requested ref resolves to an ancestor conversation transcript, so the framework continues a copy owned "
           "by the current conversation. To continue this copied subagent transcript in a later call, pass " +
           run->Ref + " as `continue_from`. Start a fresh subagent when the next task is independent.";
  } else {
    out += "To continue this same subagent transcript in a later call, pass this ref as `continue_from`. Start a fresh "
           "subagent when the next task is independent.";
  }
  return out;
}

// The answer passes through the guard before any branch, so no path returns the raw text. Without
// a ref the guarded answer comes back alone, and the failed flag then leaves no mark in the text;
// the caller has to carry the error separately.
std::string FormatSubagentRunResult(std::string_view answer_in, const SubagentRun* run, bool failed) {
  const std::string answer = tool::GuardSubagentHostDecisionText(answer_in);
  if (!run || run->Ref.empty()) return answer;
  if (!failed) return FormatSubagentReference(run) + "\n\nFinal answer:\n" + answer;
  if (!answer.empty()) return "Subagent reference (failed): " + run->Ref + "\n\nFinal answer:\n" + answer;
  return "Subagent reference (failed): " + run->Ref;
}

// Trimming once here lets later code use empty() to mean unset for these three options. The system
// prompt is not trimmed; it gets the built-in text just when it is truly empty.
TaskTool::TaskTool(TaskToolOptions options) : o_(std::move(options)) {
  o_.WorkspaceRoot = text::Trimmed(o_.WorkspaceRoot);
  o_.ModelRef = text::Trimmed(o_.ModelRef);
  o_.Effort = text::Trimmed(o_.Effort);
  if (o_.SystemPrompt.empty()) o_.SystemPrompt = std::string(SubagentSystemPrompt());
}

std::string TaskTool::Description() const {
  return "Spawn a sub-agent for a focused sub-task. An optional profile selects a runAs=subagent Skill whose body "
         "becomes the full system prompt (no implicit concise default). Optional write_paths declare non-overlapping "
         "write targets so that background writers may run in parallel; omitting write_paths on a writer claims the "
         "whole workspace and serializes writers. The sub-agent runs in its own session with a filtered tool list, "
         "by default every parent tool, then the sub-agent boundary applies: " +
         std::string(kBoundarySentence) + " Only its final answer is returned.";
}

// ordered_json keeps the properties in the order written here instead of sorting them by key. The
// descriptions are what the calling model reads, so defaults named in them have to follow the
// code, such as the floor of 5 in subagentStepCap.
std::string TaskTool::Schema() const {
  nlohmann::ordered_json props;
  auto str = [](std::string d) { return nlohmann::ordered_json{{"type", "string"}, {"description", std::move(d)}}; };
  props["prompt"] = str(
      "What the sub-agent should accomplish. Be specific about the deliverable — the sub-agent does not see this "
      "conversation.");
  props["description"] = str(
      "Short label for the sub-task (3-7 words). Surfaced in the dispatch line so the user sees what's running.");
  props["profile"] = str(
      "Optional runAs=subagent profile name. Resolved at runtime from the Skill store; explicit names may invoke "
      "invocation=manual profiles. The profile body becomes the full system prompt.");
  // The doubled braces after "items" matter: they build an object with one pair, while single
  // braces around two strings would build a two-element array.
  props["write_paths"] = {
      {"type", "array"},
      {"items", {{"type", "string"}}},
      {"description",
       "Workspace-relative or absolute file or directory paths this writer may modify. Globs and workspace escapes "
       "are rejected. Writers without write_paths claim the whole workspace, serializing against every other writer "
       "claim; non-overlapping paths allow parallel writers up to max_parallel_writers. In fleet, multiple "
       "whole-workspace claims fail preflight before any task starts."}};
  props["tools"] = {{"type", "array"},
                    {"items", {{"type", "string"}}},
                    {"description",
                     "Optional tool whitelist. When the profile sets allowed-tools the list is intersected (call args "
                     "cannot expand profile permissions). " +
                         std::string(kBoundarySentence)}};
  props["max_steps"] = {{"type", "integer"},
                        {"minimum", 1},
                        {"description", "Optional cap on tool-call rounds. Defaults to half the parent's cap (min 5)."}};
  props["run_in_background"] = {
      {"type", "boolean"},
      {"description",
       "Run asynchronously: returns a job id immediately and keeps working across turns. Collect the final answer "
       "with wait; a notification comes when it finishes. Use for long, independent sub-tasks you need not block "
       "on."}};
  props["model"] = str(
      "Optional model override for the sub-agent (a configured provider/model name). Precedence: persistent profile "
      "config, this argument, profile frontmatter, global subagent default, parent model.");
  props["effort"] = str("Optional reasoning effort for the sub-agent (e.g. high, max). Same precedence as model.");
  props["continue_from"] = str(
      "Continue a prior compatible sub-agent transcript in the current conversation context. Pass only the 'sa_...' "
      "value from the prior result's 'Subagent reference: ...' line. If the ref belongs to an ancestor conversation, "
      "the framework continues a current-conversation copy.");
  // The braces around "prompt" produce a one-element array, the form JSON Schema expects for
  // required.
  nlohmann::ordered_json j{{"type", "object"}, {"properties", props}, {"required", {"prompt"}}};
  return j.dump();
}

// Zero means unset and becomes 2, and a negative value becomes 1, so one layer of delegation
// remains possible in either case. With 2, a child at depth 1 may start one at depth 2, and
// prepareRun refuses depth 3.
int TaskTool::maxDepth() const { return o_.MaxDepth == 0 ? 2 : (o_.MaxDepth < 0 ? 1 : o_.MaxDepth); }

void TaskTool::SetRecoveryGate(std::shared_ptr<RecoveryGate> gate) {
  std::lock_guard lock(mu_);
  recoveryGate_ = std::move(gate);
}

// Returns a copy of the pointer taken under the lock. Options already built keep the gate they
// got, and a later SetRecoveryGate affects children whose options are built afterwards.
std::shared_ptr<RecoveryGate> TaskTool::recoveryGate() const {
  std::lock_guard lock(mu_);
  return recoveryGate_;
}

// Falls back from the argument to the sub-agent default and stops there: the parent's ModelRef and
// Effort are not consulted, unlike in effectiveIdentity.
std::pair<std::string, std::string> TaskTool::effectiveProfile(std::string_view model, std::string_view effort) const {
  return {firstNonBlank({model, o_.SubagentModel}), firstNonBlank({effort, o_.SubagentEffort})};
}

// Names the model and effort recorded in a transcript's spec. When the IdentityProfile callback is
// set its answer is final, even if blank; the fallback to ModelRef and Effort applies just without
// the callback.
std::pair<std::string, std::string> TaskTool::effectiveIdentity(std::string_view model, std::string_view effort) const {
  if (o_.IdentityProfile) {
    auto [m, e] = o_.IdentityProfile(model, effort);
    return {text::Trimmed(m), text::Trimmed(e)};
  }
  return {firstNonBlank({model, o_.ModelRef}), firstNonBlank({effort, o_.Effort})};
}

// The loop matters when effectiveIdentity yields no model. Without an IdentityProfile callback
// that means model and ModelRef are both blank, so SubagentModel is the one left that can supply a
// name.
std::string TaskTool::usageModelRef(std::string_view model, std::string_view effort) const {
  if (auto id = effectiveIdentity(model, effort).first; !id.empty()) return id;
  for (std::string_view s : {model, std::string_view(o_.ModelRef), std::string_view(o_.SubagentModel)}) {
    if (!text::TrimSpace(s).empty()) return std::string(s);
  }
  return "";
}

// Explicit paths go through normalisation and may fail there. With none given, a required claim
// widens to the whole workspace, and otherwise the claim stays empty.
Result<subagent::WritePathSet> TaskTool::resolveWriterClaims(const std::vector<std::string>& write_paths,
                                                             bool required) const {
  if (!write_paths.empty()) return subagent::NormalizeWritePaths(o_.WorkspaceRoot, write_paths);
  if (required) return subagent::WholeWorkspaceWriteClaim(o_.WorkspaceRoot);
  return subagent::WritePathSet{};
}

// Merges call arguments, an optional profile and the tool's own options into one spec. It does not
// check the prompt; prepareRun does that, which also covers specs built elsewhere.
Result<ProfileExecSpec> TaskTool::buildTaskSpec(const Context& ctx, std::string_view prompt,
                                                std::string_view description, std::string_view profile_in,
                                                const taskCallArgs& a) const {
  ProfileExecSpec spec;
  spec.Task.Objective = std::string(prompt);
  spec.Task.Description = std::string(description);
  spec.Worker.SystemPrompt = o_.SystemPrompt;
  spec.Grant.CallTools = a.tools;
  spec.Context.ContinueFrom = text::Trimmed(a.continueFrom);
  spec.Context.ForkFrom = text::Trimmed(a.forkFrom);
  // Clamping comes before the narrowing cast so that a huge 64-bit value cannot wrap: 5000000
  // becomes 1048576 and -7 becomes -1. Zero and -1 both make subagentStepCap fall back to the
  // default.
  spec.Sched.MaxSteps = static_cast<int>(std::clamp<int64_t>(a.maxSteps, -1, 1 << 20));
  spec.Sched.RunInBackground = a.runInBackground;
  spec.Sched.Nested = SubagentDepth(ctx) > 0;
  bool readOnly = a.readOnly;
  std::string profileModel, profileEffort, configModel, configEffort;
  // A blank profile name skips this block and leaves the task's default prompt in place; an
  // unknown one fails the call through ResolveProfileDefinition's error.
  if (const std::string name = text::Trimmed(profile_in); !name.empty()) {
    QM_ASSIGN_OR_RETURN(subagent::ProfileDefinition def, subagent::ResolveProfileDefinition(o_.Profiles, name));
    spec.Worker.Profile = def.Name;
    spec.Worker.Name = def.Name;
    spec.Worker.Kind = "skill";
    spec.Worker.SystemPrompt = def.Body;
    // Has two effects in prepareRun: an empty profile body becomes an error instead of falling
    // back to the default prompt, and the body is not edited by promptForRegistry.
    spec.Worker.UseProfilePrompt = true;
    spec.Grant.ProfileTools = def.AllowedTools;
    // Either side can impose read-only and neither can lift it: a read-only profile stays so
    // whatever the call says.
    readOnly = def.ReadOnly || a.readOnly;
    profileModel = def.Model;
    profileEffort = def.Effort;
    if (o_.ProfileConfigModel) configModel = o_.ProfileConfigModel(def.Name);
    if (o_.ProfileConfigEffort) configEffort = o_.ProfileConfigEffort(def.Name);
  }
  spec.Grant.ReadOnly = readOnly;
  // The arguments come in pairs of model and effort, from profile config through call and profile
  // to the sub-agent defaults. They are plain strings, so a swapped pair would still compile.
  std::tie(spec.Worker.Model, spec.Worker.Effort) =
      subagent::ResolveModelEffort(configModel, configEffort, a.model, a.effort, profileModel, profileEffort,
                                   o_.SubagentModel, o_.SubagentEffort);
  // A writer needs a claim as soon as there is a scheduler, a workspace root, a background start
  // or an explicit path; without any of these it runs with an empty claim. Read-only runs that
  // name write_paths are refused, so the caller learns that the paths would have had no effect.
  if (!readOnly) {
    const bool required =
        o_.Scheduler || !o_.WorkspaceRoot.empty() || a.runInBackground || !a.writePaths.empty();
    QM_ASSIGN_OR_RETURN(spec.Grant.WritePaths, resolveWriterClaims(a.writePaths, required));
    if (required && spec.Grant.WritePaths.Empty()) return Fail(Error::New("writer claim resolved empty"));
  } else if (!a.writePaths.empty()) {
    return Fail(Error::New("write_paths is not valid for read-only tasks"));
  }
  return spec;
}

// With a parent session the store prepares the run: continued, forked or fresh. Without one the
// result is a bare in-memory session, and a request to continue or fork is an error.
Result<SubagentRunPtr> TaskTool::prepareTranscriptRunWithPrompt(
    const Context& ctx, std::shared_ptr<tool::Registry> registry, std::string_view model, std::string_view effort,
    std::string_view parent_in, std::string_view call_id, std::string_view continue_in, std::string_view fork_in,
    std::string_view system_prompt, std::string_view kind, std::string_view name) const {
  const std::string continueFrom = text::Trimmed(continue_in), forkFrom = text::Trimmed(fork_in);
  const std::string parent = text::Trimmed(parent_in);
  if (!continueFrom.empty() && !forkFrom.empty())
    return Fail(Error::New("continue_from and fork_from are mutually exclusive; pass only continue_from"));
  if (!o_.Store) return Fail(Error::New("subagent transcript store is required"));
  // A caller that passes no prompt gets the tool's own. The same value goes into the stored spec
  // or becomes the first message of the in-memory session.
  const std::string prompt = system_prompt.empty() ? o_.SystemPrompt : std::string(system_prompt);
  if (!parent.empty()) {
    SubagentSpec spec;
    spec.Kind = text::TrimSpace(kind).empty() ? "task" : std::string(kind);
    spec.Name = text::TrimSpace(name).empty() ? "task" : std::string(name);
    spec.WorkspaceRoot = o_.WorkspaceRoot;
    spec.ParentSession = parent;
    spec.ParentToolCallID = std::string(call_id);
    spec.SystemPrompt = prompt;
    // Moves just this function's own copy of the pointer; the caller's runState keeps its
    // registry, which childBody needs later.
    spec.Registry = std::move(registry);
    spec.ToolContext = childToolIdentityContext(ctx);
    std::tie(spec.Model, spec.Effort) = effectiveIdentity(model, effort);
    // UpstreamFrom is set just when there are upstream results, so its presence says that the run
    // was started from them.
    if (auto up = UpstreamResults(ctx); !up.empty()) {
      std::vector<std::string> ids;
      for (const auto& u : up) ids.push_back(u.ID);
      spec.UpstreamFrom = std::move(ids);
    }
    // At most one of the two refs is non-empty after the check above, so this records whichever
    // source the run resumes, or an empty string for a fresh one.
    spec.ResumedFrom = !continueFrom.empty() ? continueFrom : forkFrom;
    if (!continueFrom.empty()) return o_.Store->PrepareContinue(continueFrom, spec);
    if (!forkFrom.empty()) return o_.Store->PrepareLegacyForkFrom(forkFrom, spec);
    return o_.Store->PrepareFresh(spec);
  }
  // Ephemeral runs arrive here too, because runAdmitted blanks their parent. Ignoring the ref
  // would start a fresh child while the caller believes it continues an old one.
  if (!continueFrom.empty() || !forkFrom.empty())
    return Fail(Error::New("subagent continuation requires a persisted session; none is active in this run"));
  // Neither a store nor a ref is set on this run. Later steps test for both, so marking it running
  // and saving it are skipped, and its result is remembered in memory.
  auto run = std::make_shared<SubagentRun>();
  run->Session = std::make_shared<Session>();
  if (!prompt.empty()) {
    provider::Message sys;
    sys.Role = "system";
    sys.Content = prompt;
    run->Session->Add(std::move(sys));
  }
  return run;
}

std::string TaskTool::withWorkspaceContext(std::string_view text_in) const {
  const std::string block = subagentWorkspaceContext(o_.WorkspaceRoot);
  if (block.empty()) return std::string(text_in);
  return block + "\n\n" + std::string(text_in);
}

// Mixes fixed options from o_ with values of this run and the languages found in ctx. ModelRef and
// ClassifierTaskText are left for childBody to fill in.
Options TaskTool::subagentOptions(const Context& ctx, int steps, std::shared_ptr<const provider::Pricing> pricing,
                                  int64_t window, int depth, std::string_view recovery_task_id,
                                  std::shared_ptr<checkpoint::MutationObserver> observer) const {
  Options ao;
  ao.MutationObserver = std::move(observer);
  // Read through the locking accessor when the child's options are built, since SetRecoveryGate
  // may replace the gate while other runs are active.
  ao.SubagentRecoveryGate = recoveryGate();
  ao.MaxSteps = steps;
  ao.Temperature = o_.Temperature;
  ao.Pricing = std::move(pricing);
  ao.Gate = o_.Gate;
  ao.ContextWindow = window;
  ao.CompactRatio = o_.CompactRatio;
  ao.UserTurnKeepTokens = o_.UserTurnKeepTokens;
  ao.FirstTurnPinTokens = o_.FirstTurnPinTokens;
  ao.CheckpointCeilingRatio = o_.CheckpointCeilingRatio;
  ao.RecentKeep = o_.RecentKeep;
  ao.ArchiveDir = o_.ArchiveDir;
  ao.KeepPolicy = o_.Keep;
  ao.ReasoningLanguage = turntext::ReasoningLanguageFromContext(ctx);
  ao.ResponseLanguage = turntext::ResponseLanguageFromContext(ctx);
  ao.SubagentDepth = depth;
  ao.MaxSubagentDepth = maxDepth();
  ao.VedidaduProfile = o_.VedidaduProfile;
  ao.Ablation = o_.Ablation;
  ao.WorkspaceLease = o_.WorkspaceLease;
  ao.WriteWorkspaceRoot = o_.WorkspaceRoot;
  ao.TaskID = std::string(recovery_task_id);
  ao.UsageSource = "subagent";
  return ao;
}

// Everything one run gathers on its way: prepareRun fills the part up to request, runAdmitted the
// transcript, recovery id and observer. It is held by shared_ptr because a background job goes on
// using it after the call that made it has returned.
struct TaskTool::runState {
  ProfileExecSpec spec;
  subagent::ProgressTrackerPtr tracker;
  int steps = 0;
  int depth = 0;
  std::shared_ptr<tool::Registry> registry;
  // The ref handed to ResolveProvider and to the transcript; usageRef below is the name passed on
  // as the child's ModelRef and may come from a fallback.
  std::string modelRef;
  std::string usageRef;
  std::string callID;
  provider::ProviderPtr provider;
  std::shared_ptr<const provider::Pricing> pricing;
  int64_t window = 0;
  subagent::AcquireRequest request;
  // Null until runAdmitted has prepared the transcript. Cleanup in settleRun has to test it, since
  // a run can fail before that point.
  SubagentRunPtr run;
  std::string recoveryTaskID;
  // True for a writer that runs as a background job, and also for a foreground one whose spec sets
  // Sched.BackgroundWriter.
  bool backgroundWriter = false;
  std::shared_ptr<checkpoint::MutationObserver> observer;
  bool handedOff = false;  // the background job finishes the tracker
};

// Shared by the foreground path and the background job. The registered flag says that
// startBackground has already registered the writer, so that it is neither registered twice nor
// unregistered here while the job still owns the entry.
Result<std::string> TaskTool::childBody(const Context& ctx, runState& st, event::SinkPtr sink, bool registered) {
  bool registeredHere = false;
  if (st.observer && st.backgroundWriter && !registered) {
    QM_TRY(st.observer->RegisterWriter(st.recoveryTaskID, "background_subagent", st.observer->OwnershipTurn()));
    registeredHere = true;
  }
  // Unregisters on any way out, exceptions included, but just for a registration made above. It is
  // created after a successful RegisterWriter, so a failed registration triggers no unregister.
  struct unregister {
    runState& st;
    bool on;
    ~unregister() {
      if (on) st.observer->UnregisterWriter(st.recoveryTaskID);
    }
  } undo{st, registeredHere};
  Context c = ctx;
  if (!st.spec.Grant.ReadOnly) c = WithSubagentWriteClaim(c, st.spec.Grant.WritePaths);
  if (!st.spec.Context.Upstream.empty()) c = WithUpstreamResults(c, st.spec.Context.Upstream);
  Options ao = subagentOptions(c, st.steps, st.pricing, st.window, st.depth, st.recoveryTaskID, st.observer);
  ao.ModelRef = st.usageRef;
  ao.ClassifierTaskText = st.spec.Task.Objective;
  // The child's input is put together in this order: image note, workspace block, upstream note,
  // objective. Writers get the completion contract after that, read-only children do not.
  std::string input = subagentImageNote(c) + withWorkspaceContext(upstreamNote(c) + st.spec.Task.Objective);
  if (!st.spec.Grant.ReadOnly) input += "\n\n" + std::string(kSubagentCompletionContract);
  c = WithUserImages(c, turntext::SubagentImageCandidates(c));
  if (st.spec.Grant.ReadOnly)
    return RunReadOnlySubAgentWithSession(c, st.provider, st.registry, st.run->Session, input, std::move(ao),
                                          std::move(sink));
  return RunSubAgentWithSession(c, st.provider, st.registry, st.run->Session, input, std::move(ao), std::move(sink));
}

// Appends under the lock, so runs_ is ordered by when runs finished, oldest first.
void TaskTool::remember(RunRecord record) {
  std::lock_guard lock(mu_);
  runs_.push_back(std::move(record));
}

// The tracker is created before any validation, so a run that fails early still has one on which
// the failure can be reported.
std::shared_ptr<TaskTool::runState> TaskTool::newRunState(const Context& ctx, ProfileExecSpec spec) const {
  auto st = std::make_shared<runState>();
  st->spec = std::move(spec);
  st->tracker = newSubagentProgressTracker(ctx, subSink(ctx), o_.ProgressClock);
  return st;
}

// Runs one step and cleans up after it whether it returns, fails or throws. The slot is taken by
// reference because the step acquires it midway; a value would still hold the empty function. A
// grouped save may already have called the slot, so a release function must tolerate a second
// call.
Result<std::string> TaskTool::settleRun(const Context& ctx, runState& st, subagent::Release& slot,
                                        const std::function<Result<std::string>()>& step) {
  Result<std::string> out = Fail(Error::New("task: internal error"));
  try {
    out = step();
  } catch (...) {
    if (st.run) st.run->Release();
    slot();
    st.tracker->finish(false, true);
    throw;
  }
  // After a successful background start the transcript and the tracker belong to the job.
  // Releasing or finishing them here would end them while the child is still working.
  if (st.run && !st.handedOff) st.run->Release();
  slot();
  // The first flag tells whether the context was cancelled or expired, the second whether the step
  // failed.
  if (!st.handedOff) st.tracker->finish(static_cast<bool>(ctx.Err()), !out);
  return out;
}

// Does the checks that need neither a slot nor a transcript, so a bad request fails before it
// queues or writes anything. PrepareForeground relies on this to test a run ahead of its start.
Result<> TaskTool::prepareRun(const Context& ctx, runState& s) const {
  ProfileExecSpec& spec = s.spec;
  // Background runs report "queued" in startBackground and "running" once their job has a slot, so
  // they are skipped here.
  if (!spec.Sched.RunInBackground) s.tracker->emitStatusDirect("running");
  if (text::TrimSpace(spec.Task.Objective).empty()) return Fail(Error::New("prompt is required"));
  if (spec.Worker.SystemPrompt.empty()) {
    if (spec.Worker.UseProfilePrompt) return Fail(Error::New("profile system prompt is empty"));
    spec.Worker.SystemPrompt = o_.SystemPrompt;
  }
  s.steps = subagentStepCap(spec.Sched.MaxSteps, o_.MaxSteps);
  const int current = SubagentDepth(ctx);
  // A negative depth counts as the top level. With a limit of 2, a caller at depth 1 gets a child
  // at depth 2, and a caller at depth 2 is refused because its child would be at 3.
  s.depth = current < 0 ? 1 : current + 1;
  if (s.depth > maxDepth())
    return Fail(text::GoErrorf("subagent delegation depth limit reached (max_subagent_depth=%d)",
                               static_cast<int64_t>(maxDepth())));
  QM_ASSIGN_OR_RETURN(std::vector<std::string> tools,
                      subagent::IntersectToolLists(o_.Parent.get(), spec.Grant.ProfileTools, spec.Grant.CallTools));
  if (spec.Grant.ReadOnly) {
    s.registry = subagent::ReadOnlySubagentToolRegistryForDepthWithRuntime(o_.Parent.get(), tools, s.depth,
                                                                          maxDepth(), o_.CapabilityRuntime.get());
    // A read-only child without tools is refused unless the spec allows it, since it could answer
    // from the prompt alone and nothing else.
    if (s.registry->Len() == 0 && !spec.Grant.AllowNoTools)
      return Fail(Error::New("no read-only tools available for this sub-agent"));
  } else {
    s.registry = subagent::SubagentToolRegistryForDepthWithRuntime(o_.Parent.get(), tools, s.depth, maxDepth(),
                                                                  o_.CapabilityRuntime.get());
    // Applies to claims that list paths; a whole-workspace or empty claim leaves the registry as
    // it is. Tools that cannot be bound are dropped, which is an error just when that leaves none;
    // otherwise the run goes on with the rest.
    if (!spec.Grant.WritePaths.WholeWorkspace && !spec.Grant.WritePaths.Paths.empty()) {
      subagent::BoundRegistry bound =
          subagent::BindWritePaths(s.registry.get(), spec.Grant.WritePaths, o_.WorkspaceRoot, o_.BashConfinement);
      if (!bound.dropped.empty() && bound.registry->Len() == 0)
        return Fail(Error::New("no path-bound write tools available after dropping unbound writers: " +
                               text::Join(bound.dropped, ", ")));
      s.registry = bound.registry;
    }
  }
  // Must come after the registry is final, because binding write paths can replace it and the
  // prompt should mention use_capability just if the child really has it.
  if (!spec.Worker.UseProfilePrompt)
    spec.Worker.SystemPrompt = promptForRegistry(spec.Worker.SystemPrompt, s.registry.get());
  // From here on this ref, not spec.Worker.Model, is used for the provider lookup, the usage name
  // and the transcript.
  s.modelRef = visionRefFor(ctx, spec.Worker.Model);
  s.usageRef = usageModelRef(s.modelRef, spec.Worker.Effort);
  if (auto call = CallContext(ctx)) s.callID = call->parentID;
  s.provider = o_.Provider;
  s.pricing = o_.Pricing;
  s.window = o_.ContextWindow;
  // The resolver is asked when a model or an effort is set; with both blank the child uses the
  // tool's own provider. Provider, pricing and window are replaced together, so that costs and
  // context limits belong to the model in use.
  if (o_.ResolveProvider && (!s.modelRef.empty() || !spec.Worker.Effort.empty())) {
    auto ep = o_.ResolveProvider(s.modelRef, spec.Worker.Effort);
    if (!ep) return Fail(text::GoErrorf("sub-agent profile: %w", ep.error()));
    s.provider = ep->Provider;
    s.pricing = ep->Pricing;
    s.window = ep->ContextWindow;
  }
  if (!s.provider) return Fail(Error::New("task: no model provider for sub-agents"));
  // The slot request; a background writer without a claim takes the whole workspace.
  s.request.Writer = !spec.Grant.ReadOnly;
  s.request.Nested = spec.Sched.Nested;
  s.request.Priority = spec.Sched.Priority;
  // The same fallback is used for the job label in startBackground: description, then worker name,
  // then "task".
  s.request.Label = firstNonBlank({spec.Task.Description, spec.Worker.Name, "task"});
  s.request.OnQueued = spec.Sched.OnQueued;
  if (s.request.Writer && spec.Grant.WritePaths.Empty() && spec.Sched.RunInBackground) {
    QM_ASSIGN_OR_RETURN(spec.Grant.WritePaths, subagent::WholeWorkspaceWriteClaim(o_.WorkspaceRoot));
  }
  s.request.WritePaths = spec.Grant.WritePaths;
  return Ok();
}

// Foreground runs arrive holding their slot. Background runs arrive without one, because their job
// acquires it later, so the OnStart callback is left to the job in that case.
Result<std::string> TaskTool::runAdmitted(const Context& ctx_in, const std::shared_ptr<runState>& st,
                                          subagent::Release& slot) {
  runState& s = *st;
  ProfileExecSpec& spec = s.spec;
  Context ctx = ctx_in;
  if (!spec.Sched.RunInBackground && spec.Sched.OnStart) spec.Sched.OnStart();
  if (!spec.Context.Upstream.empty()) ctx = WithUpstreamResults(ctx, spec.Context.Upstream);
  // An ephemeral run pretends to have no parent session, which makes the next call build an
  // in-memory session and leave nothing in the store.
  const std::string parent = spec.Context.Ephemeral ? "" : ParentSession(ctx);
  QM_ASSIGN_OR_RETURN(s.run, prepareTranscriptRunWithPrompt(ctx, s.registry, s.modelRef, spec.Worker.Effort, parent,
                                                            s.callID, spec.Context.ContinueFrom, spec.Context.ForkFrom,
                                                            spec.Worker.SystemPrompt, spec.Worker.Kind,
                                                            spec.Worker.Name));
  // Computed after the transcript is prepared because a fresh run has no ref before that. The
  // observer clone below uses the same id, as do registering and unregistering the writer.
  s.recoveryTaskID = recoveryTaskIDFor(s.run->Ref, s.callID);
  s.backgroundWriter = !spec.Grant.ReadOnly && (spec.Sched.RunInBackground || spec.Sched.BackgroundWriter);
  if (auto parentObserver = checkpoint::MutationObserverFrom(ctx))
    s.observer =
        parentObserver->CloneForSubagent(s.recoveryTaskID, parentObserver->OwnershipTurn(), s.backgroundWriter);
  if (spec.Sched.RunInBackground) return startBackground(ctx, st);

  // Foreground.
  auto answer = childBody(ctx, s, s.tracker->wrap(), false);
  // Status starts as completed and is changed on failure. The record is stored just on the failure
  // path and for runs without a stored transcript; a saved success is found through the store
  // instead.
  RunRecord record{s.run->Ref, text::Trimmed(spec.Task.Description), "completed", ""};
  if (!answer) {
    record.Status = "failed";
    record.Answer = answer.error().Message();
    remember(record);
    return Fail(joinErrors(answer.error(), saveFailed(s.run.get())));
  }
  if (s.run->Store && !s.run->Ref.empty()) {
    // A grouped run is named by no meta before the group's commit, and its
    // child is done: the slot goes to the next one while this one saves.
    if (spec.Sched.SaveGroup) slot();
    // If saving fails, the answer is not returned: the call fails and the run is marked failed, so
    // that a caller is not given a reference whose result cannot be read back.
    if (auto saved = s.run->Store->SaveCompleted(*s.run, spec.Sched.SaveGroup.get()); !saved)
      return Fail(joinErrors(saved.error(), saveFailed(s.run.get())));
    return FormatSubagentRunResult(*answer, s.run.get(), false);
  }
  record.Answer = *answer;
  remember(record);
  return tool::GuardSubagentHostDecisionText(*answer);
}

// Prepares, acquires and runs in one call. A background spec skips the acquire here, since waiting
// for a slot would block the caller's turn; its job waits instead.
Result<std::string> TaskTool::RunProfileSpec(const Context& ctx, ProfileExecSpec spec) {
  auto st = newRunState(ctx, std::move(spec));
  subagent::Release slot = [] {};
  return settleRun(ctx, *st, slot, [&]() -> Result<std::string> {
    QM_TRY(prepareRun(ctx, *st));
    if (!st->spec.Sched.RunInBackground) {
      QM_ASSIGN_OR_RETURN(slot, subagent::Acquire(o_.Scheduler, ctx, st->request));
    }
    return runAdmitted(ctx, st, slot);
  });
}

// Keeps runState hidden from code that holds a prepared run; SlotRequest exposes the one part
// needed to acquire a slot.
struct TaskTool::PreparedRun {
  std::shared_ptr<runState> st;
};

// Splits validation from execution, so a caller can check several runs before starting the first.
// On failure the tracker is finished here, because settleRun is not involved yet; on success that
// duty passes to RunPrepared.
Result<TaskTool::PreparedRunPtr> TaskTool::PrepareForeground(const Context& ctx, ProfileExecSpec spec) {
  auto st = newRunState(ctx, std::move(spec));
  Result<> prepared = Fail(Error::New("task: internal error"));
  try {
    prepared = prepareRun(ctx, *st);
  } catch (...) {
    st->tracker->finish(false, true);
    throw;
  }
  if (!prepared) {
    st->tracker->finish(static_cast<bool>(ctx.Err()), true);
    return Fail(prepared.error());
  }
  return std::make_shared<PreparedRun>(PreparedRun{std::move(st)});
}

subagent::AcquireRequest TaskTool::SlotRequest(const PreparedRun& run) { return run.st->request; }

// Takes the outcome of the acquire, failed ones included. Passing a failed slot is how a prepared
// run that got no turn still has its tracker finished, since settleRun sees the error returned by
// the step.
Result<std::string> TaskTool::RunPrepared(const Context& ctx, const PreparedRunPtr& run,
                                          Result<subagent::Release> slot) {
  subagent::Release held = [] {};
  return settleRun(ctx, *run->st, held, [&]() -> Result<std::string> {
    if (!slot) return Fail(slot.error());
    held = std::move(*slot);
    return runAdmitted(ctx, run->st, held);
  });
}

// Starts the job and returns its id at once. Until handedOff is set, an error return leaves the
// transcript and tracker to settleRun, while the reservation and the writer registration have to
// be undone here.
Result<std::string> TaskTool::startBackground(const Context& ctx, std::shared_ptr<runState> st) {
  runState& s = *st;
  jobs::ManagerPtr jm = jobs::FromContext(ctx);
  if (!jm) return Fail(Error::New("background execution is not available in this context"));
  const std::string session = jobs::SessionFromContext(ctx);
  // With a scheduler no reservation is made: ok is preset to true and the release function stays
  // empty, which turns giveBack into a no-op.
  jobs::Manager::Reservation reservation;
  reservation.ok = true;
  if (!o_.Scheduler) {
    reservation = jm->ReserveStartForSession(session, "task", kBackgroundTaskLimit);
    if (!reservation.ok)
      return Fail(text::GoErrorf(
          "%d background tasks are already running for this session (limit %d); collect their results with wait — "
          "or run this sub-task in the foreground — before starting more",
          static_cast<int64_t>(reservation.count), static_cast<int64_t>(kBackgroundTaskLimit)));
  }
  // The exchange clears the function before calling it, so a repeated giveBack does nothing. On
  // the success path it runs after StartForSession has returned, which keeps the place reserved
  // until the job exists.
  auto giveBack = [&reservation] {
    if (auto r = std::exchange(reservation.release, nullptr)) r();
  };
  const std::string label = firstNonBlank({s.spec.Task.Description, s.spec.Worker.Name, "task"});
  // Done before the job starts. Marking afterwards could overwrite the completed state of a child
  // that finished quickly.
  if (s.run->Store && !s.run->Ref.empty()) {
    if (auto marked = s.run->Store->MarkRunning(*s.run); !marked) {
      giveBack();
      return Fail(marked.error());
    }
  }
  bool registered = false;
  // Registered in the caller's thread, so the writer is known before its job begins, and a refusal
  // can still be returned as the result of this call.
  if (s.observer && s.backgroundWriter) {
    if (auto r = s.observer->RegisterWriter(s.recoveryTaskID, "background_subagent", s.observer->OwnershipTurn());
        !r) {
      giveBack();
      return Fail(joinErrors(r.error(), saveFailed(s.run.get())));
    }
    registered = true;
  }
  const std::string parent = ParentSession(ctx);
  auto ledger = std::make_shared<evidence::Ledger>();
  // Emitted before the job starts, so it cannot arrive after the "running" that the job emits.
  s.tracker->emitStatusDirect("queued");
  // The job may outlive the call and the caller's use of the tool. Capturing self and st keeps the
  // tool and the run state alive until the body has returned.
  auto self = shared_from_this();
  auto job = jm->StartForSession(
      session, "task", label, [self, st, parent, ledger, registered](const Context& jctx_in, const jobs::Writer&) {
        runState& s = *st;
        // The job runs with a context of its own, not the caller's, so the parent session is put
        // back here. The ledger is separate for this job and its receipts are published when the
        // job ends.
        Context jctx = evidence::WithLedger(WithParentSession(jctx_in, parent), ledger);
        // Starts as an empty function so the cleanup below can call it even when the acquire
        // failed.
        subagent::Release slot = [] {};
        jobs::RunResult out;
        try {
          // The wait for a slot happens inside the job, which is why the start message may mention
          // a queue.
          auto acquired = subagent::Acquire(self->o_.Scheduler, jctx, s.request);
          if (!acquired) {
            out.Text = FormatSubagentRunResult("", s.run.get(), true);
            out.Err = joinErrors(acquired.error(), saveFailed(s.run.get()));
          } else {
            slot = *acquired;
            if (s.spec.Sched.OnStart) s.spec.Sched.OnStart();
            s.tracker->emitStatusDirect("running");
            auto answer = self->childBody(jctx, s, s.tracker->wrap(), registered);
            // A failed child and a failed save both end with the reference marked failed and the
            // errors joined. A run without a store counts as saved, so its answer is returned as
            // it is.
            if (!answer) {
              out.Text = FormatSubagentRunResult("", s.run.get(), true);
              out.Err = joinErrors(answer.error(), saveFailed(s.run.get()));
            } else if (auto saved = s.run->Store ? s.run->Store->SaveCompleted(*s.run) : Result<>(); !saved) {
              out.Text = FormatSubagentRunResult("", s.run.get(), true);
              out.Err = joinErrors(saved.error(), saveFailed(s.run.get()));
            } else {
              out.Text = FormatSubagentRunResult(*answer, s.run.get(), false);
            }
          }
        } catch (const std::exception& e) {
          // Turned into an ordinary failed result so that the cleanup below still runs; the
          // exception text becomes part of the job's error.
          out.Text = FormatSubagentRunResult("", s.run.get(), true);
          out.Err = joinErrors(Error::New(text::Sprintf("internal error: panic: %s\n%s", std::string(e.what()), "(no stack)")),
                               saveFailed(s.run.get()));
        }
        // The slot goes first, so a waiting run can start while this one reports. Evidence is
        // published for failed runs too, and the writer stays registered until its transcript has
        // been released.
        slot();
        s.tracker->finish(static_cast<bool>(jctx.Err()), static_cast<bool>(out.Err));
        jobs::PublishEvidence(jctx, ledger->Receipts());
        s.run->Release();
        if (registered) s.observer->UnregisterWriter(s.recoveryTaskID);
        return out;
      });
  giveBack();
  // A refused start is recognised by the id prefix alone. The job body has not run, so its cleanup
  // has not happened either; the registration is undone here, and settleRun releases the
  // transcript because handedOff is still false.
  if (job->ID.starts_with("invalid-")) {
    // A refused start: nothing runs, so nothing may stay held or registered.
    std::string why;
    {
      // The artifact belongs to the job and is read under the job's mutex. The inner scope drops
      // the lock before the transcript is written.
      std::lock_guard l(job->mu);
      why = job->artifact.err;
    }
    if (registered) s.observer->UnregisterWriter(s.recoveryTaskID);
    Error failed = joinErrors(Error::New(text::Sprintf("background task did not start: %s", why)),
                              saveFailed(s.run.get()));
    return Fail(failed);
  }
  // Set just once the start is accepted; setting it earlier would make settleRun skip its cleanup
  // on the error returns above.
  s.handedOff = true;
  const std::string queueNote =
      o_.Scheduler ? " It may wait in the session queue until a concurrency/write slot is free." : "";
  if (!s.run->Ref.empty())
    return text::Sprintf("Started background task %q (%s).%s\n%s\nIt runs across turns; collect its final answer with "
                         "wait (or wait will return it once done), and you'll be notified when it finishes.",
                         job->ID, label, queueNote, FormatSubagentReference(s.run.get()));
  return text::Sprintf("Started background task %q (%s).%s It runs across turns; collect its final answer with wait "
                       "(or wait will return it once done), and you'll be notified when it finishes.",
                       job->ID, label, queueNote);
}

// The prompt is checked before the spec is built, so a missing prompt is reported ahead of a bad
// profile or path. The arguments have no read-only key; for this tool a profile is what makes a
// run read-only.
Result<std::string> TaskTool::Execute(const Context& ctx, std::string_view args) {
  QM_ASSIGN_OR_RETURN(decodedTask d, decodeTaskArgs(args));
  if (text::TrimSpace(d.prompt).empty()) return Fail(Error::New("prompt is required"));
  QM_ASSIGN_OR_RETURN(ProfileExecSpec spec, buildTaskSpec(ctx, d.prompt, d.description, d.profile, d.args));
  return RunProfileSpec(ctx, std::move(spec));
}

// Entry for callers that have a prompt but no JSON. The read-only form gets the research prompt
// and leaves no stored transcript. The prompt is set after buildTaskSpec, which would otherwise
// have filled in the tool's default.
Result<std::string> TaskTool::run(const Context& ctx, std::string_view description, std::string_view prompt,
                                  bool read_only) {
  taskCallArgs a;
  a.readOnly = read_only;
  QM_ASSIGN_OR_RETURN(ProfileExecSpec spec, buildTaskSpec(ctx, prompt, description, "", a));
  if (read_only) {
    spec.Worker.SystemPrompt = std::string(subagent::kReadOnlyResearchPrompt);
    spec.Context.Ephemeral = true;
  }
  return RunProfileSpec(ctx, std::move(spec));
}

std::vector<TaskTool::RunRecord> TaskTool::runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

// Returns a copy of the first match. Unsaved runs can share an empty ref, so callers should reject
// a blank one first, as the result tool does.
std::optional<TaskTool::RunRecord> TaskTool::runByRef(std::string_view ref) const {
  std::lock_guard lock(mu_);
  for (const auto& r : runs_) {
    if (r.Ref == ref) return r;
  }
  return std::nullopt;
}

std::string ReadOnlyTaskTool::Description() const {
  return "Spawn a read-only research sub-agent for a focused investigation. It runs in an isolated, ephemeral session "
         "with read-only tools only; bash is wrapped to allow only permission-classified foreground read-only "
         "commands. It cannot write files, install capabilities, mutate memory, run background jobs, continue or fork "
         "transcripts, or delegate to writer-capable agents. Read-only nested delegation may be available until "
         "max_subagent_depth is reached. Only its final answer is returned.";
}

// Offers a subset of the task properties; Execute copies the same subset, so a property added here
// also needs a line there.
std::string ReadOnlyTaskTool::Schema() const {
  nlohmann::ordered_json props;
  auto str = [](std::string d) { return nlohmann::ordered_json{{"type", "string"}, {"description", std::move(d)}}; };
  props["prompt"] = str(
      "What the read-only sub-agent should investigate. Be specific about the evidence or summary to return — the "
      "sub-agent does not see this conversation.");
  props["description"] = str(
      "Short label for the read-only sub-task (3-7 words). Surfaced in the dispatch line so the user sees what's "
      "running.");
  props["tools"] = {{"type", "array"},
                    {"items", {{"type", "string"}}},
                    {"description",
                     "Optional read-only tool whitelist. Writer, installer, memory mutation, background job, and "
                     "delegation tools are never exposed."}};
  props["max_steps"] = {{"type", "integer"},
                        {"minimum", 1},
                        {"description", "Optional cap on tool-call rounds. Defaults to half the parent's cap (min 5)."}};
  props["model"] = str("Optional model override for the sub-agent (a configured provider/model name).");
  props["effort"] = str("Optional reasoning effort for the sub-agent (e.g. high, max).");
  nlohmann::ordered_json j{{"type", "object"}, {"properties", props}, {"required", {"prompt"}}};
  return j.dump();
}

// Copies four fields and drops the rest, so profile, write_paths, run_in_background, continue_from
// and fork_from have no effect even if a caller sends them. Passing write_paths on would make
// buildTaskSpec refuse the read-only run.
Result<std::string> ReadOnlyTaskTool::Execute(const Context& ctx, std::string_view args) {
  if (!task_) return Fail(Error::New("read_only_task is not configured"));
  QM_ASSIGN_OR_RETURN(decodedTask d, decodeTaskArgs(args));
  taskCallArgs a;
  a.tools = d.args.tools;
  a.maxSteps = d.args.maxSteps;
  a.model = d.args.model;
  a.effort = d.args.effort;
  a.readOnly = true;
  QM_ASSIGN_OR_RETURN(ProfileExecSpec spec, task_->buildTaskSpec(ctx, d.prompt, d.description, "", a));
  spec.Worker.SystemPrompt = std::string(subagent::kReadOnlyResearchPrompt);
  spec.Context.Ephemeral = true;
  return task_->RunProfileSpec(ctx, std::move(spec));
}

namespace {

// The default and maximum page sizes are also written as plain numbers in the result tool's
// schema, so a change here has to be made there as well.
constexpr int64_t kResultPageDefault = 12288;
constexpr int64_t kResultPageMax = 24576;
constexpr size_t kListedRunsMax = 50;

// True for the second and later bytes of a multi-byte UTF-8 character. For "é", bytes C3 A9, it is
// false for C3 and true for A9, so a cut may fall before C3 but not before A9.
bool continuationByte(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Joins the words with single spaces before clipping, so a name that contains line breaks cannot
// split a row of the list.
std::string boundedInline(std::string_view s, size_t limit) {
  std::string one;
  for (std::string_view w : text::Fields(s)) {
    if (!one.empty()) one += ' ';
    one += w;
  }
  return text::ClipBytes(one, limit);
}

}  // namespace

std::string SubagentResultTool::Description() const {
  return "Read a completed sub-agent's full final answer by the Subagent reference returned from task, "
         "parallel_tasks, or fleet. Results are scoped to the current conversation lineage and paged by UTF-8 byte "
         "offset so large answers remain lossless without overflowing one tool result.";
}

std::string SubagentResultTool::Schema() const {
  return R"({"type":"object","properties":{"ref":{"type":"string","description":"The sa_... value from a Subagent reference line."},"offset_bytes":{"type":"integer","minimum":0,"description":"UTF-8 byte offset to start reading from. Omit for the beginning; use next_offset_bytes from the previous page."},"limit_bytes":{"type":"integer","minimum":1,"maximum":24576,"description":"Maximum UTF-8 bytes to return. Defaults to 12288 and is capped at 24576."}},"required":["ref"]})";
}

// Validates the arguments, looks the run up in memory or in the store, and cuts one page out of
// the stored answer. The header gives the byte range actually returned, which can be shorter than
// the limit.
Result<std::string> SubagentResultTool::Execute(const Context& ctx, std::string_view args) {
  auto doc = json::Decode(args);
  if (!doc) return Fail(text::GoErrorf("invalid args: %w", doc.error()));
  auto r = json::Record::Root(*doc, "subagentResultArgs", "agent.subagentResultArgs");
  if (!r) return Fail(text::GoErrorf("invalid args: %w", r.error()));
  if (Error e = unknownArgsKey(*doc, {"ref", "offset_bytes", "limit_bytes"}))
    return Fail(text::GoErrorf("invalid args: %w", e));
  std::string ref;
  int64_t offset = 0, limit = 0;
  // The three reads run in this order before the first result is checked, so with several bad
  // values the error for the earliest key is the one reported.
  for (auto e : {r->String("ref", ref), r->Int("offset_bytes", offset), r->Int("limit_bytes", limit)})
    if (!e) return Fail(text::GoErrorf("invalid args: %w", e.error()));
  ref = text::Trimmed(ref);
  if (ref.empty()) return Fail(Error::New("ref is required"));
  if (offset < 0) return Fail(Error::New("offset_bytes must be non-negative"));
  // An omitted limit and an explicit 0 both select the default; negative values are refused by the
  // next check.
  if (limit == 0) limit = kResultPageDefault;
  if (limit < 1 || limit > kResultPageMax)
    return Fail(Error::New(text::Sprintf("limit_bytes must be between 1 and %d", kResultPageMax)));
  // Runs of a conversation that has no saved session stay in memory.
  const std::string parent = text::Trimmed(ParentSession(ctx));
  // A remembered run is returned whole, without paging. If nothing matches, the two errors tell a
  // missing store apart from a missing parent session.
  if (!task_ || !task_->store() || parent.empty()) {
    auto kept = task_ ? task_->runByRef(ref) : std::nullopt;
    if (kept) return kept->Ref + " (" + kept->Status + ")\n\nFinal answer:\n" + kept->Answer;
    if (!task_ || !task_->store()) return Fail(Error::New("subagent result storage is not available in this session"));
    return Fail(Error::New("subagent result retrieval requires a persisted parent session"));
  }
  QM_ASSIGN_OR_RETURN(std::string answer, task_->store()->ReadFinalAnswer(ref, parent, task_->workspaceRoot()));
  const int64_t n = static_cast<int64_t>(answer.size());
  // An offset equal to the size is accepted and gives an empty final page; one past it is an
  // error.
  if (offset > n) return Fail(Error::New(text::Sprintf("offset_bytes %d exceeds result size %d", offset, n)));
  // An offset inside a character is refused rather than moved, since moving it would skip or
  // repeat bytes without the caller noticing.
  if (offset < n && continuationByte(static_cast<unsigned char>(answer[offset]))) {
    return Fail(Error::New(text::Sprintf(
        "offset_bytes %d is not at a UTF-8 character boundary; use next_offset_bytes from the previous page", offset)));
  }
  // The end moves back while it would split a character. For "aé", bytes 61 C3 A9, offset 0 and
  // limit 2 first give end 2, which points at A9, so it becomes 1: the page holds "a" and the next
  // offset is 1.
  int64_t end = std::min(n, offset + limit);
  while (end > offset && end < n && continuationByte(static_cast<unsigned char>(answer[end]))) --end;
  std::string out = text::Sprintf("Subagent result %s (status=completed, bytes %d-%d of %d):\n", ref, offset, end, n);
  out += answer.substr(offset, end - offset);
  if (end < n) {
    out += text::Sprintf("\n\nMore remains. Call read_subagent_result with ref=%q and offset_bytes=%d.", ref, end);
  } else {
    out += "\n\nEnd of subagent result.";
  }
  return out;
}

std::string SubagentListTool::Description() const {
  return "List the sub-agents this conversation owns, newest first, with the Subagent reference that "
         "read_subagent_result needs to page each full answer. Use it to recover work whose aggregate never arrived: "
         "a background task or fleet interrupted by a restart leaves its completed children persisted, and "
         "re-running them spends again what they already cost. Each row reports the child's state, its worker name, "
         "and the tool call that started it, so a fleet's items stay identifiable by position.";
}

std::string SubagentListTool::Schema() const {
  return R"({"type":"object","properties":{"status":{"type":"string","enum":["completed","failed","interrupted","running"],"description":"Only list children in this state. Omit to list every state; completed is the only state read_subagent_result can read."}}})";
}

// Blank arguments are allowed and mean no filter, unlike in the result tool, where a ref is
// required.
Result<std::string> SubagentListTool::Execute(const Context& ctx, std::string_view args) {
  std::string status;
  if (!text::TrimSpace(args).empty()) {
    auto doc = json::Decode(args);
    if (!doc) return Fail(text::GoErrorf("invalid args: %w", doc.error()));
    auto r = json::Record::Root(*doc, "subagentListArgs", "agent.subagentListArgs");
    if (!r) return Fail(text::GoErrorf("invalid args: %w", r.error()));
    if (Error e = unknownArgsKey(*doc, {"status"})) return Fail(text::GoErrorf("invalid args: %w", e));
    if (auto e = r->String("status", status); !e) return Fail(text::GoErrorf("invalid args: %w", e.error()));
  }
  const std::string filter = text::Trimmed(status);
  if (!filter.empty() && filter != "completed" && filter != "failed" && filter != "interrupted" && filter != "running")
    return Fail(
        Error::New(text::Sprintf("unknown status %q; want completed, failed, interrupted, or running", status)));
  const std::string parent = text::Trimmed(ParentSession(ctx));
  // Lists what remember has stored in this process. runAdmitted stores just completed and failed
  // records there, so running background children do not show up on this path.
  if (!task_ || !task_->store() || parent.empty()) {
    // Without a saved conversation: the runs of this runtime.
    const auto runs = task_ ? task_->runs() : std::vector<TaskTool::RunRecord>{};
    if (runs.empty()) return std::string("No sub-agent runs yet.");
    std::string out;
    for (const auto& r : runs) {
      if (!filter.empty() && r.Status != filter) continue;
      out += "- " + r.Ref + " [" + r.Status + "]";
      if (!r.Description.empty()) out += " " + r.Description;
      out += "\n";
    }
    return out;
  }
  // Limits the list to this parent session and workspace. The rows keep the order the store
  // returns; nothing here sorts them.
  QM_ASSIGN_OR_RETURN(std::vector<SubagentMeta> all, task_->store()->ListForParent(parent, task_->workspaceRoot()));
  std::vector<SubagentMeta> kept;
  for (auto& m : all)
    if (filter.empty() || m.Status == filter) kept.push_back(std::move(m));
  if (kept.empty()) {
    if (filter.empty()) return std::string("This conversation owns no persisted sub-agents.");
    return text::Sprintf("This conversation owns no persisted sub-agents in state %q.", filter);
  }
  // Caps the rows, and the header counts the rows shown rather than the matches. With 63 matches
  // it says 50, and a closing line reports 13 older ones.
  const size_t listed = std::min(kept.size(), kListedRunsMax);
  std::string out =
      text::Sprintf("Sub-agents owned by this conversation (%d, newest first):\n", static_cast<int64_t>(listed));
  for (size_t i = 0; i < listed; ++i) {
    const SubagentMeta& m = kept[i];
    out += text::Sprintf("- %s  status=%s  name=%s", m.Ref, m.Status, boundedInline(m.Name, 60));
    if (const std::string from = text::Trimmed(m.ParentToolCallID); !from.empty())
      out += "  from=" + boundedInline(from, 80);
    // The upstream list is optional and may also be present but empty; the marker needs at least
    // one id.
    if (const auto& up = m.Capsule.Inherited.UpstreamFrom; up && !up->empty()) out += "  started-from=upstream";
    out += "  updated=" + text::RFC3339UTC(std::chrono::floor<std::chrono::seconds>(m.UpdatedAt)) + "\n";
  }
  if (kept.size() > listed)
    out += text::Sprintf("%d older sub-agent(s) not listed.\n", static_cast<int64_t>(kept.size() - listed));
  out += "Read a completed child's full answer with read_subagent_result(ref=...).";
  return out;
}

}  // namespace qm::agent
