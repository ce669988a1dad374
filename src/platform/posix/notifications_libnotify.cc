/*
 * Shows one desktop notification through libnotify, initialising the library on the first call and
 * returning failures as an Error.
 */
#include <libnotify/notify.h>

#include <mutex>
#include <string>

#include "platform/notifications.h"

namespace qm::platform {

Error ShowNotification(std::string_view app, std::string_view title, std::string_view body) {
  // libnotify keeps one app name per process; the first one given stays.
  static std::once_flag once;
  static bool ready = false;
  // Runs once per process: if it fails, ready stays false and each later call fails too, without
  // another try.
  std::call_once(once, [&] { ready = notify_init(std::string(app).c_str()) != FALSE; });
  if (!ready) return Errorf("notification: cannot initialise libnotify");
  const std::string t(title), b(body);
  NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
  if (!n) return Errorf("notification: cannot create it");
  GError* err = nullptr;
  const gboolean shown = notify_notification_show(n, &err);
  g_object_unref(n);
  if (!shown) {
    // The text is formatted into out before err is freed; err is separate from n, which is already
    // released.
    Error out = Errorf("notification: {}", err && err->message ? err->message : "not shown");
    if (err) g_error_free(err);
    return out;
  }
  return Error();
}

}  // namespace qm::platform
