/*
 * Asks a small model for fitting capabilities when lexical routing produced nothing stronger than
 * a suggestion. RouteSemantic drives the steps: it normalises the text, builds a pool of eligible
 * entries, looks in the cache, and on a miss sends the prompt through callModel, which also parses
 * the answer and reports usage. The IDs from either path are merged into a copy of the decision as
 * suggestions. The cache is the one piece of state that changes between calls, and its mutex is
 * held only inside the cache methods, not during the model call.
 */
#include "capability/semantic.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/record.h"
#include "provider/message.h"
#include "provider/send.h"
#include "text/printf.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::capability {
namespace {

// The range starts at CJK Extension A and ends after the basic ideographs, so kana and Hangul
// alone do not count.
bool hasCJK(std::string_view s) {
  while (!s.empty()) {
    const text::DecodedRune r = text::DecodeRune(s);
    if (r.rune >= 0x3400 && r.rune <= 0x9FFF) return true;
    // Stepping at least one byte keeps the loop from spinning should a decode report size 0.
    s.remove_prefix(r.size == 0 ? 1 : r.size);
  }
  return false;
}

// Normalised like the request, so the substring search ignores case; an entry with no name,
// description or triggers yields an empty string.
std::string searchText(const Entry& e) {
  std::string s = e.Name + " " + e.Description + " " + text::Join(e.Triggers, " ");
  return normalize(s);
}

// Stale and merely configured entries stay eligible; plain tools are left out by kind.
bool poolEligible(const Entry& e, std::string_view req) {
  if (e.Status == kStatusDisabled || e.Status == kStatusFailed) return false;
  if (e.Kind != kKindSkill && e.Kind != kKindMCPTool && e.Kind != kKindMCPServer) return false;
  if (e.AutoUse == "off") return false;
  return !triggerMatch(e.NegativeTriggers, req);
}

}  // namespace

SemanticRouter::SemanticRouter(SemanticRouterOptions o) : o_(std::move(o)) {}

// Keeps the first 12 entries in catalog order that share a word with the request; there is no
// ranking, so later entries are not looked at once the pool is full.
std::vector<Entry> SemanticRouter::semanticPool(std::string_view req, const std::vector<Entry>& entries) {
  std::vector<Entry> out;
  const bool cjk = hasCJK(req);
  std::vector<std::string_view> words;
  // The length is in bytes: "go" is dropped, while a single Chinese character, three bytes in
  // UTF-8, is kept.
  for (std::string_view w : text::Fields(req))
    if (w.size() >= 3) words.push_back(w);
  for (const Entry& e : entries) {
    if (out.size() >= kSemanticPoolLimit) break;
    if (!poolEligible(e, req)) continue;
    const std::string hay = searchText(e);
    if (hay.empty()) continue;
    bool joins = std::any_of(words.begin(), words.end(), [&](std::string_view w) { return hay.find(w) != hay.npos; });
    // Chinese text usually has no spaces, so a whole sentence becomes one word that seldom occurs
    // in a description. Built-in skills and those marked prefer or require then join without a
    // match.
    if (!joins && cjk && e.Kind == kKindSkill)
      joins = e.Source == "builtin" || e.AutoUse == "prefer" || e.AutoUse == "require";
    if (joins) out.push_back(e);
  }
  return out;
}

std::string SemanticRouter::semanticPrompt(std::string_view req, const std::vector<Entry>& pool) {
  std::string p =
      "Select up to 3 capability IDs relevant to the user task. Reply with ONLY a JSON array of strings, e.g. "
      "[\"skill:review\"]. If none fit, reply [].\n\nTask:\n";
  p += req;
  p += "\n\nCandidates:\n";
  for (const Entry& e : pool) {
    // Cut at a character boundary: half a character would make the request invalid UTF-8.
    const std::string desc = text::ClipBytes(text::TrimSpace(e.Description), kSemanticDescriptionBytes);
    p += text::Sprintf("- %s (%s): %s\n", e.ID, e.Kind, desc);
  }
  return p;
}

