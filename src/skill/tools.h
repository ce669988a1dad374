// The skill tools of a runtime: `run_skill` (any enabled skill),
// `read_only_skill` (the same under read-only limits), `read_skill` (an
// inline skill's text only) and the dedicated tools of the built-in
// sub-agent skills. Inline skills come back as text the model follows;
// sub-agent skills go to the runner the runtime hands in. Every call looks
// the skill up afresh, so a skill written meanwhile is seen.
#pragma once

#include <vector>

#include "skill/runner.h"
#include "skill/store.h"
#include "tool/profile.h"
#include "tool/tool.h"

namespace qm::skill {

class RunSkillTool : public tool::Tool, public tool::ProfileResolver, public tool::UnlistedParameters {
 public:
  RunSkillTool(StorePtr store, SubagentRunner runner, ProfileSourcePtr profiles = nullptr)
      : store_(std::move(store)), runner_(std::move(runner)), profiles_(std::move(profiles)) {}
  std::string Name() const override { return "run_skill"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  std::optional<tool::Profile> ResolveProfile(std::string_view args) const override;
  std::vector<std::string> Unlisted() const override { return {"fork_from"}; }

 private:
  StorePtr store_;
  SubagentRunner runner_;
  ProfileSourcePtr profiles_;
};

class ReadOnlySkillTool : public tool::Tool, public tool::PlanModeClassifier, public tool::ProfileResolver {
 public:
  ReadOnlySkillTool(StorePtr store, SubagentRunner runner, ProfileSourcePtr profiles = nullptr)
      : store_(std::move(store)), runner_(std::move(runner)), profiles_(std::move(profiles)) {}
  std::string Name() const override { return "read_only_skill"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  bool PlanModeSafe() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  std::optional<tool::Profile> ResolveProfile(std::string_view args) const override;

 private:
  StorePtr store_;
  SubagentRunner runner_;
  ProfileSourcePtr profiles_;
};

class ReadSkillTool : public tool::Tool {
 public:
  explicit ReadSkillTool(StorePtr store) : store_(std::move(store)) {}
  std::string Name() const override { return "read_skill"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;

 private:
  StorePtr store_;
};

// The dedicated tools (explore, research, review, security_review) of the
// built-in sub-agent skills the store holds.
std::vector<tool::ToolPtr> BuiltinSubagentTools(const StorePtr& store, const SubagentRunner& runner,
                                                ProfileSourcePtr profiles = nullptr);

// The skill's name from what the model wrote: the index tag and its emoji
// dropped; "" when only a tag or marker is left.
std::string CleanSkillName(std::string_view name);

// "<skill-pin name=\"x\">", the rendered skill, "</skill-pin>".
std::string RenderInline(std::string_view args, const Skill& s);

}  // namespace qm::skill
