// The runtime of `quillmot serve`: BuildRuntime's, behind the controller's
// SessionAPI.
#pragma once

#include "serve/serve_mode.h"

namespace qm::app {

Result<serve::BuildResult> BuildServeRuntime(const Context& ctx, const serve::RuntimeOptions& options);

}  // namespace qm::app