Result<std::vector<std::string>> SemanticRouter::callModel(const Context& parent, std::string_view req,
                                                           const std::vector<Entry>& pool) {
  // A zero or negative Timeout means the default. The same context goes to Stream and Receive, so
  // one deadline covers opening and reading the answer.
  auto [timed, cancel] = WithTimeout(parent, o_.Timeout > Duration(0) ? o_.Timeout : kSemanticTimeout, o_.Clock);
  const Context call = provider::WithRequestAttemptCounter(timed);
  provider::Request r;
  provider::Message m;
  m.Role = std::string(provider::kRoleUser);
  m.Content = semanticPrompt(req, pool);
  r.Messages.push_back(std::move(m));
  r.Temperature = 0.0;
  r.MaxTokens = kSemanticMaxTokens;
  const Time started = clock().Now();

  // Lives outside the lambda so that tokens already reported are still accounted for when the
  // answer turns out to be unusable.
  std::optional<provider::Usage> kept;
  // Failures return from the lambda, not from callModel, so the usage report and cancel below run
  // for them too.
  auto run = [&]() -> Result<std::vector<std::string>> {
    auto stream = o_.Provider->Stream(call, r);
    if (!stream) return Fail(stream.error());
    std::string answer;
    for (;;) {
      auto got = (*stream)->Receive(call);
      if (!got) break;
      provider::Chunk& c = *got.value;
      if (c.Type == provider::ChunkText) {
        answer += c.Text;
        if (answer.size() > kSemanticAnswerBytes)
          return Fail(text::GoErrorf("semantic response exceeds %d bytes", static_cast<int64_t>(kSemanticAnswerBytes)));
      } else if (c.Type == provider::ChunkUsage && c.Usage) {
        // A later usage chunk replaces the earlier one; the counts are not added up.
        kept = *c.Usage;
      } else if (c.Type == provider::ChunkError && c.Err) {
        return Fail(c.Err);
      }
    }
    // A stream can also end because the deadline passed or the caller cancelled; a partial answer
    // must not be parsed as if it were whole.
    if (call.Done()) return Fail(call.Err());
    return parseSemanticIDs(answer);
  };
  auto out = run();

  if (auto usage = provider::UsageWithRequestAttemptCount(call, kept ? &*kept : nullptr)) {
    // A usage without tokens is kept out of the audit but still goes to the sink.
    if ((usage->PromptTokens > 0 || usage->CompletionTokens > 0) && o_.Audit) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock().Now() - started).count();
      o_.Audit->RecordRouterUsage(usage->PromptTokens, usage->CompletionTokens,
                                  provider::Cost(o_.Pricing.get(), &*usage), ms);
    }
    if (o_.Sink) {
      event::Event e;
      e.Kind = event::Kind::kUsage;
      e.ModelRef = text::Trimmed(o_.Model);
      e.Usage = std::make_shared<const provider::Usage>(*usage);
      e.Pricing = o_.Pricing;
      e.UsageSource = "capability-router";
      o_.Sink->Emit(std::move(e));
    }
  }
  cancel();
  return out;
}

Result<std::vector<std::string>> SemanticRouter::parseSemanticIDs(std::string_view answer) {
  std::string_view s = text::TrimSpace(answer);
  if (s.empty()) return Fail(Error::New("empty semantic response"));
  // Takes everything from the first [ to the last ], so prose around the array is ignored. Text
  // without brackets goes to the decoder as it is and fails there.
  if (const size_t open = s.find('['); open != s.npos) {
    const size_t close = s.rfind(']');
    if (close != s.npos && close > open) s = s.substr(open, close - open + 1);
  }
  auto decoded = json::Decode(s);
  if (!decoded) return Fail(text::GoErrorf("invalid semantic JSON: %w", decoded.error()));
  std::vector<std::string> items;
  if (!decoded->is_null()) {
    if (!decoded->is_array())
      return Fail(text::GoErrorf("invalid semantic JSON: %w", json::ValueTypeError(json::KindName(*decoded), "[]string")));
    // The types are checked before the limit applies, so a number in fourth place still rejects
    // the whole answer. A null element becomes an empty string and is skipped below.
    for (const auto& v : *decoded) {
      if (!v.is_string() && !v.is_null())
        return Fail(text::GoErrorf("invalid semantic JSON: %w", json::ValueTypeError(json::KindName(v), "string")));
      items.push_back(v.is_string() ? v.get<std::string>() : "");
    }
  }
  std::vector<std::string> out;
  for (const std::string& raw : items) {
    std::string id = text::Trimmed(raw);
    // Repeats do not use up the limit, but unknown IDs do, since the catalog is consulted only in
    // the merge: a, b, a, x, y gives a, b, x.
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(std::move(id));
    if (out.size() == kSemanticIDLimit) break;
  }
  return out;
}

