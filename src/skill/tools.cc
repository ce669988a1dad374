/*
 * Exposes stored skills to a model as callable tools and runs or renders the chosen one. A call's
 * JSON arguments are decoded into one shared struct, the name is cleaned of index tags, and the
 * store finds the skill, checks that it may be invoked and prepares it. Inline skills then come
 * back as wrapped text; sub-agent skills go to the runner, whose output passes a last guard. The
 * dedicated built-in tools take a task and no name, since their table row fixes the skill. Profile
 * lookups follow the same path to a skill but answer with nothing where execution reports an
 * error.
 */
#include "skill/tools.h"

#include <nlohmann/json.hpp>
#include <set>

#include "json/decode.h"
#include "json/record.h"
#include "text/printf.h"
#include "text/strings.h"
#include "tool/contract.h"

namespace qm::skill {
namespace {

// One struct serves all the tools here, and a tool reads just the fields it knows. The others are
// decoded too, so an error in one of them still fails the call.
struct skillArgs {
  std::string name, arguments, continueFrom, forkFrom, task;
};

// Blank input counts as an empty object, so a call without arguments gets as far as the check for
// a missing name or task and its clearer message. Other failures are returned under the prefix
// invalid args.
Result<skillArgs> decodeSkillArgs(std::string_view raw) {
  auto doc = json::Decode(text::TrimSpace(raw).empty() ? "{}" : raw);
  if (!doc) return Fail(text::GoErrorf("invalid args: %w", doc.error()));
  auto r = json::Record::Root(*doc, "skillArgs", "skill.skillArgs");
  if (!r) return Fail(text::GoErrorf("invalid args: %w", r.error()));
  skillArgs a;
  for (auto [key, out] :
       std::initializer_list<std::pair<std::string_view, std::string*>>{{"name", &a.name},
                                                                        {"arguments", &a.arguments},
                                                                        {"continue_from", &a.continueFrom},
                                                                        {"fork_from", &a.forkFrom},
                                                                        {"task", &a.task}}) {
    if (auto e = r->String(key, *out); !e) return Fail(text::GoErrorf("invalid args: %w", e.error()));
  }
  return a;
}

std::string availableNames(const Store& store) {
  std::set<std::string> names;
  for (const Skill& s : store.List()) names.insert(s.Name);
  if (names.empty()) return "(none — no skills defined)";
  return text::Join(names, ", ");
}

// Lookup, the invocation check (its error under the tool's prefix), then
// preparation.
Result<Skill> lookup(const Store& store, const std::string& name, std::string_view tool) {
  // Expects a name that CleanSkillName has been over. The listing for the error text is built when
  // the read fails and not before. The invocation check comes ahead of Prepare, so a refused skill
  // is not prepared.
  auto s = store.Read(name);
  if (!s) return Fail(Error::New(text::Sprintf("unknown skill %q — available: %s", name, availableNames(store))));
  if (auto ok = store.ValidateInvocation(*s); !ok) return Fail(text::GoErrorf("%s: %w", tool, ok.error()));
  return store.Prepare(*s);
}

// The profile of a sub-agent skill the arguments name; none for any other.
std::optional<tool::Profile> profileOfNamed(const Store& store, const ProfileSource* profiles, std::string_view raw) {
  // Reads the name and ignores the other keys, so a bad value elsewhere does not matter here.
  // Failures give no profile and no message, since Execute decodes the same text again and reports
  // them.
  std::string name;
  auto doc = json::Decode(text::TrimSpace(raw).empty() ? "{}" : raw);
  if (!doc) return std::nullopt;
  auto r = json::Record::Root(*doc, "skillArgs", "skill.skillArgs");
  if (!r || !r->String("name", name)) return std::nullopt;
  // Cleaned the same way as in Execute, or a name passed with its tag would run a skill and
  // resolve no profile.
  name = CleanSkillName(name);
  if (name.empty()) return std::nullopt;
  auto s = store.Read(name);
  if (!s || s->RunAs != "subagent") return std::nullopt;
  return profileForSkill(profiles, *s);
}

bool isSubagent(const Skill& s) { return s.RunAs == "subagent"; }

// The shared way to the runner for the tools here. A runner error is returned to the caller; a
// successful answer goes through the guard first, so a new tool that called the runner directly
// would miss that step.
Result<std::string> runSubagent(const SubagentRunner& runner, const Context& ctx, std::string_view task, const Skill& s,
                                const SubagentRunOptions& opts) {
  QM_ASSIGN_OR_RETURN(std::string out, runner(ctx, task, s, opts));
  return tool::GuardSubagentHostDecisionText(out);
}

// Quotes the name as it was given and not the cleaned one, which is empty by now. An input of [🧬
// subagent], for example, cleans to nothing and is shown back in full.
Error markerOnly(std::string_view tool, std::string_view given) {
  return Error::New(text::Sprintf("%s requires a 'name' argument (got %q, which is just a marker/tag)", tool, given));
}

// The views point at string literals, so a copied row stays valid. Tool and skill names are kept
// apart because they can differ: security_review runs the skill security-review.
struct builtinRow {
  std::string_view tool, skill, description, task;
};

constexpr builtinRow kBuiltinRows[] = {
    {"explore", "explore",
     "Run a focused read-only codebase investigation in an isolated subagent. Use for broad survey questions across "
     "many files — 'find all places that X', 'how does Y work across the project', 'audit Z'. Returns one distilled "
     "answer with file:line citations. Its reads + reasoning never enter your context, unlike chained read_file.",
     "Concrete investigation question. The subagent has none of your context — write a self-contained prompt naming "
     "the symbol / pattern / behavior to survey."},
    {"research", "research",
     "Combine web_fetch + code reading in an isolated subagent. Use when the answer needs both an external reference "
     "and local verification — 'is X supported by lib Y', 'compare our impl against the spec'. Returns one synthesis "
     "citing code (file:line) and web (URL).",
     "Concrete research question. The subagent has none of your context — name the external thing to look up and "
     "the local code to compare against."},
    {"review", "review",
     "Review the pending changes (current branch diff) in an isolated subagent — flags correctness / security / "
     "missing-tests / hidden behavior per file:line. Read-only; you decide what to act on. Use before suggesting a "
     "PR-shaped change or after finishing a multi-step edit.",
     "What to focus the review on (e.g. 'focus on the auth changes' or 'general'). The subagent reads the diff "
     "itself."},
    {"security_review", "security-review",
     "Security-focused review of the current branch diff in an isolated subagent — injection / authz / secrets / "
     "deserialization / path-traversal / crypto, severity-tagged. Read-only. Use when shipping changes that touch "
     "auth, input parsing, file IO, or external requests.",
     "Optional scope hint (e.g. 'focus on token handling in internal/auth/') or 'full' for everything in the diff."},
};

// A tool tied to one skill by its row. The store is read on every call and not at construction, so
// a skill removed or overridden since then is noticed.
class subagentSkillTool : public tool::Tool, public tool::ProfileResolver, public tool::UnlistedParameters {
 public:
  // Execute accepts fork_from, but Schema does not mention it; naming it here declares that gap.
  std::vector<std::string> Unlisted() const override { return {"fork_from"}; }
  subagentSkillTool(const builtinRow& row, StorePtr store, SubagentRunner runner, ProfileSourcePtr profiles)
      : row_(row), store_(std::move(store)), runner_(std::move(runner)), profiles_(std::move(profiles)) {}
  std::string Name() const override { return std::string(row_.tool); }
  std::string Description() const override { return std::string(row_.description); }
  std::string Schema() const override {
    // Goes through a JSON value so that dump adds the quotes and escapes; the text around it is
    // raw JSON and would break on a bare quote in the description.
    nlohmann::json task = std::string(row_.task);
    return R"({"type":"object","properties":{"task":{"type":"string","description":)" + task.dump() +
           R"(},"continue_from":{"type":"string","description":"Continue a prior compatible subagent transcript in the current conversation context. Pass only the 'sa_...' value from the prior result's 'Subagent reference: ...' line."}},"required":["task"]})";
  }
  bool ReadOnly() const override { return false; }
  Result<std::string> Execute(const Context& ctx, std::string_view raw) override {
    QM_ASSIGN_OR_RETURN(skillArgs a, decodeSkillArgs(raw));
    const std::string name = Name();
    const std::string task = text::Trimmed(a.task);
    if (task.empty())
      return Fail(Error::New(name + " requires a non-empty 'task' argument — describe the concrete question"));
    auto found = store_->Read(row_.skill);
    if (!found) return Fail(Error::New(text::Sprintf("%s: built-in skill %q is not registered", name, row_.skill)));
    if (auto ok = store_->ValidateInvocation(*found); !ok) return Fail(text::GoErrorf("%s: %w", name, ok.error()));
    const Skill s = store_->Prepare(*found);
    // A skill of the same name can replace the built-in one and be inline. There is nothing for a
    // sub-agent to run then, so the caller is sent to run_skill, which handles both kinds.
    if (!isSubagent(s))
      return Fail(Error::New(
          text::Sprintf("%s: skill %q is overridden as inline; invoke it via run_skill instead", name, row_.skill)));
    if (!runner_) return Fail(Error::New(name + ": no subagent runner is configured in this session"));
    SubagentRunOptions opts{text::Trimmed(a.continueFrom), text::Trimmed(a.forkFrom), false};
    if (!opts.ContinueFrom.empty() && !opts.ForkFrom.empty())
      return Fail(Error::New(name + ": continue_from and fork_from are mutually exclusive; pass only continue_from"));
    return runSubagent(runner_, ctx, task, s, opts);
  }
  // The arguments are ignored because the row already names the skill. An inline override has no
  // profile, in line with Execute refusing to run it.
  std::optional<tool::Profile> ResolveProfile(std::string_view) const override {
    auto s = store_->Read(row_.skill);
    if (!s || s->RunAs != "subagent") return std::nullopt;
    return profileForSkill(profiles_.get(), *s);
  }

