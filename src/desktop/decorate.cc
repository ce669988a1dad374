#include "desktop/decorate.h"

#include <fmt/format.h>

#include "notify/notify.h"

namespace qm::desktop {

SinkDecorator windowNotifications(const config::Config* cfg) {
  if (!cfg || !cfg->Notifications.Enabled) return [](event::SinkPtr s) { return s; };
  // One sender task for every pane. The notification server knows the app
  // by the name given with each notification: nothing to register first.
  auto sender = std::make_shared<notify::PlatformSender>();
  const config::NotificationsConfig flags = cfg->Notifications;
  return [sender, flags](event::SinkPtr inner) -> event::SinkPtr {
    return std::make_shared<notify::Sink>(std::move(inner), sender, flags);
  };
}

std::string paneKey(const serve::BroadcasterPtr& bc) {
  return fmt::format("{:#x}", reinterpret_cast<uintptr_t>(bc.get()));
}

event::SinkPtr decorateWindowSink(const traystate::TrackerPtr& tracker, const SinkDecorator& notifications,
                                  const serve::BroadcasterPtr& bc) {
  event::SinkPtr inner = notifications ? notifications(bc) : event::SinkPtr(bc);
  return traystate::Tracker::Watch(tracker, paneKey(bc), std::move(inner));
}

}  // namespace qm::desktop
