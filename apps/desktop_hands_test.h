// The window test's hands on an X display: finds top-level windows by their
// title, and clicks, types and presses keys through the XTEST extension, as
// a user at that display would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::servetest {

class DesktopHands {
 public:
  explicit DesktopHands(const std::string& display);
  ~DesktopHands();
  DesktopHands(const DesktopHands&) = delete;
  DesktopHands& operator=(const DesktopHands&) = delete;
  bool Ok() const { return display_ != nullptr; }

  struct Found {
    uint64_t id = 0;
    int x = 0, y = 0, width = 0, height = 0;  // on the screen
  };
  // The first mapped window whose title holds the text.
  std::optional<Found> Find(std::string_view title);
  // Gives the window the keyboard (there is no window manager to do it).
  void Focus(const Found& w);
  void Click(int x, int y);
  // Presses the first button at (x, y), moves the pointer by (dx, dy) in
  // small steps, and lets go there.
  void Drag(int x, int y, int dx, int dy);
  // Printable ASCII: lower-case letters, digits, space and punctuation without Shift.
  void Type(std::string_view text);
  // A key by its X name ("Return", "Escape", "Tab", "space", "comma"), with Control held when asked.
  void Press(const char* key, bool control = false);

 private:
  void* display_ = nullptr;
};

}  // namespace qm::servetest
