// Feeds arbitrary bytes to the bash parser and to the analyses that walk its
// tree. Any crash, sanitizer report or stack overflow is a finding, and
// every node must lie inside the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz.h"
#include "shellparse/analysis.h"
#include "shellparse/parser.h"

using namespace qm::shellparse;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  File file;
  ParseError err;
  if (!ParseInto(text, file, err)) {
    (void)err.Text();
    return 0;
  }
  // Every position must fall inside the text.
  size_t nodes = 0;
  Walk(&file, [&](Node& n) {
    nodes++;
    if (n.pos.Offset() > text.size() || n.end.Offset() > text.size()) std::abort();
    if (auto* w = As<Word>(&n)) SplitBraces(file, *w);
    if (auto* s = As<Stmt>(&n)) (void)SourceForStmt(text, *s);
    return true;
  });
  (void)AnalyzeApprovalFeatures(text);
  (void)ContainsUnquotedGlob(text);
  (void)SplitTopLevel(text);
  (void)CompoundLeafCommands(text);
  (void)StdinHereDocPrograms(text);
  (void)ExitZeroImplies(text);
  (void)CanMaskEarlierFailure(text);
  (void)MasksOnlyInsideFinalPipeline(text);
  (void)PipelineForStatus(text, 2);
  return 0;
}
