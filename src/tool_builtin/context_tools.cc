/*
 * Lets a model fold and restore parts of its own conversation through two tools. Each Execute
 * turns its JSON arguments into a request, checks what can be checked locally, takes a service
 * from the call context and leaves the work to it. Compress returns the service's result as JSON,
 * while recall returns text with a footer. Argument errors come before the session check, so a
 * malformed call gets its precise error even where no service is present. The limits used by the
 * checks are also written out in the schema strings, and the two must change together.
 */
#include "tool_builtin/context_tools.h"

#include <fmt/format.h>

#include "json/decode.h"
#include "json/record.h"
#include "text/strings.h"
#include "tool/call_context.h"

namespace qm::tool::builtin {

namespace {

// Counted in bytes of the trimmed text, while maxLength in the schema counts characters: an anchor
// of 200 three-byte characters satisfies the schema but is refused here at 600 bytes.
constexpr size_t kMaxAnchorBytes = 512;
constexpr size_t kMaxFocusBytes = 2000;
constexpr size_t kMaxRecallPositions = 8;

// Positions 4 and 7 give "#4, #7". An empty list gives a word instead of an empty string, so that
// the footer still reads as a sentence.
std::string positionList(const std::vector<int64_t>& positions) {
  if (positions.empty()) return "nothing";
  std::vector<std::string> parts;
  for (int64_t p : positions) parts.push_back("#" + std::to_string(p));
  return text::Join(parts, ", ");
}

// Fails only on the shape of the arguments, such as a root that is not an object. Values are left
// for Execute to judge, and an unknown key does not make the call fail.
Result<CompressRequest> decodeCompressArgs(std::string_view args) {
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(args));
  QM_ASSIGN_OR_RETURN(auto r, json::Record::Root(doc, "compressArgs", "builtin.compressArgs"));
  CompressRequest req;
  QM_TRY(r.String("direction", req.Direction));
  QM_TRY(r.String("anchor", req.Anchor));
  QM_TRY(r.String("focus", req.Focus));
  return req;
}

Result<RecallRequest> decodeRecallArgs(std::string_view args) {
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(args));
  QM_ASSIGN_OR_RETURN(auto r, json::Record::Root(doc, "recallArgs", "builtin.recallArgs"));
  RecallRequest req;
  // Without this key the list stays empty, and Execute then refuses the call just as it does for
  // an explicit [].
  if (const nlohmann::json* list = r.Find("positions")) {
    if (!list->is_array()) return Fail(r.Mismatch(*list, "positions", "[]int"));
    for (const auto& v : *list) {
      int64_t p = 0;
      // One element that is not an integer fails the whole request; nothing is skipped, so a
      // caller never gets a recall for only some of what it named.
      if (!json::DecodeInt(v, p)) return Fail(r.Mismatch(v, "positions", "int"));
      req.Positions.push_back(p);
    }
  }
  return req;
}

}  // namespace

std::string CompressTool::Description() const {
  return "Compress a selected part of the current model-visible conversation without deleting visible history. Use "
         "only when the user explicitly asks for context compression. Choose `before` to summarize everything before "
         "the uniquely matched user turn while keeping that turn and later context, or `after` to summarize from that "
         "turn through the last completed turn while keeping the active turn. The anchor must be an exact, unique "
         "excerpt from a real user message; use a longer excerpt if the tool reports multiple matches.";
}

std::string CompressTool::Schema() const {
  return "{\n"
         "\"type\": \"object\",\n"
         "\"additionalProperties\": false,\n"
         "\"properties\": {\n"
         "  \"direction\": {\"type\": \"string\", \"enum\": [\"before\", \"after\"], \"description\": \"Which side of "
         "the anchor user turn to compress.\"},\n"
         "  \"anchor\": {\"type\": \"string\", \"minLength\": 1, \"maxLength\": 512, \"description\": \"An exact, "
         "unique excerpt from one real user message in the current model-visible conversation.\"},\n"
         "  \"focus\": {\"type\": \"string\", \"maxLength\": 2000, \"description\": \"Optional guidance about facts or "
         "decisions the summary must preserve.\"}\n"
         "},\n"
         "\"required\": [\"direction\", \"anchor\"]\n"
         "}";
}

