// The tools through which the model looks after background jobs: bash_output
// reads new output, kill_shell stops a job, wait blocks until jobs end, write
// a pattern or a time limit passes. All three work through the job manager
// carried in the call's context and are hidden where there is none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "jobs/jobs.h"
#include "tool/tool.h"

namespace qm::tool::builtin {

// The shared refusal of the job tools without a manager.
struct noJobs : ContextualReasoner {
  bool ProviderVisible(const Context& ctx) override;
  std::string Unavailable(const Context& ctx) override;
};

class BashOutputTool : public Tool, public SequentialTool, public noJobs {
 public:
  std::string Name() const override { return "bash_output"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  bool Sequential(const Context&, std::string_view) override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
};

class KillShellTool : public Tool, public noJobs {
 public:
  std::string Name() const override { return "kill_shell"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
};

class WaitJobTool : public Tool, public SequentialTool, public noJobs {
 public:
  std::string Name() const override { return "wait"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  bool Sequential(const Context&, std::string_view) override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
};

// Registers the three tools once per process.
void RegisterJobTools();

// "%d B", "%.1f KB" or "%.1f MB".
std::string byteCount(int64_t n);
// " — running 1m5s, 2.0 KB produced, 512 B arrived while waiting"; empty without progress.
std::string stillRunning(const std::optional<jobs::Progress>& progress);
// The lines of text the pattern matches, joined by line feeds.
Result<std::string> filterLines(std::string_view text, std::string_view pattern);

}  // namespace qm::tool::builtin
