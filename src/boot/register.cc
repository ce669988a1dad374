#include "boot/register.h"

#include "provider/adapters/adapters.h"
#include "tool/builtin/context_budget.h"
#include "tool/builtin/jobs_tools.h"
#include "tool/builtin/plan_tools.h"
#include "tool/builtin/tables.h"

namespace qm::boot {

void RegisterProviderKinds() { provider::adapters::RegisterKinds(); }

void RegisterAll() {
  RegisterProviderKinds();
  tool::builtin::RegisterBuiltinTools();
  tool::builtin::RegisterContextTools();
  tool::builtin::RegisterJobTools();
  tool::builtin::RegisterPlanTools();
}

}  // namespace qm::boot
