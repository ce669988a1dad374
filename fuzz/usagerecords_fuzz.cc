// Day files of usage records: the recorder's reader and the catalog's line
// decoder take any bytes without a crash; every record read back encodes
// again to a line both read the same way.
#include <algorithm>

#include "fuzz.h"
#include "stats/stats.h"
#include "usagecatalog/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = FuzzText(data, size);
  auto records = qm::stats::decodeRecords(text);
  if (records) {
    QM_FUZZ_CHECK(records->size() <= static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    for (const auto& r : *records) {
      auto line = qm::stats::encodeRecord(r);
      if (!line) continue;
      auto again = qm::stats::decodeRecord(*line);
      QM_FUZZ_CHECK(again);
      QM_FUZZ_CHECK(again->Total == r.Total && again->Requests == r.Requests && again->Turn == r.Turn);
      QM_FUZZ_CHECK(again->ModelRef == r.ModelRef && again->Source == r.Source);
      auto entry = qm::usagecatalog::entryFromRaw("2026-01-01", *line);
      QM_FUZZ_CHECK(entry);
      QM_FUZZ_CHECK(entry->Total == r.Total && entry->Turns == (r.Turn ? 1 : 0));
    }
  }
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    (void)qm::usagecatalog::entryFromRaw("2026-01-01", text.substr(pos, end - pos));
    pos = end + 1;
  }
  return 0;
}
