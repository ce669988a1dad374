// Arbitrary texts written by the configuration writer as quoted TOML text,
// as a key, and as the triple-quoted system prompt: the file always parses
// and each value reads back as the text (invalid UTF-8 as U+FFFD).
#include <string>

#include "config/config.h"
#include "config/decode.h"
#include "config/render/render.h"
#include "fuzz.h"
#include "text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::config;
  if (size > (64u << 10)) return 0;
  const std::string text(FuzzText(data, size));
  const std::string want = qm::text::ValidUTF8(text) ? text : qm::text::ToValidUTF8(text, "\uFFFD");
  Config c = Default();
  c.Agent.SystemPrompt = text;
  c.Agent.PlannerModel = text;
  c.Agent.SubagentModels = {{text, text}};
  c.Permissions.Deny = {text};
  const std::string rendered = RenderTOMLForScope(c, "full");
  Config back = Default();
  QM_FUZZ_CHECK(decodeTOMLBytes(rendered, back).has_value());
  QM_FUZZ_CHECK(back.Agent.SystemPrompt == want);
  QM_FUZZ_CHECK(back.Agent.PlannerModel == want);
  QM_FUZZ_CHECK(back.Agent.SubagentModels.size() == 1 && back.Agent.SubagentModels.begin()->first == want &&
                back.Agent.SubagentModels.begin()->second == want);
  QM_FUZZ_CHECK(back.Permissions.Deny.size() == 1 && back.Permissions.Deny[0] == want);
  // The quoted form alone, as a value of its own document.
  Config one = Default();
  QM_FUZZ_CHECK(decodeTOMLBytes("default_model = " + tomlQuote(text) + "\n", one).has_value());
  QM_FUZZ_CHECK(one.DefaultModel == want);
  return 0;
}
