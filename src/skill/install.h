// install_skill: the model writes a new skill during a turn. The file is
// rendered with front matter that reads back to the same record, and
// written through the store, so the skill tools find it at the next call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "skill/store.h"
#include "tool/tool.h"

namespace qm::skill {

struct SkillFileFields {
  std::string Name;
  std::string Description;
  std::string Body;
  std::string RunAs;  // only "subagent" writes runAs, model, effort, read-only and allowed-tools
  std::string Model;
  std::string Effort;
  std::vector<std::string> AllowedTools;
  bool ReadOnly = false;
  std::string Color;
  std::string Invocation;  // "manual" (any case) is written; anything else is not
};

// "---", the front matter, "---", a blank line, the body without trailing
// blanks and one line break. A value that would not read back as written
// is a double-quoted string on one line.
std::string RenderSkillFile(const SkillFileFields& f);

// The words of the text joined by single spaces.
std::string collapseSpaces(std::string_view s);

class InstallSkillTool : public tool::Tool {
 public:
  explicit InstallSkillTool(StorePtr store) : store_(std::move(store)) {}
  std::string Name() const override { return "install_skill"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;

 private:
  StorePtr store_;
};

}  // namespace qm::skill
