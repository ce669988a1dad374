// The capability scope of the session interface: the workspace root as a
// scope of the capability switches.
#include "control/controller.h"
#include "control/scopes.h"

namespace qm::control {

::qm::control::CapabilityScope Controller::CapabilityScope() const {
  ::qm::control::CapabilityScope s = DescribeScope(WorkspaceRoot());
  s.Current = true;
  return s;
}

}  // namespace qm::control
