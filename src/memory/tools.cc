#include "memory/tools.h"

#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/encode.h"
#include "json/record.h"
#include "memory/fact.h"
#include "memory/save.h"
#include "retrieval/retrieval.h"
#include "secrets/secrets.h"
#include "text/printf.h"
#include "text/quote.h"
#include "text/strings.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qm::memory {
namespace {

Result<json::Record> argsRecord(const nlohmann::json& doc, std::string_view type) {
  auto r = json::Record::Root(doc, std::string(type), "memory." + std::string(type));
  if (!r) return Fail(text::GoErrorf("invalid arguments: %w", r.error()));
  return r;
}

Result<nlohmann::json> decodeArgs(std::string_view args) {
  auto doc = json::Decode(text::TrimSpace(args).empty() ? "{}" : args);
  if (!doc) return Fail(text::GoErrorf("invalid arguments: %w", doc.error()));
  return doc;
}

Result<> invalid(Result<> r) {
  if (!r) return Fail(text::GoErrorf("invalid arguments: %w", r.error()));
  return {};
}

std::string jsonString(std::string_view s) {
  auto enc = json::Encode(nlohmann::json(std::string(s)));
  return enc ? *enc : text::Quote(s);
}

// ---- search ----

struct hit {
  const Memory* fact = nullptr;
  double score = 0;
  std::string snippet;
};

std::string searchText(const Memory& m) {
  return m.Name + "\n" + m.Title + "\n" + NormalizeType(m.Type) + "\n" + NormalizeFactScope(m.Scope) + "\n" +
         m.Description + "\n" + m.Keywords + "\n" + m.Body;
}

// BM25 over the facts' search texts; hits below 15 % of the best drop out.
// Tokens, terms and snippets are retrieval's, as automatic recall uses them, so
// what recall finds the tool finds too (CJK text by character pairs).
Result<std::vector<hit>> rank(const Context& ctx, const std::vector<Memory>& facts, std::string_view query,
                              const std::vector<std::string>& terms, size_t limit) {
  struct doc {
    const Memory* fact;
    std::string text;
    retrieval::TermCounts counts;
    int64_t length = 0;
  };
  std::vector<doc> docs;
  retrieval::TermCounts df;
  double total = 0;
  for (const Memory& m : facts) {
    if (Error e = ctx.Err()) return Fail(e);
    doc d{&m, searchText(m), {}, 0};
    for (std::string& t : retrieval::Tokens(d.text)) {
      ++d.counts[t];
      ++d.length;
    }
    if (d.length == 0) continue;
    for (const auto& [t, c] : d.counts) ++df[t];
    total += static_cast<double>(d.length);
    docs.push_back(std::move(d));
  }
  std::vector<hit> out;
  if (docs.empty()) return out;
  const int64_t n = static_cast<int64_t>(docs.size());
  const std::string trimmed = text::Trimmed(query);
  for (const doc& d : docs) {
    const double score = retrieval::BM25Score(d.counts, d.length, terms, df, n, total / static_cast<double>(n));
    if (score > 0) out.push_back({d.fact, score, retrieval::MakeSnippet(d.text, trimmed, terms, 260)});
  }
  std::stable_sort(out.begin(), out.end(), [](const hit& a, const hit& b) {
    return a.score != b.score ? a.score > b.score : a.fact->Name < b.fact->Name;
  });
  out = retrieval::KeepTopRelativeScore(
      std::move(out), [](const hit& h) { return h.score; }, 0.15);
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::string formatFact(const Memory& m) {
  std::string out = "Memory " + m.Name + "\nid: " + m.ID + "\nrevision: " + std::to_string(m.Revision) +
                    "\ntitle: " + DisplayTitle(m) + "\nscope: " + NormalizeFactScope(m.Scope) +
                    "\ntype: " + NormalizeType(m.Type) + "\n";
  if (std::string d = OneLine(m.Description); !d.empty()) out += "description: " + d + "\n";
  out += "reference: " + ProviderReference(m) + "\n\n" + text::Trimmed(m.Body);
  return text::Trimmed(out);
}

Result<std::string> filterArg(std::string_view raw, std::initializer_list<std::string_view> allowed,
                              std::string_view message) {
  if (text::TrimSpace(raw).empty()) return std::string();
  const std::string v = text::ToLower(text::Trimmed(raw));
  for (std::string_view a : allowed)
    if (v == a) return v;
  return Fail(Error::New(std::string(message)));
}

constexpr std::string_view kNoHits =
    ".\n\n0 results does not prove the fact was never recorded. Try:\n1. Retry with 1-3 distinctive terms (function "
    "name, task id, rare phrase) instead of a long generic sentence.\n2. For exact literals that punctuation splits "
    "(URLs, ports, file paths, command flags), search one distinctive token or inspect the memory directory "
    "directly.\n3. For verbatim original wording or exact command output, use the history tool; saved memories may "
    "paraphrase.";

}  // namespace

// ---- memory ----

std::string RecallTool::Description() const {
  return "Search, list, and read saved background memories for this project, including explicitly global facts. Use "
         "this before saving a new memory to avoid duplicates, and when a saved memory from the index looks relevant "
         "but needs its full body. This tool is read-only; use remember to save or update a memory, and forget to "
         "archive one.";
}

std::string RecallTool::Schema() const {
  return R"({"type":"object","properties":{"operation":{"type":"string","enum":["search","read","list"],"description":"search ranks saved memories; read returns one full memory by stable id or legacy name; list returns the saved-memory index."},"query":{"type":"string","description":"Search query for operation=search."},"name":{"type":"string","description":"Stable memory id, project/<name>.md or global/<name>.md reference, or legacy slug for operation=read."},"type":{"type":"string","enum":["user","feedback","project","reference"],"description":"Optional memory type filter for search or list."},"scope":{"type":"string","enum":["project","global"],"description":"Optional scope filter for search or list."},"limit":{"type":"integer","description":"Maximum search/list results to return, default 8, max 20."}},"required":["operation"]})";
}

Result<std::string> RecallTool::Execute(const Context& ctx, std::string_view args) {
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, decodeArgs(args));
  QM_ASSIGN_OR_RETURN(json::Record r, argsRecord(doc, "recallArgs"));
  std::string operation, query, name, type, scope;
  int64_t limit = 0;
  QM_TRY(invalid(r.String("operation", operation)));
  QM_TRY(invalid(r.String("query", query)));
  QM_TRY(invalid(r.String("name", name)));
  QM_TRY(invalid(r.String("type", type)));
  QM_TRY(invalid(r.String("scope", scope)));
  QM_TRY(invalid(r.Int("limit", limit)));
  if (store_.Dir.empty()) return std::string("Memory store is unavailable.");
  QM_ASSIGN_OR_RETURN(std::string typeFilter, filterArg(type, {"user", "feedback", "project", "reference"},
                                                        "type must be one of user, feedback, project, reference"));
  QM_ASSIGN_OR_RETURN(std::string scopeFilter,
                      filterArg(scope, {"project", "global"}, "scope must be one of project, global"));
  const size_t max = static_cast<size_t>(limit < 1 ? 8 : std::min<int64_t>(limit, 20));
  const std::string op = text::Trimmed(operation);
  if (op.empty()) return Fail(Error::New("operation is required"));
  auto filtered = [&] {
    std::vector<Memory> out;
    for (Memory& m : ListAll(store_)) {
      if (!typeFilter.empty() && NormalizeType(m.Type) != typeFilter) continue;
      if (!scopeFilter.empty() && NormalizeFactScope(m.Scope) != scopeFilter) continue;
      out.push_back(std::move(m));
    }
    return out;
  };
  if (op == "list") {
    const std::vector<Memory> facts = filtered();
    if (facts.empty()) return std::string("No saved memories found.");
    std::string out = "Saved memories:\n";
    for (size_t i = 0; i < facts.size() && i < max; ++i) {
      const Memory& m = facts[i];
      out += text::Sprintf("- [%s](%s.md) reference=%s id=%s revision=%d scope=%s type=%s - %s\n", DisplayTitle(m),
                           m.Name, ProviderReference(m), m.ID, m.Revision, NormalizeFactScope(m.Scope),
                           NormalizeType(m.Type), OneLine(m.Description));
    }
    return text::Trimmed(out);
  }
  if (op == "read") {
    if (auto f = FindActive(store_, name)) return formatFact(f->Fact);
    return Fail(Error::New(text::Sprintf("memory %q not found", Slug(name))));
  }
  if (op != "search") return Fail(Error::New(text::Sprintf("unknown operation %q", operation)));
  if (text::TrimSpace(query).empty()) return Fail(Error::New("query is required"));
  QM_ASSIGN_OR_RETURN(const std::vector<std::string> terms, retrieval::QueryTerms(query));
  const std::vector<Memory> facts = filtered();
  QM_ASSIGN_OR_RETURN(const std::vector<hit> hits, rank(ctx, facts, query, terms, max));
  if (hits.empty()) return "No saved memories matched " + jsonString(query) + std::string(kNoHits);
  std::string out = "Memory search results for " + jsonString(query) + ":\n";
  for (size_t i = 0; i < hits.size(); ++i) {
    const Memory& m = *hits[i].fact;
    out += text::Sprintf(
        "\n%d. score=%.3f id=%s revision=%d name=%s scope=%s type=%s title=%s\n   reference: %s\n   description: "
        "%s\n   snippet: %s\n",
        static_cast<int64_t>(i + 1), hits[i].score, m.ID, m.Revision, m.Name, NormalizeFactScope(m.Scope),
        NormalizeType(m.Type), DisplayTitle(m), ProviderReference(m), OneLine(m.Description), hits[i].snippet);
  }
  out += "\nUse operation=\"read\" with a stable memory id to inspect the full saved fact.";
  return text::Trimmed(out);
}