Result<std::string> CompressTool::Execute(const Context& ctx, std::string_view args) {
  auto decoded = decodeCompressArgs(args);
  if (!decoded) return Fail(Wrap(decoded.error(), "invalid compress args"));
  CompressRequest req;
  // Trimming comes before the checks, so an anchor of two spaces counts as empty, padding does not
  // use up the byte limits, and the compressor sees the trimmed values.
  req.Direction = std::string(text::TrimSpace(decoded->Direction));
  req.Anchor = std::string(text::TrimSpace(decoded->Anchor));
  req.Focus = std::string(text::TrimSpace(decoded->Focus));
  // The comparison is exact, so "After" is refused although " after " passed through the trim and
  // is accepted.
  if (req.Direction != "before" && req.Direction != "after") {
    return Failf("compress: direction must be before or after");
  }
  if (req.Anchor.empty()) return Failf("compress: anchor must not be empty");
  if (req.Anchor.size() > kMaxAnchorBytes) return Failf("compress: anchor exceeds {} bytes", kMaxAnchorBytes);
  if (req.Focus.size() > kMaxFocusBytes) return Failf("compress: focus exceeds {} bytes", kMaxFocusBytes);
  auto compressor = ContextCompressorFromContext(ctx);
  if (!compressor) return Failf("compress is unavailable outside an active agent session");
  QM_ASSIGN_OR_RETURN(CompressResult result, compressor->CompressContext(ctx, req));
  json::Writer w;
  WriteJSON(w, result);
  auto text = std::move(w).Finish();
  if (!text) return Fail(Wrap(text.error(), "encode compress result"));
  return std::move(*text);
}

std::string RecallTool::Description() const {
  return "Bring a folded part of this conversation back, addressed by the #n positions listed under \"Folded work "
         "index\" in a compaction summary. Re-run a read or a search instead when the file or the code is what you "
         "want — a current copy beats a folded one. Recall is for what you cannot re-derive: what the user said in "
         "their own words, and the output of work you should not repeat. Each compaction grants a fresh budget; a "
         "request past it is refused whole, not truncated.";
}

std::string RecallTool::Schema() const {
  return "{\n"
         "\"type\": \"object\",\n"
         "\"additionalProperties\": false,\n"
         "\"properties\": {\n"
         "  \"positions\": {\"type\": \"array\", \"minItems\": 1, \"maxItems\": 8, \"items\": {\"type\": \"integer\", "
         "\"minimum\": 0}, \"description\": \"The #n addresses from a folded-work index line, without the '#'.\"}\n"
         "},\n"
         "\"required\": [\"positions\"]\n"
         "}";
}

Result<std::string> RecallTool::Execute(const Context& ctx, std::string_view args) {
  auto req = decodeRecallArgs(args);
  if (!req) return Fail(Wrap(req.error(), "invalid recall args"));
  if (req->Positions.empty()) return Failf("recall: positions must name at least one #n address");
  // Entries are counted as given, repeats included. Their values are not looked at here, so -1
  // gets as far as the recaller.
  if (req->Positions.size() > kMaxRecallPositions) {
    return Failf("recall: at most {} positions per call", kMaxRecallPositions);
  }
  auto recaller = ContextRecallerFromContext(ctx);
  if (!recaller) return Failf("recall is unavailable outside an active agent session");
  QM_ASSIGN_OR_RETURN(RecallResult r, recaller->RecallContext(ctx, *req));
  return renderRecall(r.Text, r.Recalled, r.Missing, r.Tokens, r.BudgetLeft);
}

// Builds the reply in two parts, the text and a bracketed footer that stays open until the
// optional list of missing positions has been added.
std::string renderRecall(std::string_view text, const std::vector<int64_t>& recalled,
                         const std::vector<int64_t>& missing, int64_t tokens, int64_t budget_left) {
  std::string out(text);
  // The text must end in a newline because the footer's format starts with one; together they
  // leave a blank line between them. "x" becomes "x", an empty line, then "[recalled ...".
  if (!out.ends_with('\n')) out += '\n';
  out += fmt::format("\n[recalled {}; {} tokens; {} left before the next compaction", positionList(recalled), tokens,
                     budget_left);
  // The clause is dropped when nothing is missing, since positionList would otherwise print
  // "nothing" here.
  if (!missing.empty()) out += "; no longer addressable: " + positionList(missing);
  out += "]";
  return out;
}

}  // namespace qm::tool::builtin
