// Transaction manifests: no crash, and whatever decodes writes back to a
// form that decodes to the same transaction.
#include "checkpoint/transaction.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = qm::checkpoint::DecodeManifest(FuzzText(data, size));
  if (!m) return 0;
  auto body = qm::checkpoint::EncodeManifest(*m);
  QM_FUZZ_CHECK(body.has_value());
  auto again = qm::checkpoint::DecodeManifest(*body);
  QM_FUZZ_CHECK(again.has_value());
  QM_FUZZ_CHECK(again->ID == m->ID && again->State == m->State && again->Targets.size() == m->Targets.size() &&
                again->ConversationForward == m->ConversationForward &&
                again->CheckpointBackup == m->CheckpointBackup);
  return 0;
}
