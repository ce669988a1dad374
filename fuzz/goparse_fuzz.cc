// The Go parser: no crash, no hang, no stack overflow on any text.
#include "fuzz.h"
#include "goparse/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = qm::goparse::ParseFile(FuzzText(data, size));
  if (!f) QM_FUZZ_CHECK(!f.error().Message().empty());
  return 0;
}
