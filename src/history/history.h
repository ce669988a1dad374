// Search of the saved session transcripts and the history tool over it: BM25
// over the messages of a scope's transcripts, and the messages around a hit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "historycatalog/catalog.h"
#include "store/session.h"
#include "tool/tool.h"

namespace qm::history {

inline constexpr std::string_view kUserText = "user_text";
inline constexpr std::string_view kAssistantText = "assistant_text";
inline constexpr std::string_view kToolInput = "tool_input";
inline constexpr std::string_view kToolError = "tool_error";
inline constexpr std::string_view kToolOutput = "tool_output";

struct SearchRequest {
  std::string Query;
  std::string Scope;               // "project" (default) or "global"
  std::vector<std::string> Kinds;  // empty: all but tool_output
  std::string ToolName;
  int64_t Limit = 0;  // below 1: 8; at most 20
};

struct AroundRequest {
  std::string SessionPath;
  int64_t MessageIndex = 0;
  int64_t Before = 0;
  int64_t After = 0;
};

struct Hit {
  double Score = 0;
  std::string SessionPath;
  std::string SessionID;
  std::string Source;  // "project", "global" or "archive"
  int64_t MessageIndex = 0;
  std::string Role;
  std::string Kind;
  std::string ToolName;
  std::string Snippet;
};
std::string ToJSON(const Hit& h);

struct MessageContext {
  int64_t Index = 0;
  std::string Text;
};

// What the history tool asks of a searcher.
class historySearcher {
 public:
  virtual ~historySearcher() = default;
  virtual Result<std::vector<Hit>> Search(const Context& ctx, const SearchRequest& req) const = 0;
  virtual Result<std::vector<MessageContext>> Around(const Context& ctx, const AroundRequest& req) const = 0;
};

// A searcher that can say how complete its index is.
class indexStatusReporter {
 public:
  virtual ~indexStatusReporter() = default;
  virtual historycatalog::Status IndexStatus() const = 0;
};

// Scans the transcripts on every call; it holds nothing but its folders.
class Searcher : public historySearcher {
 public:
  Searcher(std::string_view sessionDir, std::string_view globalSessionDir, std::string_view archiveDir);
  Result<std::vector<Hit>> Search(const Context& ctx, const SearchRequest& req) const override;
  Result<std::vector<MessageContext>> Around(const Context& ctx, const AroundRequest& req) const override;

 private:
  std::string sessionDir_, globalDir_, archiveDir_;
};

// Answers searches from the shared history catalog, each candidate checked
// against its transcript on disk; Around goes to the scanning searcher.
// Building one registers its folders with the shared catalog, which opens in
// the background.
class IndexedSearcher : public historySearcher, public indexStatusReporter {
 public:
  IndexedSearcher(std::string_view sessionDir, std::string_view globalSessionDir, std::string_view archiveDir);
  Result<std::vector<Hit>> Search(const Context& ctx, const SearchRequest& req) const override;
  Result<std::vector<MessageContext>> Around(const Context& ctx, const AroundRequest& req) const override;
  // "opening" with one pending while the catalog's open is under way.
  historycatalog::Status IndexStatus() const override;
  // The root paths a search of the scope passes to the catalog.
  std::vector<std::string> rootsFor(std::string_view scope) const;
  const std::vector<historycatalog::Root>& roots() const { return roots_; }

 private:
  Searcher legacy_;
  std::vector<historycatalog::Root> roots_;
};

// The history tool over a scanning searcher of the three folders.
tool::ToolPtr NewTool(std::string_view sessionDir, std::string_view globalSessionDir, std::string_view archiveDir);
// The history tool over an indexed searcher of the three folders.
tool::ToolPtr NewIndexedTool(std::string_view sessionDir, std::string_view globalSessionDir,
                             std::string_view archiveDir);

// The shared catalog's pending work done, or the context's end.
Error FlushSharedCatalog(const Context& ctx);
// Forgets and closes the shared catalog and cancels an open under way; the
// next searcher built opens it again.
Error CloseSharedCatalog(const Context& ctx);
// Hands every save to the shared catalog under the longest root holding it.
store::SessionPersistObserverPtr NewPersistObserver();

// Whether path lies at or below root (both made absolute).
bool underRoot(std::string_view path, std::string_view root);

}  // namespace qm::history
