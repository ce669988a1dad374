// The files and arguments of data maintenance read from outside: root
// markers, the move journal, snapshot records and the /migrate arguments.
// Any bytes are taken without a crash, and what is read back encodes again
// to the same record.
#include "fuzz.h"
#include "migration/rescue.h"
#include "repair/config_records.h"
#include "storage/move.h"
#include "storage/storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = FuzzText(data, size);
  (void)qm::storage::decodeMarker(text);
  if (auto j = qm::storage::decodeJournal(text)) {
    auto again = qm::storage::decodeJournal(qm::storage::encodeJournal(*j));
    QM_FUZZ_CHECK(again);
    QM_FUZZ_CHECK(again->Root == j->Root && again->Phase == j->Phase && again->To == j->To);
  }
  if (auto s = qm::repair::decodeConfigSnapshot(text)) {
    (void)qm::repair::validateConfigSnapshot("/snapshots", *s);
    auto again = qm::repair::decodeConfigSnapshot(qm::repair::encodeConfigSnapshot(*s));
    QM_FUZZ_CHECK(again);
    QM_FUZZ_CHECK(*again == *s);
  }
  auto args = qm::migration::parseLegacyRescueArgs(text);
  QM_FUZZ_CHECK(!(args.given && args.err));
  QM_FUZZ_CHECK(!args.given || !args.folder.empty());
  QM_FUZZ_CHECK(args.folder.size() <= text.size());
  return 0;
}
