// Failure diagnosis: which lines of a failed shell output survive a fold.
// The Agent members are selectDiagnosticLines and annotateFailureDiagnostics;
// the kept view itself is in standing_blocks.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "provider/message.h"

namespace qm::agent {

// The system message of a diagnosis selection request.
const std::string& diagnosisSelectionPrompt();
// A failed execution of 24 lines or more that has no selection and was never cut.
bool wantsDiagnosisSelection(const provider::Message& m);
// The line numbers (1 to n, first 60, no repeats, in reply order) of a reply such as "3,12-15,88".
std::vector<int64_t> parseDiagnosticLines(std::string_view reply, int64_t n);

}  // namespace qm::agent
