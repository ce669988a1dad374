// Untrusted text made fit for one display line, and cutting text by
// user-perceived characters (extended grapheme clusters) without splitting one.
#pragma once

#include <string>
#include <string_view>

namespace qm::textutil {

// The text as one display line: terminal escape sequences removed, tab, line
// feed and carriage return turned into spaces, other C0/C1 controls and DEL
// dropped, invalid UTF-8 written as U+FFFD, white space runs collapsed to one
// space and the ends trimmed.
std::string SanitizeDisplay(std::string_view text);

// Removes ANSI escape sequences (CSI, OSC, DCS/SOS/PM/APC strings and the
// two- and three-byte ESC forms) as a terminal would consume them.
std::string StripANSI(std::string_view text);

// The text cut to at most limit clusters including the suffix; when the
// suffix does not fit, the first cluster alone. A limit below 1 counts as 1.
std::string ClipGraphemes(std::string_view text, int limit, std::string_view suffix);

// The text cut to limit clusters with the whole suffix after them (the result
// may pass limit by the suffix). A negative limit counts as 0.
std::string TruncateGraphemes(std::string_view text, int limit, std::string_view suffix);

}  // namespace qm::textutil
