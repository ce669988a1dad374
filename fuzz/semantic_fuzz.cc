// The semantic router's answers: parsing never throws, gives at most three
// distinct non-blank ids, and an answer that parses renders a valid block.
#include <set>

#include "capability/semantic.h"
#include "fuzz.h"
#include "text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = FuzzText(data, size);
  auto ids = qm::capability::SemanticRouter::parseSemanticIDs(text);
  if (!ids) return 0;
  QM_FUZZ_CHECK(ids->size() <= qm::capability::kSemanticIDLimit);
  std::set<std::string> seen;
  for (const auto& id : *ids) {
    QM_FUZZ_CHECK(!id.empty());
    QM_FUZZ_CHECK(seen.insert(id).second);
  }
  qm::capability::Catalog cat;
  for (const auto& id : *ids) cat.Entries.push_back({.ID = id, .Kind = "skill", .Name = id, .Status = "ready"});
  auto d = qm::capability::SemanticRouter::mergeSemanticIDs({}, *ids, cat, "fuzz");
  QM_FUZZ_CHECK(d.Candidates.size() == ids->size());
  return 0;
}
