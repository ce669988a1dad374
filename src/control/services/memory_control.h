// MemoryControl: how the /memory command, the memory routes and the memory
// tools reach the runtime's memory. Every write goes through it, so each one
// reloads the memory set and leaves a note for the next turn.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "memory/memory.h"
#include "memory/recall.h"

namespace qm::control {

class MemoryControl {
 public:
  virtual ~MemoryControl() = default;
  // Archives the fact a reference (id or name) names.
  virtual Error ForgetMemory(std::string_view reference) = 0;
  virtual memory::RecallResult LastMemoryRecall() const = 0;
  // The current set; null when memory is not loaded.
  virtual memory::SetPtr Memory() const = 0;
  // The fact's earlier revisions, newest first.
  virtual std::vector<memory::Memory> MemoryRevisions(std::string_view reference) const = 0;
  virtual void QueueMemory(std::string_view note) = 0;
  // A note under "## Notes" of the scope's instruction file; the file's path.
  virtual Result<std::string> QuickAdd(std::string_view scope, std::string_view text) = 0;
  virtual Result<memory::Memory> RestoreArchivedMemory(std::string_view archive_path) = 0;
  virtual Result<memory::Memory> RestoreMemory(std::string_view reference, int64_t revision) = 0;
  // Replaces a recognised instruction file; the path written.
  virtual Result<std::string> SaveDoc(std::string_view path, std::string_view text) = 0;
  // The fact file's path.
  virtual Result<std::string> SaveMemory(const memory::Memory& fact) = 0;
};

// What "/memory <input>" shows; control may be null.
std::string MemoryCommandText(MemoryControl* control, std::string_view input);
// The summary report; a zero now is the present time.
std::string RenderMemorySummary(const memory::Set* set, Time now);
// (ids and names of the active facts, archive paths) for argument completion.
std::pair<std::vector<std::string>, std::vector<std::string>> MemoryCompletionData(const memory::Set* set);

}  // namespace qm::control
