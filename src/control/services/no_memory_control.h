// The memory control of a runtime without a memory set: nothing to read,
// the writes do nothing, restores fail with "memory unavailable". The
// stand-in memory services and the test doubles share it.
#pragma once

#include "control/services/services.h"

namespace qm::control {

class NoMemoryControl : public MemoryServices {
 public:
  memory::RecallResult LastMemoryRecall() const override { return {}; }
  memory::SetPtr Memory() const override { return nullptr; }
  std::vector<memory::Memory> MemoryRevisions(std::string_view) const override { return {}; }
  void QueueMemory(std::string_view) override {}
  Result<std::string> QuickAdd(std::string_view, std::string_view) override { return std::string(); }
  Result<memory::Memory> RestoreArchivedMemory(std::string_view) override {
    return Fail(Error::New("memory unavailable"));
  }
  Result<memory::Memory> RestoreMemory(std::string_view, int64_t) override {
    return Fail(Error::New("memory unavailable"));
  }
  Result<std::string> SaveDoc(std::string_view, std::string_view) override { return std::string(); }
  Result<std::string> SaveMemory(const memory::Memory&) override { return std::string(); }
};

}  // namespace qm::control
