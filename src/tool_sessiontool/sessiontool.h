// Tools that read the conversations saved earlier in the sessions folder:
// list_sessions lists them, read_session shows one as a bounded transcript
// without reasoning, system prompts or (unless asked) tool results.
#pragma once

#include <string>
#include <string_view>

#include "tool/tool.h"

namespace qm::tool::sessiontool {

class ListSessionsTool : public Tool {
 public:
  explicit ListSessionsTool(std::string sessionDir) : sessionDir_(std::move(sessionDir)) {}
  std::string Name() const override { return "list_sessions"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;

 private:
  std::string sessionDir_;
};

class ReadSessionTool : public Tool {
 public:
  explicit ReadSessionTool(std::string sessionDir) : sessionDir_(std::move(sessionDir)) {}
  std::string Name() const override { return "read_session"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;

 private:
  std::string sessionDir_;
};

// The model label of a transcript name: "20260618-231556.000000000-gpt-4.jsonl" gives "gpt-4".
std::string modelFromPath(std::string_view path);

}  // namespace qm::tool::sessiontool
