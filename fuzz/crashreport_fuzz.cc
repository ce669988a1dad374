// Crash report files (any process may write into the folder) and the
// redaction of texts: no crash, bounded output, and a clipped text is always
// valid UTF-8 when its input was.
#include "crashreport/report.h"
#include "fuzz.h"
#include "text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = FuzzText(data, size);
  if (auto r = qm::crashreport::FromJSON(text)) {
    qm::crashreport::Report copy = *r;
    qm::crashreport::sanitizeReport(copy);
    QM_FUZZ_CHECK(copy.Kind == "crash" && copy.SchemaVersion == 2 && copy.Stack.size() <= 8192);
    auto again = qm::crashreport::FromJSON(qm::crashreport::ToJSON(copy));
    QM_FUZZ_CHECK(again.has_value());
  }
  std::string clean = qm::crashreport::sanitizeText(text, 300);
  QM_FUZZ_CHECK(clean.size() <= 300);
  std::string stack = qm::crashreport::sanitizeStack(text);
  QM_FUZZ_CHECK(stack.size() <= 8192);
  QM_FUZZ_CHECK(qm::crashreport::topFrame(stack).size() <= 300);
  if (qm::text::ValidUTF8(text)) QM_FUZZ_CHECK(qm::text::ValidUTF8(qm::crashreport::clip(text, size / 2)));
  return 0;
}
