#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "fileutil/encoding/encoding.h"
#include "history/history.h"
#include "history/searcher_internal.h"
#include "historycatalog/catalog_internal.h"
#include "platform/host.h"
#include "json/decode.h"
#include "json/writer.h"
#include "retrieval/retrieval.h"
#include "store/cleanup.h"
#include "store/load.h"
#include "store/paths.h"
#include "store/session.h"
#include "text/printf.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "turntext/transient_blocks.h"

namespace qm::history {

namespace fs = std::filesystem;

int64_t clampInt(int64_t v, int64_t def, int64_t max) {
  if (v < 1) return def;
  return v > max ? max : v;
}

Result<std::string> normalizeScope(std::string_view scope) {
  const std::string s = text::Trimmed(scope);
  if (s.empty()) return std::string("project");
  if (s == "project" || s == "global") return s;
  return Fail(text::GoErrorf("scope must be %q or %q", "project", "global"));
}

Result<std::set<std::string>> normalizeKinds(const std::vector<std::string>& kinds) {
  if (kinds.empty()) {
    return std::set<std::string>{std::string(kUserText), std::string(kAssistantText), std::string(kToolInput),
                                 std::string(kToolError)};
  }
  std::set<std::string> out;
  for (const std::string& k : kinds) {
    if (k != kUserText && k != kAssistantText && k != kToolInput && k != kToolError && k != kToolOutput) {
      return Fail(text::GoErrorf("unknown kind %q", k));
    }
    out.insert(k);
  }
  return out;
}

std::string subagentsDir(std::string_view dir) {
  return text::TrimSpace(dir).empty() ? "" : (fs::path(std::string(dir)) / "subagents").string();
}

std::string sessionID(std::string_view path) {
  std::string base = fs::path(std::string(path)).filename().string();
  if (size_t dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
  return base;
}

std::string stripComposePrefixes(std::string_view content) {
  std::string s = text::Trimmed(turntext::DropLeadingTransientBlocks(content));
  if (s.starts_with("[Plan mode")) {
    if (size_t close = s.find(']'); close != std::string::npos) return text::Trimmed(s.substr(close + 1));
  }
  return s;
}

Result<std::vector<provider::Message>> loadMessages(std::string_view path) {
  QM_ASSIGN_OR_RETURN(store::SessionPtr s, store::LoadSession(path));
  return s->Snapshot();
}

namespace {

struct sourceFile {
  std::string path;
  std::string source;
  int64_t mod = 0;
};

struct document {
  const sourceFile* source = nullptr;
  int64_t messageIndex = 0;
  std::string role, kind, toolName, text;
  retrieval::TermCounts counts;
  int64_t length = 0;
};

std::string truncateChars(std::string_view s, size_t max) {
  const std::string t = text::Trimmed(s);
  if (text::RuneCount(t) <= max) return t;
  std::string out;
  std::string_view rest = t;
  for (size_t i = 0; i < max && !rest.empty(); ++i) {
    const text::DecodedRune d = text::DecodeRune(rest);
    out.append(rest.substr(0, d.size));
    rest.remove_prefix(d.size);
  }
  return out + "...";
}

bool isToolError(std::string_view content) { return historycatalog::isToolErrorContent(content); }

// The parent named in a sub-agent transcript's metadata, or "".
std::string subagentParent(std::string_view path) {
  const std::string base = fs::path(std::string(path)).filename().string();
  if (!base.ends_with(".jsonl") || base.size() == 6) return "";
  const fs::path meta = fs::path(std::string(path)).parent_path() / (base.substr(0, base.size() - 6) + ".meta.json");
  auto raw = fileutil::encoding::ReadFileUTF8(meta);
  if (!raw) return "";
  auto doc = json::Decode(*raw);
  if (!doc || !doc->is_object()) return "";
  auto p = doc->find("parentSession");
  return p != doc->end() && p->is_string() ? text::Trimmed(p->get<std::string>()) : "";
}

bool visibleSubagentSession(std::string_view sessionDir, std::string_view path) {
  if (!store::IsVisibleSession(path)) return false;
  const std::string parent = subagentParent(path);
  if (parent.empty()) return true;
  return !store::IsCleanupPending((fs::path(std::string(sessionDir)) / (parent + ".jsonl")).string());
}

template <class Filter>
void listJSONL(std::string_view dir, std::string_view label, Filter filter, std::vector<sourceFile>& out,
               std::set<std::string>& taken) {
  if (text::TrimSpace(dir).empty()) return;
  std::error_code ec;
  fs::directory_iterator it(std::string(dir), ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code e2;
    if (entry.is_directory(e2) || e2) continue;
    const std::string name = entry.path().filename().string();
    if (!store::IsSessionTranscriptName(name)) continue;
    const std::string path = entry.path().string();
    if (!filter(path)) continue;
    std::error_code e3;
    const std::string abs = fs::absolute(path, e3).string();
    if (!taken.insert(e3 ? path : abs).second) continue;
    Time mod = store::SessionContentModTime(path);
    if (mod == Time{}) {
      std::error_code e4;
      const auto ft = fs::last_write_time(path, e4);
      if (!e4) mod = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(ft));
    }
    out.push_back({path, std::string(label), mod.time_since_epoch().count()});
  }
}

void appendDoc(std::vector<document>& docs, document d) {
  d.text = text::Trimmed(d.text);
  if (d.text.empty()) return;
  const std::vector<std::string> tokens = retrieval::Tokens(d.text);
  if (tokens.empty()) return;
  for (const std::string& t : tokens) ++d.counts[t];
  d.length = static_cast<int64_t>(tokens.size());
  docs.push_back(std::move(d));
}

void extractDocuments(const sourceFile& src, const std::vector<provider::Message>& msgs,
                      const std::set<std::string>& kinds, const std::string& toolName, std::vector<document>& docs) {
  for (size_t i = 0; i < msgs.size(); ++i) {
    const provider::Message& m = msgs[i];
    const auto idx = static_cast<int64_t>(i);
    if (m.Role == "tool") {
      if (!toolName.empty() && toolName != m.Name) continue;
      const std::string body = m.Name + " " + m.Content;
      if (kinds.contains(std::string(kToolError)) && isToolError(m.Content))
        appendDoc(docs, {&src, idx, m.Role, std::string(kToolError), m.Name, body, {}, 0});
      if (kinds.contains(std::string(kToolOutput)))
        appendDoc(docs, {&src, idx, m.Role, std::string(kToolOutput), m.Name, body, {}, 0});
    } else if (m.Role == "user") {
      if (kinds.contains(std::string(kUserText)) && !text::TrimSpace(m.Content).empty())
        appendDoc(docs, {&src, idx, m.Role, std::string(kUserText), "", stripComposePrefixes(m.Content), {}, 0});
    } else if (m.Role == "assistant") {
      if (kinds.contains(std::string(kAssistantText)) && !text::TrimSpace(m.Content).empty())
        appendDoc(docs, {&src, idx, m.Role, std::string(kAssistantText), "", m.Content, {}, 0});
      if (!kinds.contains(std::string(kToolInput))) continue;
      for (const provider::ToolCall& call : m.ToolCalls) {
        if (!toolName.empty() && toolName != call.Name) continue;
        appendDoc(docs,
                  {&src, idx, m.Role, std::string(kToolInput), call.Name, call.Name + " " + call.Arguments, {}, 0});
      }
    }
  }
}

std::string renderMessage(int64_t index, const provider::Message& m) {
  std::string out;
  if (m.Role == "tool") {
    out = text::Sprintf("[%d tool %s result]\n%s", index, m.Name, truncateChars(m.Content, 2000));
  } else if (m.Role == "user") {
    out = text::Sprintf("[%d user]\n%s", index, truncateChars(stripComposePrefixes(m.Content), 2000));
  } else if (m.Role == "system") {
    out = text::Sprintf("[%d system]\n%s", index, truncateChars(m.Content, 1200));
  } else if (m.Role == "assistant") {
    out = text::TrimSpace(m.Content).empty()
              ? text::Sprintf("[%d assistant]", index)
              : text::Sprintf("[%d assistant]\n%s", index, truncateChars(m.Content, 2000));
    for (const provider::ToolCall& c : m.ToolCalls)
      out += text::Sprintf("\n[tool call: %s]\n%s", c.Name, truncateChars(c.Arguments, 1200));
  } else {
    out = text::Sprintf("[%d %s]\n%s", index, m.Role, truncateChars(m.Content, 2000));
  }
  return text::Trimmed(out);
}

}  // namespace

bool underRoot(std::string_view path, std::string_view root) {
  return historycatalog::pathWithin(path, root, platform::HostPathStyle());
}

std::string ToJSON(const Hit& h) {
  json::Writer w;
  w.BeginObject();
  w.Key("score").Double(h.Score);
  w.Key("session_path").String(h.SessionPath);
  w.Key("session_id").String(h.SessionID);
  w.Key("source").String(h.Source);
  w.Key("message_index").Int(h.MessageIndex);
  w.Key("role").String(h.Role);
  w.Key("kind").String(h.Kind);
  if (!h.ToolName.empty()) w.Key("tool_name").String(h.ToolName);
  w.Key("snippet").String(h.Snippet);
  w.EndObject();
  return std::string(w.View());
}

Searcher::Searcher(std::string_view sessionDir, std::string_view globalSessionDir, std::string_view archiveDir)
    : sessionDir_(text::Trimmed(sessionDir)),
      globalDir_(text::Trimmed(globalSessionDir)),
      archiveDir_(text::Trimmed(archiveDir)) {}

Result<std::vector<Hit>> Searcher::Search(const Context& ctx, const SearchRequest& req) const {
  const std::string query = text::Trimmed(req.Query);
  if (query.empty()) return Fail(Error::New("query is required"));
  QM_ASSIGN_OR_RETURN(std::vector<std::string> terms, retrieval::QueryTerms(query));
  QM_ASSIGN_OR_RETURN(std::string scope, normalizeScope(req.Scope));
  const int64_t limit = clampInt(req.Limit, 8, 20);
  QM_ASSIGN_OR_RETURN(std::set<std::string> kinds, normalizeKinds(req.Kinds));
  const std::string toolName = text::Trimmed(req.ToolName);

  std::vector<sourceFile> sources;
  std::set<std::string> taken;
  auto addFolder = [&](const std::string& dir, std::string_view label) {
    listJSONL(
        dir, label, [](const std::string& p) { return store::IsVisibleSession(p); }, sources, taken);
    if (!dir.empty()) {
      listJSONL(
          subagentsDir(dir), label, [&dir](const std::string& p) { return visibleSubagentSession(dir, p); }, sources,
          taken);
    }
  };
  addFolder(sessionDir_, "project");
  if (scope == "global") {
    addFolder(globalDir_, "global");
    listJSONL(
        archiveDir_, "archive", [](const std::string&) { return true; }, sources, taken);
  }
  std::sort(sources.begin(), sources.end(),
            [](const sourceFile& a, const sourceFile& b) { return a.mod != b.mod ? a.mod > b.mod : a.path < b.path; });

  std::vector<document> docs;
  for (const sourceFile& src : sources) {
    if (Error e = ctx.Err()) return Fail(e);
    auto msgs = loadMessages(src.path);
    if (!msgs) continue;
    extractDocuments(src, *msgs, kinds, toolName, docs);
  }
  if (docs.empty()) return std::vector<Hit>{};
  retrieval::TermCounts df;
  int64_t totalLen = 0;
  for (const document& d : docs) {
    totalLen += d.length;
    for (const auto& [t, _] : d.counts) ++df[t];
  }
  const auto n = static_cast<int64_t>(docs.size());
  double avg = static_cast<double>(totalLen) / static_cast<double>(n);
  if (avg <= 0) avg = 1;
  std::vector<Hit> hits;
  for (const document& d : docs) {
    const double score = retrieval::BM25Score(d.counts, d.length, terms, df, n, avg);
    if (score <= 0) continue;
    hits.push_back({score, d.source->path, sessionID(d.source->path), d.source->source, d.messageIndex, d.role, d.kind,
                    d.toolName, retrieval::MakeSnippet(d.text, query, terms, kSnippetChars)});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    if (a.SessionPath != b.SessionPath) return a.SessionPath < b.SessionPath;
    return a.MessageIndex < b.MessageIndex;
  });
  hits = retrieval::KeepTopRelativeScore(
      std::move(hits), [](const Hit& h) { return h.Score; }, kRelativeCut);
  if (static_cast<int64_t>(hits.size()) > limit) hits.resize(static_cast<size_t>(limit));
  return hits;
}

