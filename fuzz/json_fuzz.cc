// JSON decoding: anything decoded encodes with the shared encoder, and the
// encoding decodes back to a value that encodes the same.
#include <nlohmann/json.hpp>

#include "fuzz.h"
#include "json/decode.h"
#include "json/encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = qm::json::Decode(FuzzText(data, size));
  if (!v) return 0;
  auto text = qm::json::Encode(*v);
  QM_FUZZ_CHECK(text.has_value());
  auto again = qm::json::Decode(*text);
  QM_FUZZ_CHECK(again.has_value());
  auto text2 = qm::json::Encode(*again);
  QM_FUZZ_CHECK(text2.has_value() && *text2 == *text);
  (void)qm::json::DecodeOrdered(FuzzText(data, size));
  return 0;
}
