// The end of a turn as the host judges it: the shadow task contract rebuilt
// from the receipts, and the flat views of the completion report that the
// audit sinks and the end-of-turn event carry.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "completion/completion.h"
#include "event/audit.h"
#include "event/payload.h"
#include "evidence/receipt.h"
#include "plancontract/plan.h"
#include "taskcontract/taskcontract.h"

namespace qm::agent {

// Never stored: rebuilt from the plan (or the input), the latest todo list
// and every receipt, replayed in order.
taskcontract::Contract buildShadowContract(std::string_view input, const std::vector<evidence::Receipt>& receipts,
                                           const std::optional<plancontract::Plan>& plan);
// A successful complete_step's cited criterion ids satisfy their requirements.
void resolveCitedCriteria(taskcontract::Contract& contract, const evidence::Receipt& receipt);
// A successful conclude_blocked marks the contract blocked and fails its criterion.
void resolveBlockedCriteria(taskcontract::Contract& contract, const evidence::Receipt& receipt);

event::ContractShadowAudit contractShadowAudit(const taskcontract::Contract& contract);
event::CompletionReportAudit completionReportAudit(const completion::Report& report);
// None for a report whose verdict is unknown.
std::optional<event::CompletionReceipt> completionReceipt(const completion::Report& report);

}  // namespace qm::agent
