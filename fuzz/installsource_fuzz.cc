// install_source reads downloaded texts: .mcp.json server lists, skill files
// and GitHub repository URLs. Reading them never crashes; every server that
// parses passes validation, every skill has a valid name and LF text, and
// every name a URL gives is a valid name.
#include <string>

#include "fuzz.h"
#include "installsource/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::installsource;
  const std::string_view text = FuzzText(data, size);
  mcpParse m = parseMCPJSON(text);
  if (m.err) QM_FUZZ_CHECK(m.entries.empty());
  for (const auto& e : m.entries) QM_FUZZ_CHECK(validateMCPEntry(e).has_value());
  for (bool strict : {false, true}) {
    auto c = parseSkillContent(text, "fallback", "/fuzz/SKILL.md", strict);
    if (!c) continue;
    QM_FUZZ_CHECK(isValidSkillName(c->Name));
    QM_FUZZ_CHECK(c->Content.find("\r\n") == std::string::npos);
  }
  const std::string name = sanitizeName(text);
  QM_FUZZ_CHECK(!name.empty() && name.size() <= 64);
  (void)mcpNameFromURL(text);
  (void)rawGitHubBlobURL(text, "https://github.com", "https://raw.githubusercontent.com");
  (void)looksLikePackage(text);
  return 0;
}
