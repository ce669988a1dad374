// The far kernel's state file (and the probe output read beside it): no
// crash, and a state that decodes writes back to text that decodes to the
// same record.
#include "fuzz.h"
#include "remote/bootstrap/install.h"
#include "remote/bootstrap/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = FuzzText(data, size);
  auto st = qm::remote::bootstrap::UnmarshalState(text);
  if (st) {
    auto again = qm::remote::bootstrap::MarshalState(*st);
    QM_FUZZ_CHECK(again.has_value());
    auto back = qm::remote::bootstrap::UnmarshalState(*again);
    QM_FUZZ_CHECK(back.has_value());
    QM_FUZZ_CHECK(back->PID == st->PID && back->Addr == st->Addr && back->Workspace == st->Workspace &&
                  back->Version == st->Version && back->TokenFile == st->TokenFile && back->LogFile == st->LogFile &&
                  back->StartedAt == st->StartedAt);
  }
  for (const auto& c : qm::remote::bootstrap::parseCandidates(text)) QM_FUZZ_CHECK(!c.path.empty());
  return 0;
}
