// Full-text search over the catalog: the user's words become quoted FTS5
// strings joined by OR, every other condition is a bound value, and a cursor
// continues after a row of the fixed result order.
#include "historycatalog/catalog.h"
#include "path/path.h"
#include "platform/host.h"
#include "retrieval/retrieval.h"
#include "text/strings.h"

namespace qm::historycatalog {

namespace {

// An FTS5 string: the term in double quotes, inner quotes doubled, so no
// query text is ever read as FTS5 syntax.
std::string ftsString(std::string_view term) {
  std::string out = "\"";
  for (char c : term) {
    // An inner quote is written twice, so the term a"b becomes "a""b" and cannot end the string
    // early.
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

// Returns one page of hits, or the error of a query without usable words or of the database. The
// revision and the pending count are read before the query runs, so they describe the catalog at
// the start of the search.
Result<SearchResult> Catalog::Search(const Context& ctx, const SearchQuery& q) {
  SearchResult result;
  result.Revision = revision_.load();
  result.Incomplete = Status().Pending > 0;
  QM_ASSIGN_OR_RETURN(std::vector<std::string> terms, retrieval::QueryTerms(q.Query));
  std::string match;
  for (const std::string& t : terms) {
    if (!match.empty()) match += " OR ";
    match += ftsString(t);
  }

  // Values bind by position, so each must be pushed in the order its ? appears in the statement:
  // the match, the filters, the cursor, then the limit.
  std::vector<projectiondb::Value> values{match};
  std::string where = "history_fts MATCH ? AND s.health='ok' AND s.missing_since=0";
  if (q.Scope == "project") {
    where += " AND s.scope='project' AND s.workspace_root=?";
    values.emplace_back(text::Trimmed(q.WorkspaceRoot));
  }
  // Three values give (?,?,?). Both callers make sure that n is above zero.
  auto inList = [](size_t n) {
    std::string s = "(";
    for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
    return s + ")";
  };
  if (!q.Kinds.empty()) {
    where += " AND d.kind IN " + inList(q.Kinds.size());
    for (const std::string& k : q.Kinds) values.emplace_back(k);
  }
  if (const std::string tool = text::Trimmed(q.ToolName); !tool.empty()) {
    where += " AND d.tool_name=?";
    values.emplace_back(tool);
  }
  // Blank roots are skipped and the clause is added only if one is left, so a list of blanks
  // filters nothing.
  size_t roots = 0;
  for (const std::string& r : q.Roots) {
    if (text::TrimSpace(r).empty()) continue;
    values.emplace_back(path::Clean(r, platform::HostPathStyle()));
    ++roots;
  }
  if (roots > 0) where += " AND s.root IN " + inList(roots);

  // The row callback below reads these columns by number, so the two orders must change together.
  const std::string inner =
      "SELECT d.id AS id,d.source_path AS source_path,s.root AS root,s.source AS source,s.scope AS scope,"
      "s.workspace_root AS workspace_root,s.content_digest AS content_digest,d.message_index AS message_index,"
      "d.part_index AS part_index,d.role AS role,d.kind AS kind,d.tool_name AS tool_name,bm25(history_fts) AS rank,"
      "s.custom_title AS custom_title,s.topic_title AS topic_title,s.last_activity_at AS last_activity_at "
      "FROM history_fts JOIN history_documents d ON d.id=history_fts.rowid "
      "JOIN history_sources s ON s.path=d.source_path WHERE " +
      where;
  std::string sql;
  if (!q.After) {
    sql = inner + " ORDER BY bm25(history_fts),d.source_path,d.message_index,d.part_index,d.id LIMIT ?";
  } else {
    const SearchCursor& c = *q.After;
    // The rank is computed once in the inner query and compared outside it. A row follows the
    // cursor if it is greater in the first of the five sort keys where they differ: after rank
    // -2.5, a.jsonl, message 4, the same rank and path with message 5 passes by the third branch.
    sql = "WITH ranked AS MATERIALIZED (" + inner +
          ") SELECT * FROM ranked WHERE rank>? OR (rank=? AND source_path>?) OR "
          "(rank=? AND source_path=? AND message_index>?) OR "
          "(rank=? AND source_path=? AND message_index=? AND part_index>?) OR "
          "(rank=? AND source_path=? AND message_index=? AND part_index=? AND id>?) "
          "ORDER BY rank,source_path,message_index,part_index,id LIMIT ?";
    // The five branches take 1+2+3+4+5 = 15 values, in the order of their placeholders.
    for (projectiondb::Value v :
         std::initializer_list<projectiondb::Value>{c.Rank, c.Rank, c.SourcePath, c.Rank, c.SourcePath, c.MessageIndex,
                                                    c.Rank, c.SourcePath, c.MessageIndex, c.PartIndex, c.Rank,
                                                    c.SourcePath, c.MessageIndex, c.PartIndex, c.ID}) {
      values.push_back(std::move(v));
    }
  }
  // Zero or less means 50, and 1000 is cut to 200.
  int64_t limit = q.Limit <= 0 ? 50 : q.Limit;
  if (limit > 200) limit = 200;
  values.emplace_back(limit);

  Error err = db_->QueryValues(ctx, sql, values, [&](const projectiondb::Row& r) {
    Candidate c;
    c.RowID = r.Int(0);
    c.SessionPath = r.Text(1);
    c.Root = r.Text(2);
    c.Source = r.Text(3);
    c.Scope = r.Text(4);
    c.WorkspaceRoot = r.Text(5);
    c.ContentDigest = r.Text(6);
    c.MessageIndex = r.Int(7);
    c.PartIndex = r.Int(8);
    c.Role = r.Text(9);
    c.Kind = r.Text(10);
    c.ToolName = r.Text(11);
    c.Rank = r.Double(12);
    c.SessionTitle = r.Text(13);
    c.TopicTitle = r.Text(14);
    c.LastActivityAt = r.Int(15);
    // This check runs after the LIMIT, so a page can hold fewer hits than were asked for.
    if (!catalogPathWithin(c.SessionPath, c.Root)) return Error();
    // A better match has a lower bm25 rank, so the sign is turned: -2.5 scores 2.5. Ranks from
    // zero up fall between 0 and 1: 0 gives 1, and 3 gives 0.25.
    c.Score = c.Rank < 0 ? -c.Rank : 1 / (c.Rank + 1);
    result.Candidates.push_back(std::move(c));
    return Error();
  });
  if (err) return Fail(err);
  return result;
}

}  // namespace qm::historycatalog
