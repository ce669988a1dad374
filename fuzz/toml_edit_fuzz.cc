// The text-level TOML editing: the line scanner (strings, escapes, comments,
// headers) and the edits built on it never crash or hang, lines cover the
// text exactly, a value never ends before its key line, and an edit that
// finds nothing to do returns the text unchanged.
#include <string>

#include "config/edit_migrate.h"
#include "config/toml_assignment.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::config;
  if (size > (64u << 10)) return 0;
  const std::string_view text = FuzzText(data, size);
  const auto lines = tomlLineSpans(text);
  size_t at = 0;
  for (const tomlLineSpan& l : lines) {
    QM_FUZZ_CHECK(l.start == at && l.end > l.start && l.text == text.substr(l.start, l.end - l.start));
    at = l.end;
  }
  QM_FUZZ_CHECK(at == text.size());
  const auto mask = tomlStructuralLineMask(lines);
  QM_FUZZ_CHECK(mask.size() == lines.size());
  for (size_t i = 0; i < lines.size() && i < 2000; ++i) {
    const size_t end = tomlValueEndSpan(lines, i);
    QM_FUZZ_CHECK(end >= i && end < lines.size());
    TOMLScanState st;
    const long hash = scanTOMLLine(lines[i].text, st);
    QM_FUZZ_CHECK(hash < 0 || lines[i].text[static_cast<size_t>(hash)] == '#');
    TOMLHeader h = tomlEditSectionHeader(lines[i].text);
    QM_FUZZ_CHECK(!h.isHeader || !h.name.empty());
    TOMLKeyValue kv = tomlKeyValue(lines[i].text);
    QM_FUZZ_CHECK(!kv.ok || (!kv.key.empty() && kv.key.find('.') == std::string::npos));
    (void)tomlAssignmentKey(lines[i].text);
  }
  if (!tomlBodyHasSection(text, "agent")) {
    QM_FUZZ_CHECK(removeTOMLSection(text, "agent") == text);
    QM_FUZZ_CHECK(removeTOMLSectionKey(text, "agent", "k") == text);
  }
  const std::string up = upsertTOMLSectionKey(text, "agent", "k", "k = 1");
  QM_FUZZ_CHECK(up.find("k = 1") != std::string::npos);
  (void)replaceTOMLSection(text, "plugins", "[[plugins]]\nname = \"x\"\n");
  (void)replaceTOMLTopLevelField(text, "k", "k = 1\n");
  const StripResult s = stripLegacyAgentStepLimitLines(text);
  QM_FUZZ_CHECK(s.changed || s.text == text);
  QM_FUZZ_CHECK(s.text.size() <= text.size());
  return 0;
}