RouteDecision SemanticRouter::mergeSemanticIDs(const RouteDecision& d, const std::vector<std::string>& ids,
                                               const Catalog& catalog, std::string_view reason) {
  RouteDecision out = d;
  std::set<std::string> seen;
  for (const RouteCandidate& c : out.Candidates) seen.insert(c.Entry.ID);
  for (const std::string& id : ids) {
    if (seen.contains(id)) continue;
    // Drops IDs the model made up, and entries that have failed or been disabled.
    auto e = catalog.Lookup(id);
    if (!e || e->Status == kStatusFailed || e->Status == kStatusDisabled) continue;
    out.Candidates.push_back({*e, std::string(kPolicySuggest), std::string(reason)});
    seen.insert(id);
  }
  // Existing candidates come first, so the added ones are cut first: 4 present and 3 new leave
  // room for one.
  if (out.Candidates.size() > kSemanticDecisionLimit) out.Candidates.resize(kSemanticDecisionLimit);
  return out;
}

std::optional<std::vector<std::string>> SemanticRouter::cacheGet(const std::string& key) {
  const Time now = clock().Now();
  std::lock_guard lock(mu_);
  auto it = cache_.find(key);
  // An answer still counts at the exact moment of expiry. An expired one is only passed over here;
  // the next store removes it.
  if (it == cache_.end() || now > it->second.expiresAt) return std::nullopt;
  return it->second.ids;
}

void SemanticRouter::cachePut(const std::string& key, const std::vector<std::string>& ids) {
  const Time now = clock().Now();
  std::lock_guard lock(mu_);
  // Bounded: expired answers go at every store, and the soonest to expire
  // makes room when the cache is full.
  std::erase_if(cache_, [&](const auto& kv) { return now > kv.second.expiresAt; });
  // Overwriting a known key does not grow the map, so nothing is evicted for it.
  if (!cache_.contains(key) && cache_.size() >= kSemanticCacheLimit) {
    auto oldest = std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
      return a.second.expiresAt < b.second.expiresAt;
    });
    cache_.erase(oldest);
  }
  cache_[key] = semanticCacheEntry{ids, now + kSemanticCacheTTL};
}

size_t SemanticRouter::cacheSize() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

RouteDecision SemanticRouter::RouteSemantic(const Context& ctx, std::string_view request, const Catalog& catalog,
                                            const RouteDecision& d) {
  if (!o_.Provider) return d;
  // A require or prefer candidate already settles the turn, so no model call is spent on it.
  for (const RouteCandidate& c : d.Candidates)
    if (c.Policy == kPolicyRequire || c.Policy == kPolicyPrefer) return d;
  const std::string req = normalize(request);
  if (req.empty()) return d;
  const std::vector<Entry> pool = semanticPool(req, catalog.Entries);
  if (pool.empty()) return d;
  // With the fingerprint in the key, a changed catalog misses the cache instead of getting answers
  // chosen from the old one.
  const std::string key = req + "|" + catalog.Fingerprint;
  if (auto hit = cacheGet(key)) return mergeSemanticIDs(d, *hit, catalog, "semantic cache hit");
  auto ids = callModel(ctx, req, pool);
  // Failures and empty answers are not cached, so the same text asks the model again next time.
  if (!ids || ids->empty()) return d;
  cachePut(key, *ids);
  return mergeSemanticIDs(d, *ids, catalog, "lightweight semantic match");
}

}  // namespace qm::capability
