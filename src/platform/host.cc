#include "platform/host.h"

namespace qm::platform {

// The product is a Windows program; the Linux build keeps its Windows defaults.
std::string_view TargetOS() { return "windows"; }

}  // namespace qm::platform
