/*
 * Runs a skill as a child agent and returns only its final text or an error. newSkillSubagents
 * gathers the parent's settings, and runner and readOnlyRunner wrap a copy of them in a callable.
 * Each call resolves the model, checks the depth, builds a reduced tool registry and opens a run;
 * runChild then takes a scheduler slot, drives the child on that run's session and saves the
 * outcome if the run has a store. Refusals over depth, options and tools come before openRun, so a
 * refused call leaves no run prepared in the store.
 */
#include "boot/skill_agents.h"

#include <atomic>
#include <filesystem>

#include "agent/call_context.h"
#include "agent/conclude.h"
#include "agent/delegation/subagent_exec.h"
#include "agent/delegation/subagent_run.h"
#include "agent/delegation/subagent_task.h"
#include "agent/planner.h"
#include "agent/subagent/capsule.h"
#include "agent/subagent/registries.h"
#include "base/clock.h"
#include "boot/session_runtime.h"
#include "checkpoint/checkpoint.h"
#include "environment/probes.h"
#include "fileutil/glob.h"
#include "hash/hash.h"
#include "skill/builtin.h"
#include "store/load.h"
#include "text/printf.h"
#include "text/strings.h"
#include "tool/contract.h"

namespace qm::boot {

// systemPrompt falls back to this when a skill's trimmed body is empty. It is a view, so the text
// behind it has to outlive every use.
const std::string_view kDefaultSkillSubagentPrompt = agent::subagent::kReadOnlyResearchPrompt;

namespace {

// Shared by the whole process and atomic, because runs may overlap and each needs its own number.
std::atomic<uint64_t> skillRuns{0};

// The child's writes land in the parent's checkpoint, reported as its own writer.
std::shared_ptr<checkpoint::MutationObserver> childObserver(const Context& ctx, std::string_view ref,
                                                            std::string_view skill) {
  auto parent = checkpoint::MutationObserverFrom(ctx);
  // Without an observer in the parent's context the child gets none either.
  if (!parent) return nullptr;
  // A run with a ref is named after it. One without is numbered: fetch_add returns the value
  // before the addition, so the first such run of skill x becomes "skill-x-1".
  const std::string id = !ref.empty() ? "subagent:" + std::string(ref)
                                      : text::Sprintf("skill-%s-%d", skill,
                                                      static_cast<int64_t>(skillRuns.fetch_add(1) + 1));
  return parent->CloneForSubagent(id, parent->OwnershipTurn(), false);
}

}  // namespace

// The returned lookup holds the store by shared pointer and so keeps it alive. A null store, an
// unknown name and a skill whose trimmed RunAs is not exactly "subagent" all give nullopt, so
// callers cannot tell these cases apart. The skill goes through Prepare before it becomes a
// profile.
agent::subagent::ProfileLookup skillProfileLookup(skill::StorePtr store) {
  return [store](std::string_view name) -> std::optional<agent::subagent::ProfileDefinition> {
    if (!store) return std::nullopt;
    auto s = store->Read(name);
    if (!s || text::Trimmed(s->RunAs) != "subagent") return std::nullopt;
    return agent::subagent::ProfileFromSkill(store->Prepare(*s));
  };
}

// Exact and case-sensitive: "reviews" gives "". A non-empty kind makes run and runReadOnly add the
// report tool and demand a report of that kind through RequireReviewReportKind.
std::string reviewKindFor(std::string_view skill_name) {
  if (skill_name == "review") return "review";
  if (skill_name == "security-review" || skill_name == "security_review") return "security";
  return "";
}

// The caller decides read_only; the skill's own ReadOnly flag is not looked at here, which lets
// runReadOnly force the reduced set on a skill that may write. The two depths decide whether
// delegation tools remain: at depth 1 of 2 "task" stays, at 1 of 1 it goes.
std::shared_ptr<tool::Registry> skillSubagentRegistry(const tool::Registry* parent, const skill::Skill& s,
                                                      bool read_only, int child_depth, int max_depth) {
  if (read_only)
    return agent::subagent::ReadOnlySubagentToolRegistryForDepthWithRuntime(parent, s.AllowedTools, child_depth,
                                                                            max_depth, nullptr);
  return agent::subagent::SubagentToolRegistryForDepthWithRuntime(parent, s.AllowedTools, child_depth, max_depth,
                                                                  nullptr);
}

Result<agent::subagent::Release> skillSubagents::acquire(const Context& ctx, const skill::Skill& s, bool read_only,
                                                         int parent_depth) const {
  agent::subagent::AcquireRequest req;
  req.Writer = !read_only;
  if (req.Writer) {
    // A claim that cannot be built ends the call here, before the scheduler is asked, so no slot
    // is held.
    QM_ASSIGN_OR_RETURN(req.WritePaths, agent::subagent::WholeWorkspaceWriteClaim(root));
  }
  // This is the caller's depth, not the child's: a call from the top level has 0 and is not
  // nested, one from inside a sub-agent has 1 or more and is.
  req.Nested = parent_depth > 0;
  req.Label = s.Name;
  return agent::subagent::Acquire(scheduler, ctx, std::move(req));
}

Result<std::string> skillSubagents::runChild(const Context& ctx, std::string_view task, const skill::Skill& s,
                                             provider::ProviderPtr model, std::shared_ptr<tool::Registry> registry,
                                             agent::Options ao, bool read_only, agent::SubagentRunPtr run) const {
  QM_ASSIGN_OR_RETURN(agent::subagent::Release release, acquire(ctx, s, read_only, agent::SubagentDepth(ctx)));
  // Gives the slot back on every return below, including the failed saves. It is set up right
  // after acquire so that no path in between can keep the slot.
  struct guard {
    agent::subagent::Release r;
    ~guard() { r(); }
  } held{release};
  // Needs the opened run, since the ref names the writer.
  ao.MutationObserver = childObserver(ctx, run->Ref, s.Name);
  Context c = ctx;
  // A writer's claim also travels in the context handed to the child. acquire built the same claim
  // from the same root above and would have returned early had that failed.
  if (!read_only)
    c = agent::WithSubagentWriteClaim(
        c, agent::subagent::WholeWorkspaceWriteClaim(root).value_or(agent::subagent::WritePathSet{}));
  event::SinkPtr childSink = agent::NestedSink(ctx, sink ? sink : event::NopSink());
  // Only one branch of the conditional is evaluated, so model, registry and ao are each moved
  // once. The child works on run->Session, and the saves below are handed that same run.
  auto answer = read_only ? agent::RunReadOnlySubAgentWithSession(c, std::move(model), std::move(registry),
                                                                  run->Session, task, std::move(ao), childSink)
                          : agent::RunSubAgentWithSession(c, std::move(model), std::move(registry), run->Session, task,
                                                          std::move(ao), childSink);
  // A run kept in memory has nothing to save, so its answer or error goes straight back, without
  // the run summary that stored runs get.
  if (!run->Store || run->Ref.empty()) {
    if (!answer) return Fail(answer.error());
    return tool::GuardSubagentHostDecisionText(*answer);
  }
  // Saved as kind "skill", never marked running: the meta first reaches the disk here.
  if (!answer) {
    auto failed = run->Store->SaveFailed(*run);
    // The formatted run comes first, then a blank line and the child's error. If saving the
    // failure fails as well, that error is joined to the child's instead of replacing it.
    return Fail(Error::New(agent::FormatSubagentRunResult("", run.get(), true) + "\n\n" +
                           (failed ? answer.error() : Error::Join({answer.error(), failed.error()})).Message()));
  }
  // An answer that cannot be saved is not returned: the run is marked failed and the caller gets
  // the save error, joined with the second one if that save fails too.
  if (auto saved = run->Store->SaveCompleted(*run); !saved) {
    auto failed = run->Store->SaveFailed(*run);
    return Fail(failed ? saved.error() : Error::Join({saved.error(), failed.error()}));
  }
  return agent::FormatSubagentRunResult(*answer, run.get(), false);
}

// Chooses where the run lives. The in-memory branch ignores continue_from and fork_from, which is
// why run must refuse them beforehand when there is no store or parent session.
Result<agent::SubagentRunPtr> skillSubagents::openRun(const Context& ctx, const skill::Skill& s,
                                                      const std::shared_ptr<tool::Registry>& registry,
                                                      const skillModel& model, std::string_view continue_from,
                                                      std::string_view fork_from) const {
  const std::string parent = text::Trimmed(agent::ParentSession(ctx));
  const std::string prompt = systemPrompt(s);
  std::string callID;
  if (auto call = agent::CallContext(ctx)) callID = text::Trimmed(call->parentID);
  if (!store || parent.empty()) {
    auto run = std::make_shared<agent::SubagentRun>();
    run->Session = newObservedSession(prompt);
    return run;
  }
  agent::SubagentSpec spec;
  spec.Kind = "skill";
  spec.Name = s.Name;
  spec.WorkspaceRoot = root;
  spec.ParentSession = parent;
  spec.ParentToolCallID = callID;
  spec.SystemPrompt = prompt;
  spec.Registry = registry;
  spec.ToolContext = agent::childToolIdentityContext(ctx);
  // A skill without a model of its own is recorded under the parent's reference, the same fallback
  // that run and runReadOnly use for ao.ModelRef.
  spec.Model = model.modelRef.empty() ? parentModelRef : model.modelRef;
  spec.Effort = model.effortRef;
  spec.ResumedFrom = !continue_from.empty() ? std::string(continue_from) : std::string(fork_from);
  // continue_from would win over fork_from here and in ResumedFrom above, but run rejects a call
  // that sets both.
  if (!continue_from.empty()) return store->PrepareContinue(continue_from, spec);
  if (!fork_from.empty()) return store->PrepareLegacyForkFrom(fork_from, spec);
  return store->PrepareFresh(spec);
}

// With body "  Do x.  " and a root outside any repository this gives "Do x.", a blank line, the
// Workspace heading and "Version control: none (not a repository)". The root is examined anew for
// each prompt.
std::string skillSubagents::systemPrompt(const skill::Skill& s) const {
  std::string body = text::Trimmed(s.Body);
  if (body.empty()) body = kDefaultSkillSubagentPrompt;
  std::string vcs = environment::WorkspaceVCS(root);
  if (vcs.empty()) vcs = "none (not a repository)";
  return body + "\n\n## Workspace\n\n- Version control: " + vcs + "\n";
}

Result<skillModel> skillSubagents::resolveModel(const skill::Skill& s) const {
  skillModel m;
  m.modelRef = subagentModelRef(cfg.get(), s.Name, s.Model);
  m.effortRef = subagentEffortRef(cfg.get(), s.Name, s.Effort);
  // Only when neither a model nor an effort is set does the child share the parent's provider,
  // price and window. An effort alone is enough to go through the resolver, then with an empty
  // model reference.
  if (m.modelRef.empty() && m.effortRef.empty()) {
    m.provider = provider;
    m.pricing = pricing;
    m.contextWindow = contextWindow;
    return m;
  }
  if (!resolveProvider) return Fail(text::GoErrorf("unknown model %q", m.modelRef));
  QM_ASSIGN_OR_RETURN(subagentProvider p, resolveProvider(m.modelRef, m.effortRef));
  m.provider = std::move(p.provider);
  // A resolved model without a price stays unpriced; the parent's price is not applied to it.
  m.pricing = p.price ? std::make_shared<const provider::Pricing>(*p.price) : nullptr;
  m.contextWindow = p.contextWindow;
  return m;
}

// The built-in read-only skills take the session's code-graph tools.
skill::Skill skillSubagents::withCodeGraph(const skill::Skill& s) const {
  return skill::WithCodeGraphTools(s, skill::CodeGraphReadTools(registry.get()));
}

Result<std::string> skillSubagents::run(const Context& ctx, std::string_view task, const skill::Skill& given,
                                        const skill::SubagentRunOptions& o) const {
  // The steps below use this adjusted copy, not the skill as given.
  const skill::Skill s = withCodeGraph(given);
  const int parentDepth = agent::SubagentDepth(ctx);
  auto model = resolveModel(s);
  if (!model) return Fail(text::GoErrorf("subagent skill %q profile: %w", s.Name, model.error()));
  // Refuses a caller already at the limit: with maxDepth 1, a call from depth 0 passes and one
  // from depth 1 fails.
  QM_ASSIGN_OR_RETURN(int childDepth, skillSubagentChildDepth(parentDepth, maxDepth));
  auto registry = skillSubagentRegistry(this->registry.get(), s, s.ReadOnly, childDepth, maxDepth);
  const std::string kind = reviewKindFor(s.Name);
  // Added after the registry was cut down, so the skill's AllowedTools cannot remove the report
  // tool.
  if (!kind.empty()) registry->Add(std::make_shared<agent::ReviewReportTool>());
  // Trimmed first, so an option of blanks counts as not given.
  const std::string continueFrom = text::Trimmed(o.ContinueFrom), forkFrom = text::Trimmed(o.ForkFrom);
  if (!continueFrom.empty() && !forkFrom.empty()) {
    return Fail(Error::New("continue_from and fork_from are mutually exclusive; pass only continue_from"));
  }
  const std::string parent = text::Trimmed(agent::ParentSession(ctx));
  // Has to stay the exact opposite of openRun's in-memory condition; otherwise a continuation
  // could silently start an empty session.
  const bool saved = store && !parent.empty();
  if ((!forkFrom.empty() || !continueFrom.empty()) && !saved) {
    return Fail(Error::New("subagent continuation requires a persisted session; none is active in this run"));
  }
  QM_ASSIGN_OR_RETURN(agent::SubagentRunPtr opened, openRun(ctx, s, registry, *model, continueFrom, forkFrom));
  agent::Options ao =
      runOptions ? runOptions(ctx, skillSubagentStepLimit(maxSteps), model->pricing, model->contextWindow, childDepth)
                 : agent::Options{};
  // Set after runOptions, because the builder made in newSkillSubagents leaves ModelRef alone.
  ao.ModelRef = model->modelRef.empty() ? parentModelRef : model->modelRef;
  ao.RequireReviewReportKind = kind;
  return runChild(ctx, task, s, model->provider, std::move(registry), std::move(ao), s.ReadOnly, std::move(opened));
}

// Differs from run in three ways: the registry and the child are read-only whatever the skill
// says, resuming is refused at once, and a skill left without tools is an error. The run itself
// may still be stored, as a fresh one.
Result<std::string> skillSubagents::runReadOnly(const Context& ctx, std::string_view task, const skill::Skill& given,
                                                const skill::SubagentRunOptions& o) const {
  if (!text::TrimSpace(o.ContinueFrom).empty() || !text::TrimSpace(o.ForkFrom).empty()) {
    return Fail(Error::New("read_only_skill does not support continue_from/fork_from"));
  }
  const skill::Skill s = withCodeGraph(given);
  const int parentDepth = agent::SubagentDepth(ctx);
  auto model = resolveModel(s);
  if (!model) return Fail(text::GoErrorf("read-only subagent skill %q profile: %w", s.Name, model.error()));
  QM_ASSIGN_OR_RETURN(int childDepth, skillSubagentChildDepth(parentDepth, maxDepth));
  auto registry = skillSubagentRegistry(this->registry.get(), s, true, childDepth, maxDepth);
  // Must come before the report tool is added, which would make an empty registry look usable.
  if (registry->Len() == 0) {
    return Fail(text::GoErrorf("read_only_skill: skill %q has no read-only tools available", s.Name));
  }
  const std::string kind = reviewKindFor(s.Name);
  if (!kind.empty()) registry->Add(std::make_shared<agent::ReviewReportTool>());
  QM_ASSIGN_OR_RETURN(agent::SubagentRunPtr opened, openRun(ctx, s, registry, *model, "", ""));
  agent::Options ao =
      runOptions ? runOptions(ctx, skillSubagentStepLimit(maxSteps), model->pricing, model->contextWindow, childDepth)
                 : agent::Options{};
  ao.ModelRef = model->modelRef.empty() ? parentModelRef : model->modelRef;
  ao.RequireReviewReportKind = kind;
  return runChild(ctx, task, s, model->provider, std::move(registry), std::move(ao), true, std::move(opened));
}

skillSubagents newSkillSubagents(std::string root, std::shared_ptr<const config::Config> cfg,
                                 std::shared_ptr<tool::Registry> registry, provider::ProviderPtr provider,
                                 const agent::Options& base, const subagentConfig& subagents, int max_steps,
                                 event::SinkPtr sink, agent::SubagentStorePtr store) {
  skillSubagents out;
  out.store = std::move(store);
  out.sink = std::move(sink);
  out.root = std::move(root);
  out.cfg = std::move(cfg);
  out.registry = std::move(registry);
  out.provider = std::move(provider);
  out.pricing = base.Pricing;
  out.contextWindow = base.ContextWindow;
  out.maxDepth = subagents.maxDepth;
  // A negative limit is stored as 0, which skillSubagentStepLimit passes on as 0.
  out.maxSteps = std::max(0, max_steps);
  out.parentModelRef = base.ModelRef;
  out.resolveProvider = subagents.resolveProvider;
  // Captures base by value, so the builder stays valid after the caller's options are gone. Only
  // the fields copied here reach the child; a new option that children should share has to be
  // added to this list.
  out.runOptions = [base](const Context&, int steps, std::shared_ptr<const provider::Pricing> pricing, int64_t window,
                          int depth) {
    agent::Options o;
    o.MaxSteps = steps;
    o.Pricing = std::move(pricing);
    o.ContextWindow = window;
    o.SubagentDepth = depth;
    o.UsageSource = "subagent";
    o.Temperature = base.Temperature;
    o.Gate = base.Gate;
    o.CompactRatio = base.CompactRatio;
    o.RecentKeep = base.RecentKeep;
    o.ArchiveDir = base.ArchiveDir;
    o.KeepPolicy = base.KeepPolicy;
    o.ReasoningLanguage = base.ReasoningLanguage;
    o.ResponseLanguage = base.ResponseLanguage;
    o.MaxSubagentDepth = base.MaxSubagentDepth;
    o.VedidaduProfile = base.VedidaduProfile;
    o.Ablation = base.Ablation;
    o.WorkspaceLease = base.WorkspaceLease;
    return o;
  };
  return out;
}

// The runner owns a const copy, so it may outlive this object, and fields changed later do not
// reach it. The copy is shallow: the registry, provider and store are still shared with the
// parent.
skill::SubagentRunner skillSubagents::runner() const {
  auto self = std::make_shared<const skillSubagents>(*this);
  return [self](const Context& ctx, std::string_view task, const skill::Skill& s, const skill::SubagentRunOptions& o) {
    return self->run(ctx, task, s, o);
  };
}

// Copies like runner, but leads to runReadOnly.
skill::SubagentRunner skillSubagents::readOnlyRunner() const {
  auto self = std::make_shared<const skillSubagents>(*this);
  return [self](const Context& ctx, std::string_view task, const skill::Skill& s, const skill::SubagentRunOptions& o) {
    return self->runReadOnly(ctx, task, s, o);
  };
}

}  // namespace qm::boot
