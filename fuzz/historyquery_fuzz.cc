// Search text typed to the history tool: whatever the bytes, the catalog's
// search either refuses a query without a word or runs; the text never
// reaches SQL or the full-text query syntax as anything but quoted words.
#include <memory>

#include "fuzz.h"
#include "historycatalog/catalog.h"
#include "retrieval/retrieval.h"

namespace {

qm::historycatalog::CatalogPtr catalog() {
  static auto* c = [] {
    qm::historycatalog::Options o;
    o.InMemory = true;
    auto cat = qm::historycatalog::Catalog::Open(qm::Background(), o);
    if (!cat) std::abort();
    return new qm::historycatalog::CatalogPtr(*cat);
  }();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  qm::historycatalog::SearchQuery q;
  q.Query = std::string(FuzzText(data, size));
  q.ToolName = q.Query;
  q.Kinds = {q.Query};
  q.Roots = {q.Query};
  auto r = catalog()->Search(qm::Background(), q);
  if (!r) {
    QM_FUZZ_CHECK(r.error().Message() == "query must contain at least one letter or number");
    QM_FUZZ_CHECK(!qm::retrieval::QueryTerms(q.Query));
  } else {
    QM_FUZZ_CHECK(r->Candidates.empty());
  }
  return 0;
}