 private:
  builtinRow row_;
  StorePtr store_;
  SubagentRunner runner_;
  ProfileSourcePtr profiles_;
};

}  // namespace

// Finds the bare identifier in what the model passed. Tags in brackets are blanked out, then the
// first word that starts with an ASCII letter or digit wins: both explore [🧬 subagent] and [🧬
// subagent] explore give explore, and a lone 🧬 before the name is passed over. The rest of the
// word is not checked, so an odd one fails later as an unknown skill. An empty result means
// nothing usable was left.
std::string CleanSkillName(std::string_view name) {
  std::string s = text::Trimmed(name);
  if (s.empty()) return "";
  // Bracketed tags become blanks.
  std::string untagged;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '[') {
      const size_t close = s.find(']', i + 1);
      if (close != std::string::npos) {
        // A blank and not nothing, so the text on both sides stays apart: a[tag]b gives a, not ab.
        untagged += ' ';
        i = close;
        continue;
      }
    }
    untagged += s[i];
  }
  for (std::string_view word : text::Fields(untagged)) {
    const char c = word.front();
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return std::string(word);
  }
  return "";
}

std::string RenderInline(std::string_view args, const Skill& s) {
  return "<skill-pin name=\"" + s.Name + "\">\n" + Render(args, s) + "\n</skill-pin>";
}