// ---- remember ----

Result<Expiry> ParseExpiry(std::string_view s_in) {
  Expiry out;
  const std::string s = text::Trimmed(s_in);
  if (s.empty()) return out;
  if (text::EqualFold(s, "never") || text::EqualFold(s, "none")) {
    out.Clear = true;
    return out;
  }
  if (auto t = text::ParseRFC3339(s)) {
    out.At = *t;
    return out;
  }
  int y = 0, m = 0, d = 0;
  char tail = 0;
  if (s.size() == 10 && s[4] == '-' && s[7] == '-' && std::sscanf(s.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) == 3 &&
      m >= 1 && m <= 12 && d >= 1 && d <= 31 &&
      std::all_of(s.begin(), s.end(), [](char c) { return c == '-' || (c >= '0' && c <= '9'); })) {
    out.At = Time(std::chrono::hours(24) * text::DaysFromCivil(y, m, d));
    return out;
  }
  return Fail(Error::New("expires_at must be RFC3339, YYYY-MM-DD, or \"never\""));
}

std::string RememberTool::Description() const {
  return "Save a durable background fact so it survives across sessions. Use for things worth remembering long-term: "
         "who the user is and their preferences (type \"user\"); guidance on how to work, including the why (type "
         "\"feedback\"); ongoing goals or constraints not derivable from the code (type \"project\"); or pointers to "
         "external resources (type \"reference\"). For feedback/project, structure the body with a \"**Why:**\" line "
         "and a \"**How to apply:**\" line so the fact is actionable later; link related memories inline with "
         "[[their-name]]. Do NOT save what the repo already records (code structure, git history) or facts that only "
         "matter to the current conversation; if asked to remember one of those, save instead the non-obvious point "
         "behind it. Choose scope \"project\" for the current workspace (the safe default) or \"global\" only when "
         "the fact should affect every project. Standing rules that must always be followed belong in project or "
         "global QUILLMOT.md/AGENTS.md instructions, not background memory. Before saving, check the loaded memory "
         "index for an entry that already covers this — reuse that name to update it rather than create a "
         "near-duplicate, and use `forget` to drop one that is now wrong. The saved index loads into context at the "
         "start of each session.";
}

