// The capability records of the extension kernel: the contract's own types,
// named here for the kernel's users.
#pragma once

#include "extensioncontract/contract.h"

namespace qm::extension {

using extensioncontract::Capability;
using extensioncontract::CapabilityKey;
using extensioncontract::Requirement;
using extensioncontract::validateVersionRange;
using extensioncontract::validSemver;

}  // namespace qm::extension