std::string RunSkillTool::Description() const {
  return "Invoke a playbook from the Skills index pinned in the system prompt. For the built-in subagent skills "
         "(explore / research / review / security_review), prefer the dedicated top-level tools of the same name — "
         "they're easier to pick and do the same thing. Pass `name` as the BARE identifier (e.g. 'explore'), NOT the "
         "`[🧬 subagent]` tag that follows it in the index. `[🧬 subagent]` skills spawn an isolated subagent — "
         "only "
         "the final distilled answer returns; supply `arguments` describing the concrete task since the subagent has "
         "no other context. Untagged skills are inlined: the body becomes a tool result you read and follow.";
}

// name is the one required key because the schema cannot tell the kinds of skill apart; Execute
// asks for arguments once it knows the skill is a sub-agent.
std::string RunSkillTool::Schema() const {
  return R"({"type":"object","properties":{"name":{"type":"string","description":"Skill identifier as it appears in the pinned Skills index (e.g. 'explore', 'review'). Case-sensitive. Just the identifier, not the [🧬 subagent] tag."},"arguments":{"type":"string","description":"Free-form arguments. For inline skills: appended as an 'Arguments:' line; the skill's own instructions decide how to use them. For subagent skills: REQUIRED — becomes the entire task the subagent receives."},"continue_from":{"type":"string","description":"Continue a prior compatible subagent transcript in the current conversation context. Only valid for runAs=subagent skills. Pass only the 'sa_...' value from the prior result's 'Subagent reference: ...' line."}},"required":["name"]})";
}

