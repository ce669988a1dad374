// The strict setters of the desktop shell's settings: appearance, layout,
// closing, status bar, updates, telemetry and the default tool approval
// mode. Same contract as mutate.h: trimmed, compared without case, a
// canonical value stored or a refusal that changes nothing (appearance keeps
// the theme when it refuses the style).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/status_bar.h"

namespace qm::config {

// "ask", "auto" or "yolo" ("full", "full-access" and "bypass" mean "yolo");
// the empty text is refused.
Result<> SetDesktopDefaultToolApprovalMode(Config& config, std::string_view mode);
// The desktop's interface language, as SetLanguage.
Result<> SetDesktopLanguage(Config& config, std::string_view lang);
// The theme first (stored even when the style is then refused), then the
// style: blank clears it, else one of the twelve theme styles.
Result<> SetDesktopAppearance(Config& config, std::string_view theme, std::string_view style);
Result<> SetDesktopTerminalTheme(Config& config, std::string_view theme);
Result<> SetDesktopLayoutStyle(Config& config, std::string_view style);
// Blank clears it; else an id of 1 to 64 of a-z, 0-9, '.', '_' and '-'.
Result<> SetDesktopExternalOpener(Config& config, std::string_view id);
Result<> SetDesktopCloseBehavior(Config& config, std::string_view behavior);
// The older name of the same setting; it writes desktop.close_behavior.
Result<> SetUICloseBehavior(Config& config, std::string_view behavior);
Result<> SetDesktopDisplayMode(Config& config, std::string_view mode);
Result<> SetDesktopStatusBarStyle(Config& config, std::string_view style);
// Known items in first-seen order without blanks and repeats; none taken
// stores the full default list.
Result<> SetDesktopStatusBarItems(Config& config, const std::vector<std::string>& items);
Result<> SetDesktopConversationWidth(Config& config, std::string_view width);
void SetDesktopCheckUpdates(Config& config, bool on);
// Only the official release channel exists: the key is cleared.
void SetDesktopUpdateChannel(Config& config, std::string_view channel);
void SetDesktopTelemetry(Config& config, bool on);
void SetDesktopMetrics(Config& config, bool on);

}  // namespace qm::config
