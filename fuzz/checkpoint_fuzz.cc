// Checkpoint files: no crash, and whatever decodes writes back to a form that
// decodes to the same record.
#include "checkpoint/store.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = qm::checkpoint::DecodeCheckpoint(FuzzText(data, size));
  if (!c) return 0;
  auto body = qm::checkpoint::EncodeCheckpoint(*c);
  QM_FUZZ_CHECK(body.has_value());
  auto again = qm::checkpoint::DecodeCheckpoint(*body);
  QM_FUZZ_CHECK(again.has_value());
  QM_FUZZ_CHECK(again->Turn == c->Turn && again->Files.size() == c->Files.size() &&
                again->CoverageGaps.size() == c->CoverageGaps.size());
  return 0;
}
