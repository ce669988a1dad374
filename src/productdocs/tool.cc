/*
 * Answers questions about the built-in documentation by searching, reading or listing a Catalog
 * that it never changes. Execute decodes the JSON arguments, normalizes the language and audience
 * filters, and passes them to one of three functions. A search returns section ids, which a read
 * then turns into full text; a read by path or a list helps to find them. SearchEmbedded and
 * CommandOverviewFor reach the shared default catalog without going through the tool class.
 */
#include <algorithm>
#include <regex>

#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/record.h"
#include "productdocs/productdocs.h"
#include "text/printf.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::productdocs {

namespace {

// Counted in characters, not bytes, and the same figure as maxLength in the schema below; change
// the two together.
constexpr size_t kMaxQueryChars = 4096;
constexpr double kRelativeCut = 0.15;
constexpr int kSnippetChars = 360;

constexpr std::string_view kDescription =
    "Search and read the official documentation embedded in this exact Quillmot build. Use it before web search or "
    "assumptions for Quillmot setup, CLI, Desktop, configuration, permissions, MCP, memory, recovery, provider "
    "behavior, and maintainer workflows. Search first, then read the returned section_id when the full section is "
    "needed.";

// The code does not rely on callers keeping to this schema: the limit is clamped, and language and
// audience are checked again with more spellings allowed. The default of 5 and the maximum of 10
// are repeated in search.
constexpr std::string_view kSchema =
    R"({"type":"object","properties":{)"
    R"("operation":{"type":"string","enum":["search","read","list"],"description":"search ranks relevant sections; read returns one section or lists a document's sections; list shows the embedded document catalog."},)"
    R"("query":{"type":"string","maxLength":4096,"description":"Question, command, configuration key, error phrase, or topic for operation=search."},)"
    R"("section_id":{"type":"string","description":"Exact section_id returned by search or by a document section listing. Used by operation=read."},)"
    R"("path":{"type":"string","description":"Exact docs/*.md path returned by search/list. With operation=read and no section_id, lists that document's sections."},)"
    R"("language":{"type":"string","enum":["auto","all","en","zh-CN"],"description":"Language preference. search defaults to auto from the query; list defaults to all. Explicit en or zh-CN filters results."},)"
    R"("audience":{"type":"string","enum":["all","user","developer","maintainer"],"description":"Optional audience filter; defaults to all."},)"
    R"("limit":{"type":"integer","minimum":1,"maximum":10,"description":"Maximum search results, default 5, max 10."})"
    R"(},"required":["operation"]})";

// Maps accepted spellings to the exact strings that search and list compare with a document's
// locale, so " EN-US " becomes "en" and "cn" becomes "zh-CN". Empty means "auto". The error quotes
// the text as it was given, before trimming.
Result<std::string> normalizeLanguage(std::string_view raw) {
  const std::string v = text::ToLower(text::TrimSpace(raw));
  if (v.empty() || v == "auto") return std::string("auto");
  if (v == "all") return v;
  if (v == "en" || v == "en-us" || v == "english") return std::string("en");
  if (v == "zh" || v == "cn" || v == "zh-cn" || v == "chinese") return std::string("zh-CN");
  return Fail(text::GoErrorf("unknown language %q; use auto, all, en, or zh-CN", raw));
}

// Returns a lower-case name ready for direct comparison with a document's audience, with empty
// taken as "all".
Result<std::string> normalizeAudience(std::string_view raw) {
  const std::string v = text::ToLower(text::TrimSpace(raw));
  if (v.empty() || v == "all") return std::string("all");
  if (v == "user" || v == "developer" || v == "maintainer") return v;
  return Fail(text::GoErrorf("unknown audience %q; use all, user, developer, or maintainer", raw));
}

// The first CJK character decides, so "install 安装" counts as Chinese however much English
// surrounds it. Text without one, including empty text, is taken as English.
std::string detectQueryLanguage(std::string_view q) {
  while (!q.empty()) {
    const text::DecodedRune d = text::DecodeRune(q);
    if (retrieval::IsCJK(d.rune)) return "zh-CN";
    q.remove_prefix(d.size);
  }
  return "en";
}

// Collects full three-part versions and drops a leading v: "v1.19.5 changelog" gives "1.19.5",
// while "1.19" gives nothing. The input must already be lower case, since the suffix pattern has
// no capitals. The closing word boundary leaves out a final full stop, so "1.2.3-rc." gives
// "1.2.3-rc".
std::vector<std::string> queryVersions(const std::string& lowered) {
  static const std::regex re(R"(\bv?([0-9]+\.[0-9]+\.[0-9]+(?:[-+][0-9a-z.-]+)?)\b)");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(lowered.begin(), lowered.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

// Borrows the section from the catalog, so a hit must not outlive it.
struct searchHit {
  const Section* section;
  double score;
};

// Filters the sections, scores them, sorts, cuts and then formats the survivors. Language and
// audience must already be normalized, because they are compared literally here.
Result<std::string> search(const Context& ctx, const Catalog& cat, std::string_view rawQuery,
                           const std::string& language, const std::string& audience, int64_t limit) {
  const std::string query = text::Trimmed(rawQuery);
  if (text::RuneCount(query) > kMaxQueryChars) {
    return Fail(text::GoErrorf("query is too long: maximum %d characters", kMaxQueryChars));
  }
  QM_ASSIGN_OR_RETURN(std::vector<std::string> terms, retrieval::QueryTerms(query));
  // A missing limit arrives as 0 and becomes 5, as does a negative one; 50 becomes 10.
  if (limit <= 0) limit = 5;
  if (limit > 10) limit = 10;
  // The preferred language only raises scores. Under "auto" it is guessed from the query and
  // sections in other languages stay in the running, while an explicit language is enforced by the
  // filter in the loop. "all" favours none.
  std::string preferred = language == "auto" ? detectQueryLanguage(query) : language;
  if (preferred == "all") preferred.clear();
  const std::string lowered = text::ToLower(query);
  const std::vector<std::string> versions = queryVersions(lowered);
  // Counts all sections, including those the filters will skip, because df and avgLen come from
  // the catalog as a whole too.
  const auto n = static_cast<int64_t>(cat.sections.size());
  std::vector<searchHit> hits;
  for (const auto& s : cat.sections) {
    // Checked for each section, so a cancelled search stops in the middle of the catalog.
    if (Error e = ctx.Err()) return Fail(e);
    const Document& d = *s->document;
    if (language != "auto" && language != "all" && language != d.locale) continue;
    if (audience != "all" && audience != d.audience) continue;
    double score = retrieval::BM25Score(s->counts, s->length, terms, cat.df, n, cat.avgLen);
    // A version named in the query admits the sections of that release even when no search term
    // matches them.
    const bool version = !d.releaseVersion.empty() && std::any_of(versions.begin(), versions.end(), [&](auto& v) {
      return text::ToLower(v) == text::ToLower(d.releaseVersion);
    });
    if (score <= 0 && !version) continue;
    // Large enough to lift a named release over ordinary matches. With a text score of 2, two
    // heading terms, the whole query found in the text and the preferred language, a section gets
    // (2 + 100 + 0.7 + 1.5) * 1.15 = 119.83; without the version it gets 4.83.
    if (version) score += 100;
    // Each matching term adds the bonus once, however often the heading repeats it.
    for (const std::string& t : terms)
      if (auto it = s->headingHits.find(t); it != s->headingHits.end() && it->second > 0) score += 0.35;
    // The empty check matters because find reports an empty string as present in every text.
    if (!lowered.empty() && text::ToLower(s->searchText).find(lowered) != std::string::npos) score += 1.5;
    // Applied last, so it scales the bonuses as well as the text score.
    if (!preferred.empty() && preferred == d.locale) score *= 1.15;
    hits.push_back({s.get(), score});
  }
  // Equal scores are ordered by section id, which keeps the result the same from run to run;
  // std::sort alone does not keep the order of equal elements.
  std::sort(hits.begin(), hits.end(), [](const searchHit& a, const searchHit& b) {
    return a.score != b.score ? a.score > b.score : a.section->id < b.section->id;
  });
  // The relative cut comes before the limit, so fewer hits than the limit may be shown.
  hits = retrieval::KeepTopRelativeScore(
      std::move(hits), [](const searchHit& h) { return h.score; }, kRelativeCut);
  if (static_cast<int64_t>(hits.size()) > limit) hits.resize(static_cast<size_t>(limit));
  // Finding nothing is a successful answer with advice on how to widen the search, not an error.
  if (hits.empty()) {
    return text::Sprintf(
        "No embedded Quillmot documentation matched %q (%s). Try fewer terms, an exact command/configuration key, "
        "language=all, or audience=all.",
        query, cat.identityLine());
  }
  std::vector<std::string> snippetTerms;
  // Keeps the first occurrence of each token in query order. The temporary vector lives until the
  // loop ends, so its strings can be moved out.
  for (std::string& t : retrieval::Tokens(query))
    if (!t.empty() && std::find(snippetTerms.begin(), snippetTerms.end(), t) == snippetTerms.end())
      snippetTerms.push_back(std::move(t));
  std::string out = text::Sprintf("Embedded Quillmot documentation results for %q (%s):\n", query, cat.identityLine());
  for (size_t i = 0; i < hits.size(); ++i) {
    const Section& s = *hits[i].section;
    const Document& d = *s.document;
    out += text::Sprintf(
        "\n%d. score=%.3f source=%s path=%s section_id=%s locale=%s audience=%s\n   heading: %s\n   snippet: %s\n",
        i + 1, hits[i].score, d.sourceRange(s.startLine, s.endLine), d.displayPath(), s.id, d.locale, d.audience,
        s.heading, retrieval::MakeSnippet(s.searchText, query, snippetTerms, kSnippetChars));
  }
  out +=
      "\nUse operation=read with section_id to read the complete embedded section. Cite the source path and line "
      "range in the answer.";
  return text::Trimmed(out);
}

// A section id takes precedence and returns the full text; the path is then ignored, even if it
// names another document. A path alone returns only the list of that document's sections.
Result<std::string> read(const Catalog& cat, std::string_view rawID, std::string_view rawPath) {
  const std::string id = text::Trimmed(rawID), path = text::Trimmed(rawPath);
  if (!id.empty()) {
    auto it = cat.byID.find(id);
    if (it == cat.byID.end()) {
      return Fail(text::GoErrorf(
          "unknown section_id %q; use operation=search or read with an exact path to list section ids", id));
    }
    const Section& s = *it->second;
    const Document& d = *s.document;
    return text::Sprintf(
        "Embedded Quillmot documentation (%s)\nsource: %s\npath: %s\nsection_id: %s\nlocale: %s\naudience: "
        "%s\nheading: "
        "%s\n\n%s",
        cat.identityLine(), d.sourceRange(s.startLine, s.endLine), d.displayPath(), s.id, d.locale, d.audience,
        s.heading, text::TrimSpace(s.content));
  }
  if (!path.empty()) {
    auto it = cat.byPath.find(path);
    // Tries the path as given first, then without the five characters of "docs/", so
    // "docs/GUIDE.md" also finds an entry stored as "GUIDE.md".
    if (it == cat.byPath.end() && path.starts_with("docs/")) it = cat.byPath.find(path.substr(5));
    if (it == cat.byPath.end()) {
      return Fail(text::GoErrorf("unknown documentation path %q; use operation=list for exact paths", path));
    }
    const Document& d = *it->second;
    std::string out = text::Sprintf("%s (%s, audience=%s)\npath: %s\nsource: %s\nbuild: %s\n", d.title, d.locale,
                                    d.audience, d.displayPath(), d.source, cat.identityLine());
    for (const Section* s : d.sections)
      out += text::Sprintf("\n- section_id=%s lines=%d-%d heading=%s", s->id, s->startLine, s->endLine, s->heading);
    return out + "\n\nUse operation=read with section_id to read one complete section.";
  }
  return Fail(Error::New("section_id or path is required for operation=read"));
}

// Here "auto" filters nothing, just like "all", as there is no query from which to guess a
// language. An empty selection still returns the heading and a note.
std::string list(const Catalog& cat, const std::string& language, const std::string& audience) {
  std::string out = text::Sprintf("Embedded Quillmot documentation catalog (%s):\n", cat.identityLine());
  bool any = false;
  for (const auto& d : cat.docs) {
    if (language != "auto" && language != "all" && language != d->locale) continue;
    if (audience != "all" && audience != d->audience) continue;
    any = true;
    out += text::Sprintf("\n- path=%s locale=%s audience=%s sections=%d title=%s", d->displayPath(), d->locale,
                         d->audience, d->sections.size(), d->title);
  }
  return out + (any ? "\n\nUse operation=read with an exact path to list its section ids, or operation=search to rank "
                      "relevant sections."
                    : "\n\nNo embedded documents matched the requested filters.");
}

// Adds context to a load failure while keeping the cause wrapped inside.
Result<std::shared_ptr<const Catalog>> sharedCatalog() {
  auto c = DefaultCatalog();
  if (!c) return Fail(text::GoErrorf("load embedded documentation: %w", c.error()));
  return *c;
}

class docsTool : public tool::Tool, public tool::SnipHinter {
 public:
  explicit docsTool(std::shared_ptr<const Catalog> c) : catalog_(std::move(c)) {}
  std::string Name() const override { return "docs"; }
  std::string Description() const override { return std::string(kDescription); }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kSchema); }
  tool::SnipHint SnipHint() const override { return {24, 6, 8000, 1500}; }

  Result<std::string> Execute(const Context& ctx, std::string_view raw) override {
    if (Error e = ctx.Err()) return Fail(e);
    // The local copy keeps the catalog alive for the whole call. When the default is used it is
    // not stored in the member, so a failed load fails this call and the next call asks again.
    std::shared_ptr<const Catalog> cat = catalog_;
    if (!cat) {
      QM_ASSIGN_OR_RETURN(cat, sharedCatalog());
    }
    std::string op, query, sectionID, path, language, audience;
    int64_t limit = 0;
    // The lambda gathers every decoding failure in one result, so all of them get the same
    // "invalid arguments" prefix. Empty input is read as "{}" and is then refused below for
    // lacking an operation.
    auto decoded = [&]() -> Result<> {
      QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(raw.empty() ? "{}" : raw));
      QM_ASSIGN_OR_RETURN(json::Record r, json::Record::Root(doc, "productdocs.docsArgs", "productdocs.docsArgs"));
      QM_TRY(r.String("operation", op));
      QM_TRY(r.String("query", query));
      QM_TRY(r.String("section_id", sectionID));
      QM_TRY(r.String("path", path));
      QM_TRY(r.String("language", language));
      QM_TRY(r.String("audience", audience));
      QM_TRY(r.Int("limit", limit));
      return {};
    }();
    if (!decoded) return Fail(text::GoErrorf("invalid arguments: %w", decoded.error()));
    // Both filters are checked before the operation is looked at, so a bad language fails a read
    // too, although read does not use it.
    QM_ASSIGN_OR_RETURN(std::string lang, normalizeLanguage(language));
    QM_ASSIGN_OR_RETURN(std::string aud, normalizeAudience(audience));
    const std::string operation = text::ToLower(text::TrimSpace(op));
    if (operation.empty()) return Fail(Error::New("operation is required"));
    if (operation == "search") return search(ctx, *cat, query, lang, aud, limit);
    if (operation == "read") return read(*cat, sectionID, path);
    if (operation == "list") return list(*cat, lang, aud);
    return Fail(text::GoErrorf("unknown operation %q", op));
  }

 private:
  // Null means the shared default catalog, looked up on each call.
  std::shared_ptr<const Catalog> catalog_;
};

}  // namespace

tool::ToolPtr NewTool(std::shared_ptr<const Catalog> catalog) { return std::make_shared<docsTool>(std::move(catalog)); }

// Takes the same path as a tool search with no filters and the default limit; the local pointer
// keeps the sections alive while the text is built.
Result<std::string> SearchEmbedded(const Context& ctx, std::string_view query) {
  QM_ASSIGN_OR_RETURN(std::shared_ptr<const Catalog> cat, sharedCatalog());
  return search(ctx, *cat, query, "auto", "all", 5);
}

// Builds the help text for the documentation command. The language does not go through
// normalizeLanguage: unknown values fall back to English instead of failing, and zh-TW has a text
// of its own.
Result<std::string> CommandOverviewFor(std::string_view language, std::string_view command) {
  QM_ASSIGN_OR_RETURN(std::shared_ptr<const Catalog> cat, sharedCatalog());
  std::string_view word = text::TrimSpace(command);
  // One leading slash is dropped and then put back, so "docs" and "/docs" both show as "/docs". An
  // empty command or a lone slash gives "/docs" as well.
  if (word.starts_with('/')) word.remove_prefix(1);
  const std::string cmd = word.empty() ? "/docs" : "/" + std::string(word);
  const std::string line1 = cat->identityLine();
  const std::string line2 =
      text::Sprintf("documents=%d sections=%d releases=%d", cat->docs.size(), cat->sections.size(), cat->releaseNotes);
  const std::string lang = text::ToLower(text::TrimSpace(language));
  if (lang == "zh" || lang == "zh-cn") {
    return text::Sprintf(
        "内置 Quillmot 文档\n%s\n%s\n\n用法：%s <问题>\n示例：%s 1.19.5 "
        "更新日志\n\n搜索在本地完成，命中的版本匹配资料会交给当前配置的 "
        "AI 组织答案。",
        line1, line2, cmd, cmd);
  }
  if (lang == "zh-tw") {
    return text::Sprintf(
        "內建 Quillmot 文件\n%s\n%s\n\n用法：%s <問題>\n範例：%s 1.19.5 "
        "更新日誌\n\n搜尋在本機完成，命中的版本匹配資料會交給目前設定的 "
        "AI 組織答案。",
        line1, line2, cmd, cmd);
  }
  return text::Sprintf(
      "Embedded Quillmot documentation\n%s\n%s\n\nUsage: %s <question>\nExample: %s 1.19.5 changelog\n\nSearch runs "
      "locally, then the version-matched evidence is passed to the configured AI to compose the answer.",
      line1, line2, cmd, cmd);
}

}  // namespace qm::productdocs
