// The desktop side of telemetry: started once with the loaded configuration,
// it gives the decorator start-up puts outermost on each pane's sink chain.
// desktop.telemetry governs the daily ping, desktop.metrics the counting.
#pragma once

#include <functional>
#include <string>

#include "config/config.h"
#include "event/sink.h"

namespace qm::desktop {

using SinkDecorator = std::function<event::SinkPtr(event::SinkPtr)>;

// base is the build's telemetry service address (empty: nothing is sent).
SinkDecorator windowTelemetry(const config::Config& cfg, const std::string& base);

}  // namespace qm::desktop
