// The controller's legacy rescue: "/migrate" runs the legacy data import.
#pragma once

#include <memory>

#include "control/services/services.h"

namespace qm::boot {

std::shared_ptr<control::LegacyRescue> newLegacyRescue();

}  // namespace qm::boot
