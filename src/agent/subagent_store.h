// Saved sub-agent runs: each run of a conversation keeps its transcript
// (<ref>.jsonl) and a meta file (<ref>.meta.json) in "<session folder>/subagents",
// so the answers of earlier runs can be listed and read again later, also by
// another runtime or process. Meta files are replaced whole; a ref is held by
// one operation of the process at a time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session.h"
#include "base/clock.h"
#include "base/error.h"
#include "text/rfc3339.h"

namespace qm::agent {

// "running", "completed", "failed" or "interrupted".
struct SubagentMeta {
  std::string Ref;
  Time CreatedAt = text::kZeroTime;
  Time UpdatedAt = text::kZeroTime;
  std::string Status;
  std::string Kind;  // "task", "skill"
  std::string Name;
  std::string WorkspaceRoot;
  std::string ParentSession;
  std::string ParentToolCallID;
  std::string SystemPromptHash;
  std::string Model;
  std::string Effort;
};

class SubagentStore {
 public:
  explicit SubagentStore(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }

  // "sa_20261214_174048_000000000_0f3a9c21b7e4".
  Result<std::string> NewRef() const;
  // Holds the ref until the returned operation runs; a held ref is refused at once.
  Result<std::function<void()>> Lock(std::string_view ref);

  // The run's transcript, then its meta with the final status.
  Result<> SaveRun(SubagentMeta meta, std::string_view status, const Session* session);
  Result<> SaveMeta(const SubagentMeta& meta) const;
  Result<SubagentMeta> LoadMeta(std::string_view ref) const;
  // Marks runs a crash left "running" as "interrupted"; the number changed.
  Result<int> CleanupStaleRunning() const;

  // The runs the parent session owns in the workspace, newest first.
  Result<std::vector<SubagentMeta>> ListForParent(std::string_view parent, std::string_view workspace) const;
  // The last non-blank assistant message of a completed run the parent owns.
  Result<std::string> ReadFinalAnswer(std::string_view ref, std::string_view parent, std::string_view workspace);

 private:
  std::string dir_;
  std::mutex mu_;
  std::set<std::string> locked_;
};

using SubagentStorePtr = std::shared_ptr<SubagentStore>;

// No store without a session folder.
SubagentStorePtr NewSubagentStore(std::string_view session_dir);

}  // namespace qm::agent
