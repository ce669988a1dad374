// The ask tool: one to four multiple-choice questions put to the user
// through the asker in the call's context; the choices come back as text.
#pragma once

#include <string>
#include <vector>

#include "event/payload.h"
#include "tool/tool.h"

namespace qm::agent {

class AskTool : public tool::Tool {
 public:
  std::string Description() const override;
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  std::string Name() const override { return "ask"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override;
};

// The user's choices as the model reads them.
std::string formatAnswers(const std::vector<event::AskQuestion>& questions,
                          const std::vector<event::AskAnswer>& answers);

}  // namespace qm::agent
