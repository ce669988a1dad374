#include <nlohmann/json.hpp>

#include "history/history.h"
#include "history/searcher_internal.h"
#include "json/decode.h"
#include "json/record.h"
#include "json/writer.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::history {

namespace {

constexpr std::string_view kDescription =
    "Search saved local session history with lightweight BM25 retrieval, then read messages around a hit. Use search "
    "when past decisions, failed attempts, commands, or tool inputs may help the current task; use around with a "
    "returned session_path and message_index to inspect the nearby transcript. By default it searches user text, "
    "assistant text, tool inputs, and tool errors; normal tool outputs are excluded unless kind includes "
    "tool_output.";

constexpr std::string_view kSchema =
    R"({"type":"object","properties":{)"
    R"("operation":{"type":"string","enum":["search","around"],"description":"search ranks saved history; around returns nearby messages for a search hit."},)"
    R"("query":{"type":"string","description":"Search query for operation=search."},)"
    R"("scope":{"type":"string","enum":["project","global"],"description":"project searches the current session directory; global also includes compacted-history archives."},)"
    R"("kind":{"type":"array","items":{"type":"string","enum":["user_text","assistant_text","tool_input","tool_error","tool_output"]},"description":"History parts to search. Defaults to user_text, assistant_text, tool_input, and tool_error."},)"
    R"("tool_name":{"type":"string","description":"Optional tool-name filter for tool_input, tool_error, or tool_output."},)"
    R"("limit":{"type":"integer","description":"Maximum search hits to return, default 8, max 20."},)"
    R"("session_path":{"type":"string","description":"Path from a search hit. Required for operation=around."},)"
    R"("message_index":{"type":"integer","description":"Message index from a search hit. Required for operation=around."},)"
    R"("before":{"type":"integer","description":"Messages before message_index for operation=around, default 3, max 10."},)"
    R"("after":{"type":"integer","description":"Messages after message_index for operation=around, default 3, max 10."})"
    R"(},"required":["operation"]})";

// The query as a JSON string literal, HTML characters escaped.
std::string quoted(std::string_view q) {
  json::Writer w;
  w.String(q);
  return std::string(w.View());
}

std::string formatHits(std::string_view query, const std::vector<Hit>& hits) {
  if (hits.empty()) {
    return "No saved session history matched " + quoted(query) +
           ".\n\n0 results does not prove the event never happened. Try:\n"
           "1. Retry with fewer, rarer terms such as a function name, command, error phrase, ticket id, or decision "
           "keyword.\n"
           "2. Widen scope from project to global when cross-project or compacted-history context may matter.\n"
           "3. If you need tool output, include kind=[\"tool_output\"] or filter by tool_name for tool "
           "input/error/output searches.";
  }
  std::string out = text::Sprintf("History search results for %s:\n", quoted(query));
  for (size_t i = 0; i < hits.size(); ++i) {
    const Hit& h = hits[i];
    out += text::Sprintf("\n%d. score=%.3f source=%s session_id=%s message_index=%d kind=%s role=%s", i + 1, h.Score,
                         h.Source, h.SessionID, h.MessageIndex, h.Kind, h.Role);
    if (!h.ToolName.empty()) out += " tool=" + h.ToolName;
    out += text::Sprintf("\n   session_path: %s\n   snippet: %s\n", h.SessionPath, h.Snippet);
  }
  out += "\nUse operation=\"around\" with a session_path and message_index to read nearby messages.";
  return text::Trimmed(out);
}

struct toolArgs {
  std::string operation, query, scope, toolName, sessionPath;
  std::vector<std::string> kinds;
  int64_t limit = 0, before = 0, after = 0;
  std::optional<int64_t> messageIndex;
};

Result<toolArgs> decodeArgs(std::string_view raw) {
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(raw.empty() ? "{}" : raw));
  QM_ASSIGN_OR_RETURN(json::Record r, json::Record::Root(doc, "history.toolArgs", "history.toolArgs"));
  toolArgs a;
  QM_TRY(r.String("operation", a.operation));
  QM_TRY(r.String("query", a.query));
  QM_TRY(r.String("scope", a.scope));
  QM_TRY(r.Strings("kind", a.kinds));
  QM_TRY(r.String("tool_name", a.toolName));
  QM_TRY(r.Int("limit", a.limit));
  QM_TRY(r.String("session_path", a.sessionPath));
  QM_TRY(r.OptInt("message_index", a.messageIndex));
  QM_TRY(r.Int("before", a.before));
  QM_TRY(r.Int("after", a.after));
  return a;
}

class historyTool : public tool::Tool {
 public:
  explicit historyTool(std::shared_ptr<historySearcher> s) : searcher_(std::move(s)) {}
  std::string Name() const override { return "history"; }
  std::string Description() const override { return std::string(kDescription); }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kSchema); }

  Result<std::string> Execute(const Context& ctx, std::string_view raw) override {
    auto args = decodeArgs(raw);
    if (!args) return Fail(text::GoErrorf("invalid arguments: %w", args.error()));
    const std::string op = text::Trimmed(args->operation);
    if (op.empty()) return Fail(Error::New("operation is required"));
    if (op == "around") {
      if (!args->messageIndex) return Fail(Error::New("message_index is required for operation=around"));
      QM_ASSIGN_OR_RETURN(std::vector<MessageContext> msgs,
                          searcher_->Around(ctx, {args->sessionPath, *args->messageIndex, args->before, args->after}));
      std::string out = text::Sprintf("History around %s message_index=%d:\n", args->sessionPath, *args->messageIndex);
      for (const MessageContext& m : msgs) out += "\n" + m.Text + "\n";
      return text::Trimmed(out);
    }
    if (op == "search") {
      QM_ASSIGN_OR_RETURN(std::vector<Hit> hits,
                          searcher_->Search(ctx, {args->query, args->scope, args->kinds, args->toolName, args->limit}));
      std::string out = formatHits(args->query, hits);
      if (const auto* reporter = dynamic_cast<const indexStatusReporter*>(searcher_.get())) {
        const historycatalog::Status st = reporter->IndexStatus();
        if (indexBuilding(st)) {
          out = text::Sprintf("History index is still building (%d/%d); results may be incomplete.\n\n%s", st.Indexed,
                              st.Total, out);
        }
      }
      return out;
    }
    return Fail(text::GoErrorf("unknown operation %q", args->operation));
  }

 private:
  std::shared_ptr<historySearcher> searcher_;
};

}  // namespace

bool indexBuilding(const historycatalog::Status& s) {
  return s.State == "opening" || s.Pending > 0 || s.Indexed + s.Failed < s.Total;
}

tool::ToolPtr NewTool(std::string_view sessionDir, std::string_view globalSessionDir, std::string_view archiveDir) {
  return std::make_shared<historyTool>(std::make_shared<Searcher>(sessionDir, globalSessionDir, archiveDir));
}

tool::ToolPtr NewIndexedTool(std::string_view sessionDir, std::string_view globalSessionDir,
                             std::string_view archiveDir) {
  return std::make_shared<historyTool>(std::make_shared<IndexedSearcher>(sessionDir, globalSessionDir, archiveDir));
}

}  // namespace qm::history
