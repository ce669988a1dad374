#include "boot/register.h"

#include <memory>

#include "agent/context/context_state.h"
#include "config/catalog/catalog_probe.h"
#include "provider/adapters/adapters.h"
#include "provider/openai/openai.h"
#include "store/recovery.h"
#include "tool_builtin/context_budget.h"
#include "tool_builtin/jobs_tools.h"
#include "tool_builtin/plan_tools.h"
#include "tool_builtin/tables.h"

namespace qm::boot {

void RegisterProviderKinds() {
  provider::adapters::RegisterKinds();
  // Settings list an endpoint's models through the chat adapter's GET; they
  // get it here so that they link no network client themselves.
  config::SetModelLister(provider::openai::FetchModelListing);
}

// A recovery branch inherits its parent's context projection through these;
// the store never sees what a projection holds.
namespace {

store::ContextProjectionFuncs projectionFuncsForStore() {
  store::ContextProjectionFuncs f;
  f.load = [](std::string_view session) -> Result<std::optional<store::ContextProjectionState>> {
    QM_ASSIGN_OR_RETURN(agent::LoadedCompactionState loaded, agent::LoadCompactionState(session));
    if (!loaded.found) return std::optional<store::ContextProjectionState>();
    const agent::ContextProjection& p = loaded.state.Projection;
    store::ContextProjectionState st;
    st.projectedMessages = static_cast<int64_t>(p.Messages.size());
    st.coveredCount = p.CoveredCount;
    st.coveredPrefixHash = p.CoveredPrefixHash;
    st.state = std::make_shared<const agent::CompactionState>(std::move(loaded.state));
    return std::optional(std::move(st));
  };
  f.save = [](std::string_view session, const store::ContextProjectionState& st) -> Result<> {
    return agent::SaveCompactionState(session, *static_cast<const agent::CompactionState*>(st.state.get()));
  };
  f.coveredPrefixHash = [](const std::vector<provider::Message>& messages, int64_t count) {
    return agent::coveredPrefixHash(messages, count);
  };
  return f;
}

}  // namespace

void RegisterAll() {
  store::SetContextProjectionFuncs(projectionFuncsForStore());
  RegisterProviderKinds();
  tool::builtin::RegisterBuiltinTools();
  tool::builtin::RegisterContextTools();
  tool::builtin::RegisterJobTools();
  tool::builtin::RegisterPlanTools();
}

}  // namespace qm::boot