Result<std::string> RunSkillTool::Execute(const Context& ctx, std::string_view raw) {
  QM_ASSIGN_OR_RETURN(skillArgs a, decodeSkillArgs(raw));
  const std::string name = CleanSkillName(a.name);
  if (name.empty()) return Fail(markerOnly("run_skill", a.name));
  QM_ASSIGN_OR_RETURN(Skill s, lookup(*store_, name, "run_skill"));
  const std::string args = text::Trimmed(a.arguments);
  SubagentRunOptions opts{text::Trimmed(a.continueFrom), text::Trimmed(a.forkFrom), false};
  // Checked before the kind of the skill, so an inline skill given both values gets this message
  // and not the one about continuation.
  if (!opts.ContinueFrom.empty() && !opts.ForkFrom.empty())
    return Fail(Error::New("run_skill: continue_from and fork_from are mutually exclusive; pass only continue_from"));
  if (isSubagent(s)) {
    if (!runner_)
      return Fail(Error::New(text::Sprintf(
          "run_skill: skill %q is runAs=subagent but no subagent runner is configured in this session", s.Name)));
    if (args.empty())
      return Fail(
          Error::New(text::Sprintf("run_skill: skill %q is a subagent and requires 'arguments' — the subagent "
                                   "has no other context, so describe the concrete task",
                                   s.Name)));
    return runSubagent(runner_, ctx, args, s, opts);
  }
  // An inline skill has no transcript to pick up, so a given reference is refused and not silently
  // dropped.
  if (!opts.ContinueFrom.empty() || !opts.ForkFrom.empty())
    return Fail(Error::New("run_skill: subagent continuation is only valid for runAs=subagent skills"));
  return RenderInline(args, s);
}

std::string ReadOnlySkillTool::Description() const {
  return "Invoke a skill in read-only mode. Inline skills are loaded into context like read_skill. `[🧬 subagent]` "
         "skills run in an isolated ephemeral read-only subagent with only read-only research tools and safe "
         "foreground bash; no writes, installers, memory mutation, continuation/fork, background jobs, or "
         "writer-capable delegation are available. Read-only nested delegation may be available until "
         "max_subagent_depth is reached. Pass `name` as the bare skill identifier and `arguments` as the concrete "
         "task.";
}

std::string ReadOnlySkillTool::Schema() const {
  return R"({"type":"object","properties":{"name":{"type":"string","description":"Skill identifier as it appears in the pinned Skills index. Just the identifier, not the [🧬 subagent] tag."},"arguments":{"type":"string","description":"Free-form arguments. For inline skills: appended as an 'Arguments:' line. For subagent skills: REQUIRED — becomes the read-only subagent's entire task."}},"required":["name"]})";
}

