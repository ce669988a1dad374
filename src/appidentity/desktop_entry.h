// The few keys of a freedesktop .desktop entry that stand in for a Windows
// shortcut: the program it starts (the first word of Exec) and the window
// class it claims (StartupWMClass, the app identity). Bounded: a file larger
// than kMaxDesktopEntry is refused, so a stray huge file costs nothing.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::appidentity {

inline constexpr size_t kMaxDesktopEntry = 256 * 1024;

struct DesktopEntry {
  std::string Target;       // the Exec program, unquoted
  std::string WindowClass;  // StartupWMClass
};

// The keys of the "[Desktop Entry]" group; a missing key leaves its field empty.
Result<DesktopEntry> ParseDesktopEntry(std::string_view text);
// The text with StartupWMClass of the "[Desktop Entry]" group set to id: the
// key's line replaced, else a line added at the group's end (a group made
// when there is none). Every other line is kept as it was.
std::string WithWindowClass(std::string_view text, std::string_view id);

}  // namespace qm::appidentity
