// Skill files: the reader never fails on any text, a name is always valid,
// the body is never longer than the text and the lists hold no blank item.
#include <ostream>

#include "fuzz.h"
#include "skill/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::ostream quiet(nullptr);
  const std::string_view text = FuzzText(data, size);
  for (bool marker : {false, true}) {
    auto s = qm::skill::ParseSkillText(text, "/fuzz/dflt.md", "dflt", "project", marker, quiet);
    if (!s) {
      QM_FUZZ_CHECK(marker);
      continue;
    }
    QM_FUZZ_CHECK(qm::skill::IsValidName(s->Name));
    QM_FUZZ_CHECK(s->Body.size() <= size);
    QM_FUZZ_CHECK(s->RunAs == "inline" || s->RunAs == "subagent");
    for (const auto* list : {&s->AllowedTools, &s->Triggers, &s->Requires, &s->Profiles, &s->InvalidProfiles})
      for (const auto& item : *list) QM_FUZZ_CHECK(!item.empty());
  }
  return 0;
}
