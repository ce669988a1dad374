// A private D-Bus session bus of the test's own (dbus-daemon), with the two
// desktop services the program talks to played on it by the test: a
// StatusNotifierWatcher that records the tray items registering with it, and
// a notification server that records every Notify. Calls into the bus take
// and answer GVariant text (g_variant_parse and g_variant_print), so that a
// test needs no GLib of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace qm::testing {

struct Notification {
  std::string App;
  std::string Summary;
  std::string Body;
};

class SessionBus {
 public:
  // Starts the daemon and the two services; Address() is empty when it could not.
  SessionBus(bool watcher = true, bool notifications = true);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // For DBUS_SESSION_BUS_ADDRESS.
  const std::string& Address() const { return address_; }

  // The bus names of the items that registered with the watcher, in order.
  std::vector<std::string> Items();
  // Waits until n items registered.
  bool WaitForItems(size_t n, std::chrono::seconds limit = std::chrono::seconds(60));
  std::vector<Notification> Notifications();
  bool WaitForNotifications(size_t n, std::chrono::seconds limit = std::chrono::seconds(60));

  // A method call; args and the answer in GVariant text ("(1, 'x')").
  Result<std::string> Call(const std::string& dest, const std::string& path, const std::string& iface,
                           const std::string& method, const std::string& args = "()");
  // One property's value in GVariant text.
  Result<std::string> Property(const std::string& dest, const std::string& path, const std::string& iface,
                               const std::string& name);
  // The first picture of a StatusNotifierItem's IconPixmap: width, height and ARGB bytes.
  struct Pixmap {
    int Width = 0;
    int Height = 0;
    std::vector<unsigned char> ARGB;
  };
  Result<Pixmap> IconPixmap(const std::string& dest);

  struct state;

 private:
  pid_t daemon_ = -1;
  std::string address_;
  std::shared_ptr<state> st_;
};

}  // namespace qm::testing
