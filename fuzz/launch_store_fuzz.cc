// mcp-security.json: any text loads as a state or fails, never crashes, and
// a loaded state's rewrite loads again as the same state.
#include "fuzz.h"
#include "mcplaunch/mcplaunch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto st = qm::mcplaunch::ParseState(FuzzText(data, size));
  if (!st) return 0;
  QM_FUZZ_CHECK(st->Version == 1);
  const std::string text = qm::mcplaunch::SerializeState(*st);
  auto again = qm::mcplaunch::ParseState(text);
  QM_FUZZ_CHECK(again.has_value());
  QM_FUZZ_CHECK(qm::mcplaunch::SerializeState(*again) == text);
  return 0;
}
