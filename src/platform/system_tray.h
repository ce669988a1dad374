// The system tray: one icon with a tooltip and a menu of plain items, check
// boxes and separators. The Linux build is a StatusNotifierItem with a
// dbusmenu menu on the session bus (GDBus), served by a thread of its own
// with its own main context; a port to another system replaces its source
// file, never this interface.
//
// Every Tray method may be called from any thread, also before the loop is
// ready and after it ended (then it does nothing visible).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"

namespace qm::platform {

// One icon: the bytes of an ICO file for systems that take one, and the
// same picture as non-premultiplied 8-bit RGBA rows for those that take pixels.
struct TrayImage {
  std::string ICO;
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> RGBA;
};

// A menu item's id; 0 is no item.
using TrayItem = int32_t;

class Tray {
 public:
  virtual ~Tray() = default;
  virtual void SetIcon(const TrayImage& image) = 0;
  virtual void SetTooltip(std::string_view text) = 0;
  virtual TrayItem AddItem(std::string_view title, std::string_view tooltip) = 0;
  virtual TrayItem AddCheckbox(std::string_view title, bool checked) = 0;
  virtual void AddSeparator() = 0;
  virtual void Disable(TrayItem item) = 0;
  virtual void SetTitle(TrayItem item, std::string_view title) = 0;
  virtual void SetChecked(TrayItem item, bool checked) = 0;
  // Every click of a menu item, in order; closed when the loop has ended.
  virtual std::shared_ptr<Channel<TrayItem>> Clicks() = 0;
  // A left click on the icon runs fn (on the tray's thread) in place of opening the menu.
  virtual void OnLeftClick(std::function<void()> fn) = 0;
};

struct TrayLoop {
  std::shared_ptr<Tray> Icon;
  // Ends the loop and removes the icon; waits for the loop's thread. Idempotent.
  std::function<void()> Stop;
};

// Starts the tray's loop on its own thread. ready runs there once the icon
// exists; exit runs there when the loop ends (also when it could not start:
// no session bus, say). Either may be null.
TrayLoop RunTray(std::function<void(Tray&)> ready, std::function<void()> exit);

}  // namespace qm::platform
