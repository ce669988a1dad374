// The desktop's decorators around each pane's broadcaster: the tray-state
// watcher, then (innermost) the notifications when they are on.
#pragma once

#include <functional>
#include <string>

#include "config/config.h"
#include "event/sink.h"
#include "serve/http/broadcaster.h"
#include "traystate/tracker.h"

namespace qm::desktop {

using SinkDecorator = std::function<event::SinkPtr(event::SinkPtr)>;

// The identity when there is no configuration or notifications are off;
// else a notification sink over the system's notifications with the
// configuration's four switches as they are now.
SinkDecorator windowNotifications(const config::Config* cfg);

// The tray-state tracker's key of a pane: its broadcaster's address in hex.
std::string paneKey(const serve::BroadcasterPtr& bc);

// The tray-state watcher over the notification sink over the broadcaster.
event::SinkPtr decorateWindowSink(const traystate::TrackerPtr& tracker, const SinkDecorator& notifications,
                                  const serve::BroadcasterPtr& bc);

}  // namespace qm::desktop