Result<std::vector<MessageContext>> Searcher::Around(const Context& ctx, const AroundRequest& req) const {
  const std::string path = text::Trimmed(req.SessionPath);
  if (path.empty()) return Fail(Error::New("session_path is required"));
  if (req.MessageIndex < 0) return Fail(Error::New("message_index must be non-negative"));
  std::vector<std::string> roots = {sessionDir_, globalDir_, archiveDir_};
  if (!sessionDir_.empty()) roots.push_back(subagentsDir(sessionDir_));
  if (!globalDir_.empty()) roots.push_back(subagentsDir(globalDir_));
  if (std::none_of(roots.begin(), roots.end(), [&](const std::string& r) { return underRoot(path, r); })) {
    return Fail(Error::New("session_path is outside the configured history roots"));
  }
  bool visible = false;
  if (!sessionDir_.empty() && underRoot(path, subagentsDir(sessionDir_))) {
    visible = visibleSubagentSession(sessionDir_, path);
  } else if (underRoot(path, sessionDir_)) {
    visible = store::IsVisibleSession(path);
  } else if (!globalDir_.empty() && underRoot(path, subagentsDir(globalDir_))) {
    visible = visibleSubagentSession(globalDir_, path);
  } else if (underRoot(path, globalDir_)) {
    visible = store::IsVisibleSession(path);
  } else {
    visible = underRoot(path, archiveDir_);
  }
  if (!visible) return Fail(Error::New("session_path is pending cleanup"));
  if (Error e = ctx.Err()) return Fail(e);
  QM_ASSIGN_OR_RETURN(std::vector<provider::Message> msgs, loadMessages(path));
  const auto count = static_cast<int64_t>(msgs.size());
  if (req.MessageIndex >= count) {
    return Fail(text::GoErrorf("message_index %d is outside session length %d", req.MessageIndex, count));
  }
  const int64_t from = std::max<int64_t>(0, req.MessageIndex - clampInt(req.Before, 3, 10));
  const int64_t to = std::min<int64_t>(count - 1, req.MessageIndex + clampInt(req.After, 3, 10));
  std::vector<MessageContext> out;
  for (int64_t i = from; i <= to; ++i) out.push_back({i, renderMessage(i, msgs[static_cast<size_t>(i)])});
  return out;
}

}  // namespace qm::history
