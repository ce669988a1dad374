// The controller's memory manager: it owns the runtime's current memory set,
// serialises the memory writes made through the controller, loads a fresh
// set after each one and keeps the one-turn notes the next composed turn
// shows the model. It is also the memory queue of the executor's tool calls
// and answers the one-use claims of remember calls its approver judged
// low-risk.
//
//   auto m = std::make_shared<control::MemoryManager>(set, sink, /*recall=*/true);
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

#include "control/services/services.h"
#include "event/sink.h"
#include "memory/memory.h"
#include "memory/recall.h"

namespace qm::control {

class MemoryManager final : public MemoryServices, public memory::Queue, public memory::autoMemoryWriteClaimer {
 public:
  // sink hears the audit of each recall; recall false: the "retrieval"
  // module is off for the run and turns recall nothing.
  MemoryManager(memory::SetPtr set, event::SinkPtr sink, bool recall)
      : sink_(std::move(sink)), recallOn_(recall), set_(std::move(set)) {}

  // ---- What the controller's turns and commands use ----
  void ClearAutoRemember() override;
  std::vector<std::string> TakePendingUpdates() override;
  std::string Recall(std::string_view raw_input) override;
  void RecordSuppressedRecall(std::string_view query, std::string_view reason) override;
  Result<std::string> RememberProjectNote(std::string_view note) override;
  std::string CommandText(std::string_view args) override { return MemoryCommandText(this, args); }
  std::pair<std::vector<std::string>, std::vector<std::string>> CompletionData() override;
  bool AuthorizeAutoRemember(std::string_view raw_arguments) override;
  Error ForgetMemory(std::string_view reference) override;

  // ---- Memory control ----
  memory::RecallResult LastMemoryRecall() const override;
  memory::SetPtr Memory() const override;
  std::vector<memory::Memory> MemoryRevisions(std::string_view reference) const override;
  // The instruction file written ("" without a set).
  Result<std::string> QuickAdd(std::string_view scope, std::string_view text) override;
  Result<std::string> SaveDoc(std::string_view path, std::string_view text) override;
  Result<std::string> SaveMemory(const memory::Memory& fact) override;
  Result<memory::Memory> RestoreMemory(std::string_view reference, int64_t revision) override;
  Result<memory::Memory> RestoreArchivedMemory(std::string_view path) override;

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

  void recordRecall(memory::RecallResult r);

  const event::SinkPtr sink_;
  const bool recallOn_;
  mutable std::mutex mu_;  // set_, pending_, lastRecall_, autoWrites_; never across file work
  memory::SetPtr set_;
  std::vector<std::string> pending_;
  memory::RecallResult lastRecall_;
  std::map<digest, int64_t> autoWrites_;
  std::mutex writeMu_;  // taken before mu_
};

}  // namespace qm::control
