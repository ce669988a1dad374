// The runners the skill tools hand a skill that runs as a sub-agent: an
// isolated child agent with the skill's body as its system prompt, the
// parent's tools cut down to what the skill may use, half the parent's step
// limit, and only its final answer coming back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "agent/subagent/scheduler.h"
#include "agent/subagent/subagent_store.h"
#include "base/error.h"
#include "boot/subagent_config.h"
#include "config/config.h"
#include "event/sink.h"
#include "provider/pricing.h"
#include "skill/runner.h"
#include "skill/store.h"
#include "agent/subagent/profiles.h"
#include "tool/registry.h"

namespace qm::boot {

extern const std::string_view kDefaultSkillSubagentPrompt;

struct skillModel {
  provider::ProviderPtr provider;
  std::shared_ptr<const provider::Pricing> pricing;
  int64_t contextWindow = 0;
  std::string modelRef;
  std::string effortRef;
};

struct skillSubagents {
  std::string root;
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<tool::Registry> registry;
  provider::ProviderPtr provider;
  std::shared_ptr<const provider::Pricing> pricing;  // the parent entry's
  int64_t contextWindow = 0;
  int maxDepth = 1;
  int maxSteps = 0;
  std::string parentModelRef;
  std::function<Result<subagentProvider>(std::string_view ref, std::string_view effort)> resolveProvider;
  // The agent options of one run: (context, step limit, pricing, context window, depth).
  std::function<agent::Options(const Context&, int, std::shared_ptr<const provider::Pricing>, int64_t, int)> runOptions;
  agent::subagent::SubagentSchedulerPtr scheduler;  // none admits every run
  event::SinkPtr sink;  // where a run's events go
  // Saved runs of the session folder: full runs are kept as kind "skill" so
  // continue_from can pick one up again. Null: runs are not kept.
  agent::SubagentStorePtr store;

  // The trimmed body, or the default prompt, and the workspace suffix.
  std::string systemPrompt(const skill::Skill& s) const;
  skill::Skill withCodeGraph(const skill::Skill& s) const;
  Result<skillModel> resolveModel(const skill::Skill& s) const;
  Result<std::string> run(const Context& ctx, std::string_view task, const skill::Skill& s,
                          const skill::SubagentRunOptions& o) const;
  Result<std::string> runReadOnly(const Context& ctx, std::string_view task, const skill::Skill& s,
                                  const skill::SubagentRunOptions& o) const;

  // A slot of the scheduler: writers with the whole workspace, nested below the top.
  Result<agent::subagent::Release> acquire(const Context& ctx, const skill::Skill& s, bool read_only,
                                           int parent_depth) const;
  // A saved run of kind "skill" under the call's parent session, else one in memory.
  Result<agent::SubagentRunPtr> openRun(const Context& ctx, const skill::Skill& s,
                                        const std::shared_ptr<tool::Registry>& registry, const skillModel& model,
                                        std::string_view continue_from, std::string_view fork_from) const;
  Result<std::string> runChild(const Context& ctx, std::string_view task, const skill::Skill& s,
                               provider::ProviderPtr model, std::shared_ptr<tool::Registry> registry,
                               agent::Options ao, bool read_only, agent::SubagentRunPtr run) const;

  skill::SubagentRunner runner() const;
  skill::SubagentRunner readOnlyRunner() const;
};

// The runners of a runtime. Each run's options take from base (the
// executor's) what a child shares: temperature, gate, folding settings,
// preset, ablations and the write lease.
skillSubagents newSkillSubagents(std::string root, std::shared_ptr<const config::Config> cfg,
                                 std::shared_ptr<tool::Registry> registry, provider::ProviderPtr provider,
                                 const agent::Options& base, const subagentConfig& subagents, int max_steps,
                                 event::SinkPtr sink, agent::SubagentStorePtr store = nullptr);

// The profiles of the task tool: only skills that run as sub-agents.
agent::subagent::ProfileLookup skillProfileLookup(skill::StorePtr store);

// "review" for the review skill, "security" for the security review, else "".
std::string reviewKindFor(std::string_view skill_name);
// The registry a skill sub-agent gets: the sub-agent registry of its kind
// over the parent's tools, limited to the skill's allowed tools.
std::shared_ptr<tool::Registry> skillSubagentRegistry(const tool::Registry* parent, const skill::Skill& s,
                                                      bool read_only, int child_depth, int max_depth);

}  // namespace qm::boot
