// Schema cache files: any text reads as an entry or as nothing, never
// fails, and every kept tool has a schema the validator accepts.
#include "fuzz.h"
#include "plugin/schema_cache.h"
#include "provider/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entry = qm::plugin::parseCachedSchema(FuzzText(data, size));
  if (!entry) return 0;
  QM_FUZZ_CHECK(entry->Version == qm::plugin::kSchemaCacheVersion);
  for (const auto& t : entry->Tools) QM_FUZZ_CHECK(qm::provider::ValidateToolSchema(t.Schema).has_value());
  return 0;
}
