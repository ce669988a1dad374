// One configuration file's decoding, bounds included: no crash, no hang, and
// the same bytes always give the same answer.
#include "config/config.h"
#include "config/decode.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = FuzzText(data, size);
  qm::config::Config a = qm::config::Default();
  qm::config::Metadata md;
  auto r1 = qm::config::decodeTOMLBytes(bytes, a, &md);
  qm::config::Config b = qm::config::Default();
  auto r2 = qm::config::decodeTOMLBytes(bytes, b, nullptr);
  QM_FUZZ_CHECK(r1.has_value() == r2.has_value());
  if (!r1) QM_FUZZ_CHECK(r1.error().Message() == r2.error().Message());
  return 0;
}
