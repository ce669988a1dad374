// URL parsing and escaping: a parsed URL prints to a text that parses to the
// same text again, and the escapes undo exactly.
#include <string>

#include "fuzz.h"
#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = FuzzText(data, size);
  if (auto u = qm::url::Parse(text)) {
    std::string once = u->String();
    if (auto again = qm::url::Parse(once)) QM_FUZZ_CHECK(again->String() == once);
  }
  auto p = qm::url::PathUnescape(qm::url::PathEscape(text));
  QM_FUZZ_CHECK(p && *p == text);
  auto q = qm::url::QueryUnescape(qm::url::QueryEscape(text));
  QM_FUZZ_CHECK(q && *q == text);
  (void)qm::url::ParseQuery(text);
  return 0;
}
