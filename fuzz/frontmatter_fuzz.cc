// Front matter: the body is never longer than the text it came from.
#include "frontmatter/frontmatter.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = qm::frontmatter::Split(FuzzText(data, size));
  QM_FUZZ_CHECK(r.body.size() <= size);
  return 0;
}
