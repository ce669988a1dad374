// The documentation catalog over one Markdown file and one releases.json:
// the input is split at its first NUL byte. Every section lies within its
// document's lines, and a rendered release note always has sections.
#include <algorithm>

#include "fuzz.h"
#include "productdocs/productdocs.h"
#include "productdocs/productdocs_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = FuzzText(data, size);
  const size_t cut = in.find('\0');
  const std::string markdown(in.substr(0, cut));
  const std::string releases(cut == std::string_view::npos ? "" : in.substr(cut + 1));

  qm::productdocs::MarkdownParser parser;
  size_t previous = 0;
  for (const auto& h : parser.Headings(markdown)) {
    QM_FUZZ_CHECK(h.start <= markdown.size() && h.level >= 1 && h.level <= 4 && !h.text.empty());
    QM_FUZZ_CHECK(h.start >= previous);
    previous = h.start;
  }
  const std::vector<qm::productdocs::File> docs = {{"DOC.md", markdown}};
  const std::vector<qm::productdocs::File> set = {{"releases.json", releases}};
  auto c = qm::productdocs::BuildCatalog(docs, releases.empty() ? nullptr : &set);
  if (!c) return 0;
  const int64_t lines = static_cast<int64_t>(std::count(markdown.begin(), markdown.end(), '\n')) + 1;
  for (const auto& d : (*c)->docs) {
    QM_FUZZ_CHECK(!d->sections.empty());
    for (const auto* s : d->sections) {
      QM_FUZZ_CHECK(s->startLine >= 1 && s->startLine <= s->endLine && !s->content.empty());
      if (!d->releaseNote) QM_FUZZ_CHECK(s->endLine <= lines);
    }
  }
  return 0;
}
