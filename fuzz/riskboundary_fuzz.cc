// Feeds arbitrary bytes to the Auto Guard risk boundary as a bash command,
// both as a verification and as a mutation that must be known safe, and as
// the arguments of a proposal. Any crash or sanitizer report is a finding;
// a mutation that passes must pass as a verification too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.h"
#include "recovery/rules.h"

using namespace qm::recovery;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = FuzzText(data, size);
  const bool asVerification = bashRiskBoundary(text, false);
  const bool asMutation = bashRiskBoundary(text, true);
  QM_FUZZ_CHECK(!asVerification || asMutation);

  qm::agent::RecoveryProposal p;
  p.Tool = "bash";
  p.Args = std::string(text);
  p.Mutates = true;
  (void)riskBoundaryForProposal(p);
  (void)WriteScopePaths("multi_edit", text, qm::path::PathStyle::Windows);
  (void)commandFromArgs(text);
  (void)CallFingerprint("bash", "", "", text);
  return 0;
}