std::string RememberTool::Schema() const {
  return R"({"type":"object","properties":{"id":{"type":"string","description":"Stable memory id for an update. Prefer this over name when supplied by memory search/read."},"expected_revision":{"type":"integer","minimum":1,"description":"Revision returned by memory search/read. When set with id, the update fails instead of overwriting a newer change."},"name":{"type":"string","description":"Stable project/<name>.md or global/<name>.md reference returned by memory search/read/list, or a short kebab-case slug for a new fact. Reusing a reference updates that exact memory. Omit to derive a new slug from the description."},"title":{"type":"string","description":"Short human-readable label shown in the memory index, e.g. \"Prefers tabs\". Omit to derive one from the name."},"description":{"type":"string","description":"One-line hook shown in the index — the phrase a future session reads to decide whether to open this memory. Make it specific."},"type":{"type":"string","enum":["user","feedback","project","reference"],"description":"Category of the fact."},"scope":{"type":"string","enum":["project","global"],"description":"Where the fact applies. For a new fact, omit for the safe default, project. When updating an existing name, omit to preserve its current scope. Use global only when it should affect every workspace."},"activation":{"type":"string","enum":["relevant","pinned"],"description":"How the fact reaches the model: relevant (the default) is retrieval-only; pinned loads the body into every session's stable prefix. Use pinned ONLY when the user explicitly asks for an always-available fact — pinned space is budget-limited, and rules that must always hold belong in QUILLMOT.md/AGENTS.md instructions instead. Omit on update to preserve the current choice."},"volatility":{"type":"string","enum":["evergreen","stable","volatile"],"description":"How fast the fact ages, independent of type: volatile for facts that die in days (a current release branch, this week's task), stable for slow-changing ones, evergreen for facts that never age (a README location, a fixed preference). Omit to use the type default, or on update to preserve the current choice."},"subject_key":{"type":"string","description":"Dotted key naming the question this fact answers, e.g. project.package_manager, project.release_branch, user.response_style. One active value per scope+subject: saving a new fact for a held subject is rejected with the holder's id — update that id so the change becomes a revision, not a contradiction. Search existing memories first and reuse their keys; omit for narrative facts that are not a single-valued answer."},"expires_at":{"type":"string","description":"Hard expiry as RFC3339 or YYYY-MM-DD. Past this moment the fact stops being auto-recalled entirely. Set it when the fact has a known end of life. Omit on update to preserve; \"never\" clears an existing expiry."},"verified":{"type":"boolean","description":"Set true only when you have JUST re-confirmed the fact still holds (checked the file, ran the command). Renews the freshness clock without changing the meaning of updated_at."},"keywords":{"type":"string","description":"Space-separated search aliases a future query might use where the body's own words would miss: synonyms, translations of key terms (recall matching is lexical, so give Chinese facts English aliases and vice versa), related command or tool names. Omit when the body already carries the likely query words. When updating, omit to preserve existing keywords."},"body":{"type":"string","description":"The fact itself (Markdown). For feedback/project, include a \"**Why:**\" line and a \"**How to apply:**\" line; link related memories with [[their-name]]."}},"required":["description","body"]})";
}

