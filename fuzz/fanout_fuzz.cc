// The arguments of fleet and parallel_tasks, as the model writes them: the
// tools never throw, and whatever they refuse or run comes back as text or
// an error. The task tool has no model, so an item that gets past its
// checks fails at once.
#include "agent/call_context.h"
#include "agent/delegation/subagent_task.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::agent;
  static const auto task = std::make_shared<TaskTool>(TaskToolOptions{});
  static FleetTool fleet(task);
  static ParallelTasksTool parallel(task);
  const std::string_view text = FuzzText(data, size);
  const qm::Context ctx = WithParentSession(qm::Background(), "fuzz");
  for (qm::tool::Tool* t : {static_cast<qm::tool::Tool*>(&fleet), static_cast<qm::tool::Tool*>(&parallel)}) {
    auto r = t->Execute(ctx, text);
    QM_FUZZ_CHECK(r || !r.error().Message().empty());
  }
  return 0;
}
