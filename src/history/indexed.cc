// The searcher behind the runtime's history tool: candidates come from the
// shared catalog, and each becomes a hit only when its transcript on disk
// still holds what was indexed; a transcript that changed is queued again.
#include <algorithm>
#include <map>
#include <set>

#include "history/history.h"
#include "history/manager.h"
#include "history/searcher_internal.h"
#include "path/path.h"
#include "platform/host.h"
#include "retrieval/retrieval.h"
#include "store/display_index.h"
#include "store/meta.h"
#include "text/strings.h"

namespace qm::history {

int64_t indexedCandidateLimit(int64_t limit) { return std::min<int64_t>(limit * 4, 200); }

// The transcript's messages as far as its candidates need them: the span
// read by the byte ranges of the display index when that index vouches for
// the saved content, else the whole transcript. Messages before the span are
// left empty, so indexes keep their meaning.
Result<std::vector<provider::Message>> candidateMessages(const std::string& path, const std::string& digest,
                                                         std::pair<int64_t, int64_t> span) {
  if (!digest.empty() && span.first >= 0) {
    store::DisplayRange r = store::LoadSessionDisplayMessageRange(path, span.first, span.second);
    if (!r.err && r.index && r.index->ContentDigest == digest &&
        static_cast<int64_t>(r.messages.size()) == span.second - span.first) {
      std::vector<provider::Message> out(static_cast<size_t>(span.first));
      for (auto& m : r.messages) out.push_back(std::move(m));
      return out;
    }
    // Beyond the saved messages: the candidate is out of date, which the
    // whole transcript shows as well.
  }
  return loadMessages(path);
}

// The text of the candidate's part in the transcript, or nothing when the
// transcript no longer has such a part.
std::optional<std::string> candidateText(const std::vector<provider::Message>& msgs,
                                         const historycatalog::Candidate& c) {
  if (c.MessageIndex < 0 || c.MessageIndex >= static_cast<int64_t>(msgs.size())) return std::nullopt;
  const provider::Message& m = msgs[static_cast<size_t>(c.MessageIndex)];
  if (c.Kind == kUserText) {
    if (m.Role != "user") return std::nullopt;
    return stripComposePrefixes(m.Content);
  }
  if (c.Kind == kAssistantText) {
    if (m.Role != "assistant") return std::nullopt;
    return m.Content;
  }
  if (c.Kind == kToolInput) {
    if (c.PartIndex < 0 || c.PartIndex >= static_cast<int64_t>(m.ToolCalls.size())) return std::nullopt;
    const provider::ToolCall& call = m.ToolCalls[static_cast<size_t>(c.PartIndex)];
    return text::Trimmed(call.Name + " " + call.Arguments);
  }
  if (c.Kind == kToolError || c.Kind == kToolOutput) {
    if (m.Role != "tool") return std::nullopt;
    return text::Trimmed(m.Name + " " + m.Content);
  }
  return std::nullopt;
}

IndexedSearcher::IndexedSearcher(std::string_view sessionDir, std::string_view globalSessionDir,
                                 std::string_view archiveDir)
    : legacy_(sessionDir, globalSessionDir, archiveDir) {
  const path::PathStyle style = platform::HostPathStyle();
  const std::string session(sessionDir), global(globalSessionDir), archive(archiveDir);
  if (!text::TrimSpace(session).empty()) {
    roots_.push_back({session, "project", "project", session, false, false});
    roots_.push_back({subagentsDir(session), "project", "project", session, false, false});
  }
  if (!text::TrimSpace(global).empty() &&
      (text::TrimSpace(session).empty() || path::Clean(global, style) != path::Clean(session, style))) {
    roots_.push_back({global, "global", "global", "", false, false});
    roots_.push_back({subagentsDir(global), "global", "global", "", false, false});
  }
  if (!text::TrimSpace(archive).empty()) roots_.push_back({archive, "archive", "global", "", false, true});
  sharedCatalogManager().registerRoots(roots_);
}

std::vector<std::string> IndexedSearcher::rootsFor(std::string_view scope) const {
  std::vector<std::string> out;
  for (const historycatalog::Root& r : roots_) {
    if (scope == "global" || r.Scope == "project") out.push_back(r.Path);
  }
  return out;
}

Result<std::vector<Hit>> IndexedSearcher::Search(const Context& ctx, const SearchRequest& req) const {
  const std::string query = text::Trimmed(req.Query);
  if (query.empty()) return Fail(Error::New("query is required"));
  QM_ASSIGN_OR_RETURN(std::vector<std::string> terms, retrieval::QueryTerms(query));
  QM_ASSIGN_OR_RETURN(std::string scope, normalizeScope(req.Scope));
  const int64_t limit = clampInt(req.Limit, 8, 20);
  QM_ASSIGN_OR_RETURN(std::set<std::string> kinds, normalizeKinds(req.Kinds));
  historycatalog::CatalogPtr cat = sharedCatalogManager().get();
  if (!cat) return std::vector<Hit>{};

  historycatalog::SearchQuery q;
  q.Query = query;
  q.Kinds.assign(kinds.begin(), kinds.end());  // a set: already in byte order
  q.ToolName = text::Trimmed(req.ToolName);
  q.Limit = indexedCandidateLimit(limit);
  q.Roots = rootsFor(scope);
  QM_ASSIGN_OR_RETURN(historycatalog::SearchResult found, cat->Search(ctx, q));

  // The span of messages each transcript's candidates point at.
  std::map<std::string, std::pair<int64_t, int64_t>> spans;
  for (const historycatalog::Candidate& c : found.Candidates) {
    auto [it, fresh] = spans.try_emplace(c.SessionPath, c.MessageIndex, c.MessageIndex + 1);
    if (!fresh) {
      it->second.first = std::min(it->second.first, c.MessageIndex);
      it->second.second = std::max(it->second.second, c.MessageIndex + 1);
    }
  }
  std::set<std::string> stale;
  std::map<std::string, std::vector<provider::Message>> loaded;
  std::vector<Hit> hits;
  for (const historycatalog::Candidate& c : found.Candidates) {
    if (stale.contains(c.SessionPath)) continue;
    auto it = loaded.find(c.SessionPath);
    if (it == loaded.end()) {
      auto id = store::SessionContentIdentity(c.SessionPath);
      if (!id || (id->second && id->first.DigestHex != c.ContentDigest)) {
        stale.insert(c.SessionPath);
        (void)cat->EnqueueExisting(Background(), c.SessionPath);
        continue;
      }
      auto msgs = candidateMessages(c.SessionPath, id->second ? id->first.DigestHex : "", spans[c.SessionPath]);
      if (!msgs) {
        stale.insert(c.SessionPath);
        continue;
      }
      it = loaded.emplace(c.SessionPath, std::move(*msgs)).first;
    }
    std::optional<std::string> text = candidateText(it->second, c);
    if (!text) {
      (void)cat->EnqueueExisting(Background(), c.SessionPath);
      continue;
    }
    hits.push_back({c.Score, c.SessionPath, sessionID(c.SessionPath), c.Source, c.MessageIndex, c.Role, c.Kind,
                    c.ToolName, retrieval::MakeSnippet(*text, query, terms, kSnippetChars)});
  }
  hits = retrieval::KeepTopRelativeScore(
      std::move(hits), [](const Hit& h) { return h.Score; }, kRelativeCut);
  if (static_cast<int64_t>(hits.size()) > limit) hits.resize(static_cast<size_t>(limit));
  return hits;
}

Result<std::vector<MessageContext>> IndexedSearcher::Around(const Context& ctx, const AroundRequest& req) const {
  return legacy_.Around(ctx, req);
}

historycatalog::Status IndexedSearcher::IndexStatus() const {
  indexedCatalogManager& m = sharedCatalogManager();
  if (historycatalog::CatalogPtr cat = m.get()) return cat->Status();
  // A failed open is no index at all, not one still building.
  if (!m.opening()) return historycatalog::AbsentStatus();
  historycatalog::Status s;
  s.State = "opening";
  s.Pending = 1;
  return s;
}

}  // namespace qm::history