namespace {

struct rememberRequest {
  std::string ID, Name, Title, Description, Type, Scope, Activation, Volatility, SubjectKey, ExpiresAt, Keywords, Body;
  int64_t ExpectedRevision = 0;
  bool Verified = false;
};

Result<rememberRequest> parseRememberRequest(std::string_view args) {
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, decodeArgs(args));
  QM_ASSIGN_OR_RETURN(json::Record r, argsRecord(doc, "rememberRequest"));
  rememberRequest q;
  for (auto [key, out] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"id", &q.ID},
           {"name", &q.Name},
           {"title", &q.Title},
           {"description", &q.Description},
           {"type", &q.Type},
           {"scope", &q.Scope},
           {"activation", &q.Activation},
           {"volatility", &q.Volatility},
           {"subject_key", &q.SubjectKey},
           {"expires_at", &q.ExpiresAt},
           {"keywords", &q.Keywords},
           {"body", &q.Body}}) {
    QM_TRY(invalid(r.String(key, *out)));
  }
  QM_TRY(invalid(r.Int("expected_revision", q.ExpectedRevision)));
  QM_TRY(invalid(r.Bool("verified", q.Verified)));
  return q;
}

std::string rememberRequestName(const rememberRequest& q) {
  if (std::string n = text::Trimmed(q.Name); !n.empty()) return n;
  if (!text::TrimSpace(q.ID).empty()) return "";
  return Slug(q.Title.empty() ? q.Description : q.Title);
}