// Works like run_skill except for continuation: continue_from and fork_from are decoded but not
// passed on, and the runner gets empty options. The read-only limits have to come from the runner
// this tool is given.
Result<std::string> ReadOnlySkillTool::Execute(const Context& ctx, std::string_view raw) {
  QM_ASSIGN_OR_RETURN(skillArgs a, decodeSkillArgs(raw));
  const std::string name = CleanSkillName(a.name);
  if (name.empty()) return Fail(markerOnly("read_only_skill", a.name));
  QM_ASSIGN_OR_RETURN(Skill s, lookup(*store_, name, "read_only_skill"));
  const std::string args = text::Trimmed(a.arguments);
  if (!isSubagent(s)) return RenderInline(args, s);
  if (!runner_)
    return Fail(Error::New(text::Sprintf(
        "read_only_skill: skill %q is runAs=subagent but no read-only subagent runner is configured in this session",
        s.Name)));
  if (args.empty())
    return Fail(
        Error::New(text::Sprintf("read_only_skill: skill %q is a subagent and requires 'arguments' — the "
                                 "subagent has no other context, so describe the concrete read-only task",
                                 s.Name)));
  return runSubagent(runner_, ctx, args, s, {});
}

std::string ReadSkillTool::Description() const {
  return "Load an inline playbook from the Skills index into your context WITHOUT running anything — the skill body "
         "returns as a tool result you read and follow. This is the read-only alternative when no subagent execution "
         "is needed. Pass `name` as the BARE identifier (e.g. 'commit'), NOT the `[🧬 subagent]` tag. "
         "Subagent-tagged skills are rejected: use run_skill (or the dedicated tool) for those, since they execute "
         "work.";
}

std::string ReadSkillTool::Schema() const {
  return R"({"type":"object","properties":{"name":{"type":"string","description":"Inline skill identifier as it appears in the pinned Skills index. Just the identifier, not the [🧬 subagent] tag."},"arguments":{"type":"string","description":"Optional free-form arguments, appended as an 'Arguments:' line; the skill's own instructions decide how to use them."}},"required":["name"]})";
}

// The kind is checked after lookup, so an unknown name or a refused invocation is reported first.
// No runner is needed, since the result is just text.
Result<std::string> ReadSkillTool::Execute(const Context&, std::string_view raw) {
  QM_ASSIGN_OR_RETURN(skillArgs a, decodeSkillArgs(raw));
  const std::string name = CleanSkillName(a.name);
  if (name.empty()) return Fail(markerOnly("read_skill", a.name));
  QM_ASSIGN_OR_RETURN(Skill s, lookup(*store_, name, "read_skill"));
  if (isSubagent(s))
    return Fail(Error::New(text::Sprintf(
        "read_skill: skill %q is a subagent and must be executed, not read — use run_skill (or the dedicated %s tool)",
        name, name)));
  return RenderInline(text::Trimmed(a.arguments), s);
}

// Makes a tool for a row when its skill exists at this moment and leaves the row out otherwise.
// The kind is not looked at, so an inline override still gets a tool, whose Execute then points to
// run_skill.
std::vector<tool::ToolPtr> BuiltinSubagentTools(const StorePtr& store, const SubagentRunner& runner,
                                                ProfileSourcePtr profiles) {
  std::vector<tool::ToolPtr> out;
  for (const builtinRow& row : kBuiltinRows) {
    if (store->Read(row.skill)) out.push_back(std::make_shared<subagentSkillTool>(row, store, runner, profiles));
  }
  return out;
}

std::optional<tool::Profile> RunSkillTool::ResolveProfile(std::string_view args) const {
  return profileOfNamed(*store_, profiles_.get(), args);
}

std::optional<tool::Profile> ReadOnlySkillTool::ResolveProfile(std::string_view args) const {
  return profileOfNamed(*store_, profiles_.get(), args);
}

// The configured profile goes first, and the skill's own model and effort count when it sets
// neither. The two are taken as a pair: a configured model with no effort leaves the effort empty
// even if the skill names one. A null source is the same as nothing configured.
tool::Profile profileForSkill(const ProfileSource* source, const Skill& s) {
  tool::Profile p;
  if (source)
    if (auto configured = source->For(s)) p = *configured;
  if (p.Model.empty() && p.Effort.empty()) {
    p.Model = text::Trimmed(s.Model);
    p.Effort = text::Trimmed(s.Effort);
  }
  // Set last, so a copied configured profile cannot replace the skill's name or the count of 1.
  p.Name = s.Name;
  p.Count = 1;
  return p;
}

}  // namespace qm::skill
