/*
 * Answers how much room a conversation has left by asking the reporter carried in the call's
 * context and encoding its reply as JSON. The tool holds no figures of its own, so the answer is
 * as current as the reporter's. Registration adds it together with its two companion tools.
 */
#include "tool_builtin/context_budget.h"

#include <mutex>

#include "tool/call_context.h"
#include "tool/registry.h"
#include "tool_builtin/context_tools.h"

namespace qm::tool::builtin {

std::string ContextBudgetTool::Description() const {
  return "Report how much context room is left before this conversation is automatically compacted. Call it before "
         "committing to work whose output you may not be able to finish reading — a broad search, a large file, a "
         "long build log — so you can narrow the command instead of spending the rest of the window discovering it "
         "was too big. `tokens_remaining` counts down to the compaction trigger, not to the physical window, because "
         "the fold is what you can still act ahead of.";
}

std::string ContextBudgetTool::Schema() const {
  return R"({"type":"object","additionalProperties":false,"properties":{}})";
}

Result<std::string> ContextBudgetTool::Execute(const Context& ctx, std::string_view /*args*/) {
  auto reporter = ContextBudgetReporterFromContext(ctx);
  // Without a reporter the call fails, rather than returning a budget of zeros that could pass for
  // a measurement.
  if (!reporter) return Failf("context_budget is unavailable outside an active agent session");
  json::Writer w;
  WriteJSON(w, reporter->ContextBudget());
  auto text = std::move(w).Finish();
  if (!text) return Fail(Wrap(text.error(), "encode context budget"));
  return std::move(*text);
}

void RegisterContextTools() {
  // Later calls do nothing, and a thread that arrives during the first call waits until all three
  // tools are registered.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterBuiltin(std::make_shared<CompressTool>());
    RegisterBuiltin(std::make_shared<ContextBudgetTool>());
    RegisterBuiltin(std::make_shared<RecallTool>());
  });
}

}  // namespace qm::tool::builtin
