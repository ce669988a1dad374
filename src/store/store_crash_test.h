// For the store's crash-test children: dies at the write step (or rename)
// that QM_CRASH_KILL_AT names.
#pragma once

#include <filesystem>

#include "fileutil/atomic.h"
#include "store/store_internal.h"
#include "testing/crash_harness.h"

namespace qm::store::testcrash {

class KillAtWriteStep {
 public:
  KillAtWriteStep()
      : steps_([this](std::string_view, std::string_view) { killer_.Step(); }),
        renames_([this](const std::filesystem::path& from, const std::filesystem::path& to) {
          killer_.Step();
          return fileutil::SystemRename(from, to);
        }) {}

 private:
  testing::KillAtStep killer_;
  ScopedWriteSteps steps_;
  fileutil::ScopedMoveSeams renames_;
};

}  // namespace qm::store::testcrash
