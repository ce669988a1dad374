// Values the agent carries in the context of a call: the running tool call
// with its sink and asker, the plan-mode flag, the parent session and the
// sub-agent depth.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "event/payload.h"
#include "event/sink.h"

namespace qm::agent {

// Through which the agent asks the user questions.
class Asker {
 public:
  virtual ~Asker() = default;
  virtual Result<std::vector<event::AskAnswer>> Ask(const Context& ctx,
                                                    const std::vector<event::AskQuestion>& questions) = 0;
};

struct CallContextValues {
  std::string parentID;  // the tool call that runs
  event::SinkPtr sink;
  std::shared_ptr<Asker> asker;
  bool planMode = false;
};

// Stores the plan-mode flag under the plan-mode key, then the values.
Context withCallContext(const Context& ctx, std::string parent_id, event::SinkPtr sink, std::shared_ptr<Asker> asker,
                        bool plan_mode);
std::optional<CallContextValues> CallContext(const Context& ctx);
bool PlanModeFromContext(const Context& ctx);

Context WithParentSession(const Context& ctx, std::string_view id);
std::string ParentSession(const Context& ctx);

Context WithSubagentDepth(const Context& ctx, int depth);
// 0 when none or negative.
int SubagentDepth(const Context& ctx);

}  // namespace qm::agent
