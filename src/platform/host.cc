/*
 * Reports the host system as the target system.
 */
#include "platform/host.h"

namespace qm::platform {

std::string_view TargetOS() { return HostOS(); }

}  // namespace qm::platform
