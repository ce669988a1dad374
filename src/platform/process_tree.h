// Reading one process tree without a snapshot of every process, where the
// system lists each process's children (Linux: /proc/<pid>/task/<tid>/children).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/process.h"

namespace qm::platform {

// root and its descendants (found by parent ids), or nothing when the system
// cannot list children; empty when root is gone.
std::optional<std::vector<ProcessEntry>> HostProcessTree(uint32_t root);
// One process as it is now, or nothing when there is none with that id.
std::optional<ProcessEntry> HostProcessEntry(uint32_t pid);

}  // namespace qm::platform
