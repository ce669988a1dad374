// What the assembled program does not reach yet: the controller's stand-in
// services, and the hooks of built libraries that only a later subsystem
// fills. Each entry is "<slot>: <what it waits for>".
#pragma once

#include <string>
#include <vector>

#include "control/controller.h"

namespace qm::boot {

std::vector<std::string> WaitingList(const control::Controller& c);

}  // namespace qm::boot
