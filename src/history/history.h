// Search of the saved session transcripts and the history tool over it: BM25
// over the messages of a scope's transcripts, and the messages around a hit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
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

// Scans the transcripts on every call; it holds nothing but its folders.
class Searcher {
 public:
  Searcher(std::string_view sessionDir, std::string_view globalSessionDir, std::string_view archiveDir);
  Result<std::vector<Hit>> Search(const Context& ctx, const SearchRequest& req) const;
  Result<std::vector<MessageContext>> Around(const Context& ctx, const AroundRequest& req) const;

 private:
  std::string sessionDir_, globalDir_, archiveDir_;
};

// The history tool over a searcher of the three folders.
tool::ToolPtr NewTool(std::string_view sessionDir, std::string_view globalSessionDir, std::string_view archiveDir);

// Whether path lies at or below root (both made absolute).
bool underRoot(std::string_view path, std::string_view root);

}  // namespace qm::history
