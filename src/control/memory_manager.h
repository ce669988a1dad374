// The controller's memory manager: it owns the runtime's current memory set,
// serialises the memory writes made through the controller, loads a fresh
// set after each one and keeps the one-turn notes the next composed turn
// shows the model. It is also the memory queue of the executor's tool calls
// and answers the one-use claims of remember calls its approver judged
// low-risk.
//
//   auto m = control::NewMemoryManager(set);
//   services.Memory = m;            // the controller's memory services
//   agentOptions.MemoryQueue = m;   // the tools' queue
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "control/services.h"
#include "memory/memory.h"

namespace qm::control {

class MemoryManager final : public MemoryServices, public memory::Queue, public memory::autoMemoryWriteClaimer {
 public:
  explicit MemoryManager(memory::SetPtr set) : set_(std::move(set)) {}

  // ---- What the controller's turns and commands use ----
  void ClearAutoRemember() override;
  std::vector<std::string> TakePendingUpdates() override;
  std::string Recall(std::string_view) override { return {}; }
  void RecordSuppressedRecall(std::string_view, std::string_view) override {}
  Result<std::string> RememberProjectNote(std::string_view note) override;
  std::string CommandText(std::string_view) override { return "memory: unavailable"; }
  std::pair<std::vector<std::string>, std::vector<std::string>> CompletionData() override;
  bool AuthorizeAutoRemember(std::string_view raw_arguments) override;
  Error ForgetMemory(std::string_view reference) override;

  // ---- Memory control ----
  memory::SetPtr Memory() const;
  std::vector<memory::Memory> MemoryRevisions(std::string_view reference) const;
  // The instruction file written ("" without a set).
  Result<std::string> QuickAdd(std::string_view scope, std::string_view text);
  Result<std::string> SaveDoc(std::string_view path, std::string_view text);
  Result<std::string> SaveMemory(const memory::Memory& fact);
  Result<memory::Memory> RestoreMemory(std::string_view reference, int64_t revision);
  Result<memory::Memory> RestoreArchivedMemory(std::string_view path);

  // ---- The tools' side ----
  void QueueMemory(std::string_view note) override;
  bool ClaimAutoMemoryWrite(std::string_view raw_arguments) override;

 private:
  using digest = std::array<uint8_t, 32>;
  memory::SetPtr current() const;
  // After a write: a fresh set with the old one's options, and the note.
  void wrote(const memory::SetPtr& used, std::string_view note);
  void authorizeAutoRemember(std::string_view raw);
  void revokeAutoRemember(std::string_view raw);

  mutable std::mutex mu_;  // set_, pending_, autoWrites_; never across file work
  memory::SetPtr set_;
  std::vector<std::string> pending_;
  std::map<digest, int64_t> autoWrites_;
  std::mutex writeMu_;  // taken before mu_
};

}  // namespace qm::control