// The letters and digits of a text, lower-cased: titles differing only in
// case and punctuation meet.
std::string phraseKey(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    auto [r, n] = text::DecodeRune(s);
    s.remove_prefix(n);
    if (WordRune(r)) text::AppendRune(out, text::ToLowerRune(r));
  }
  return out;
}

const RE2& emailPattern() {
  static const RE2 re(
      R"((?i)\b[a-z0-9.!#$%&'*+/=?^_{|}~`-]+@[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+\b)");
  return re;
}

bool rememberRequestSensitive(const rememberRequest& q) {
  const std::string joined = q.Name + "\n" + q.Title + "\n" + q.Description + "\n" + q.Body;
  if (secrets::Redact(joined) != joined) return true;
  if (RE2::PartialMatch(joined, emailPattern())) return true;
  const std::string upper = text::ToUpper(joined);
  for (std::string_view marker :
       {"-----BEGIN PRIVATE KEY-----", "-----BEGIN ENCRYPTED PRIVATE KEY-----", "-----BEGIN OPENSSH PRIVATE KEY-----"}) {
    if (upper.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool rememberRequestOverlaps(const Store& store, const rememberRequest& q, const std::string& slug) {
  const std::string title = phraseKey(q.Title), description = phraseKey(q.Description);
  for (const Memory& m : ListAll(store)) {
    if (Slug(m.Name) == slug) return true;
    if (!title.empty() && title == phraseKey(m.Title)) return true;
    if (!description.empty() && description == phraseKey(m.Description)) return true;
  }
  return false;
}

}  // namespace

RememberWriteAssessment AssessRememberWrite(const Store& store, std::string_view raw_arguments) {
  RememberWriteAssessment a;
  auto refuse = [&](std::string_view reason) {
    a.Reason = std::string(reason);
    return a;
  };
  auto parsed = parseRememberRequest(raw_arguments);
  if (!parsed) return refuse("invalid remember request");
  const rememberRequest& q = *parsed;
  const Reference ref = ParseReference(rememberRequestName(q));
  a.Name = ref.Name;
  a.Type = NormalizeType(q.Type);
  const std::string scope = text::Trimmed(q.Scope);
  a.Scope = ref.Scoped ? ref.Scope : NormalizeFactScope(scope);
  if (ref.Scoped && !scope.empty() && NormalizeFactScope(scope) != ref.Scope)
    return refuse("memory reference scope conflicts with explicit scope");
  if (text::TrimSpace(q.Description).empty() || text::TrimSpace(q.Body).empty())
    return refuse("description and body are required");
  if (store.Dir.empty()) return refuse("project memory store is unavailable");
  if (const std::string t = text::ToLower(text::Trimmed(q.Type)); t != "project" && t != "reference")
    return refuse("only explicitly classified project/reference facts are low-risk");
  if (a.Scope == "global") return refuse("global memory requires confirmation");
  if (!text::TrimSpace(q.ID).empty() || q.ExpectedRevision > 0) return refuse("memory updates require confirmation");
  if (a.Name.empty()) return refuse("memory name cannot be derived");
  if (text::RuneCount(q.Body) > 6000) return refuse("memory body exceeds the automatic-write budget");
  if (rememberRequestSensitive(q)) return refuse("memory may contain sensitive information");
  if (rememberRequestOverlaps(store, q, a.Name)) return refuse("an existing memory may already cover this fact");
  a.Allowed = true;
  a.Reason = "new low-risk project fact";
  return a;
}

Result<std::string> RememberTool::Execute(const Context& ctx, std::string_view args) {
  QM_ASSIGN_OR_RETURN(rememberRequest q, parseRememberRequest(args));
  if (q.Description.empty() || q.Body.empty()) return Fail(Error::New("description and body are required"));
  const std::string sc = text::ToLower(text::Trimmed(q.Scope));
  if (!sc.empty() && sc != "project" && sc != "global") return Fail(Error::New("scope must be one of project, global"));
  const std::string saveName = rememberRequestName(q);
  // A pre-approved call uses its grant up whatever follows, and may only create.
  const bool automatic = ClaimAutoMemoryWriteFromContext(ctx, args);
  if (!text::TrimSpace(q.Activation).empty() && NormalizeActivation(q.Activation).empty())
    return Fail(Error::New("activation must be one of relevant, pinned"));
  if (!text::TrimSpace(q.Volatility).empty() && NormalizeVolatility(q.Volatility).empty())
    return Fail(Error::New("volatility must be one of evergreen, stable, volatile"));
  QM_ASSIGN_OR_RETURN(Expiry expiry, ParseExpiry(q.ExpiresAt));
  Memory m;
  m.ID = q.ID;
  m.Name = saveName;
  m.Title = q.Title;
  m.Description = q.Description;
  m.Keywords = q.Keywords;
  m.Body = q.Body;
  m.Type = NormalizeType(q.Type);
  m.Scope = sc;
  m.Activation = NormalizeActivation(q.Activation);
  m.Volatility = NormalizeVolatility(q.Volatility);
  m.SubjectKey = NormalizeSubjectKey(q.SubjectKey);
  m.ExpiresAt = expiry.At;
  if (q.Verified) m.LastVerifiedAt = std::chrono::time_point_cast<Duration>(DefaultClock().Now());
  SaveOptions so;
  so.ExpectedRevision = q.ExpectedRevision;
  so.RequireExpectedRevision = q.ExpectedRevision > 0;
  so.RequireCreate = automatic;
  so.ClearExpiry = expiry.Clear;
  QM_ASSIGN_OR_RETURN(SaveResult saved, SaveWithOptions(store_, std::move(m), so));
  std::string label = ScopeForPath(store_, saved.Path);
  if (auto reread = LoadFact(saved.Path); reread && !reread->Scope.empty()) label = NormalizeFactScope(reread->Scope);
  if (QueuePtr queue = QueueFromContext(ctx)) {
    queue->QueueMemory("Saved memory \"" + saved.Fact.Name + "\" (" + label + "): " + OneLine(saved.Fact.Description) +
                       "\n" + text::Trimmed(saved.Fact.Body));
  }
  return text::Sprintf(
      "Saved memory id=%s revision=%d (%s background) as %s (it applies now and its derived index loads "
      "automatically in future sessions).",
      saved.Fact.ID, saved.Fact.Revision, label, ProviderReference(saved.Fact));
}

// ---- forget ----

std::string ForgetTool::Description() const {
  return "Delete a saved memory by name when it is wrong, stale, or superseded, so it stops loading into future "
         "sessions. Use the stable project/<name>.md or global/<name>.md reference returned by memory "
         "search/read/list. Prefer updating a memory with `remember` (reuse its name) over forget-then-recreate; "
         "reach for forget only when the fact should no longer exist at all.";
}

std::string ForgetTool::Schema() const {
  return R"({"type":"object","properties":{"name":{"type":"string","description":"Stable memory id, project/<name>.md or global/<name>.md reference, or legacy slug of the memory to archive."}},"required":["name"]})";
}

Result<std::string> ForgetTool::Execute(const Context& ctx, std::string_view args) {
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, decodeArgs(args));
  QM_ASSIGN_OR_RETURN(json::Record r, argsRecord(doc, "forgetArgs"));
  std::string name;
  QM_TRY(invalid(r.String("name", name)));
  if (name.empty()) return Fail(Error::New("name is required"));
  const std::optional<Found> found = FindActive(store_, name);
  QM_ASSIGN_OR_RETURN(std::string archived, Archive(store_, name));
  // Nothing moved: the fact (if any) would go on loading, so saying it was forgotten would be false.
  if (archived.empty()) return Fail(Error::New(text::Sprintf("memory %q not found", name)));
  if (QueuePtr queue = QueueFromContext(ctx)) {
    std::string shown = found ? found->Fact.Name : Slug(name);
    if (!found) {
      std::string_view n = text::TrimSpace(name);
      if (n.ends_with(".md")) n.remove_suffix(3);
      shown = Slug(n);
    }
    queue->QueueMemory("Forgot memory \"" + shown +
                       "\" — disregard its loaded guidance and background-index entry for the rest of this session.");
  }
  if (!found)
    return text::Sprintf("Forgot memory %q (it no longer applies and will not load in future sessions; archived).",
                         name);
  return text::Sprintf(
      "Forgot memory %q (it no longer applies and will not load in future sessions; archived from %s).", name,
      ProviderReference(found->Fact));
}

}  // namespace qm::memory
