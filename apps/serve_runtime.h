// The stand-in runtime of `quillmot serve` until runtime assembly's
// BuildRuntime takes its place behind serve::RuntimeFactory: the configured
// default model's provider, an agent without tools over one session, the
// controller, and a plain transcript save (one JSON message a line).
#pragma once

#include "serve/serve_mode.h"

namespace qm::app {

Result<serve::Runtime> BuildServeRuntime(const Context& ctx, const serve::RuntimeOptions& options);

}  // namespace qm::app
