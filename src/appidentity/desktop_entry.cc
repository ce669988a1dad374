/*
 * Reads and edits .desktop text line by line, without touching files. Parsing and writing share
 * the same line splitting, group test and key test, so they agree on which lines belong to the
 * main group. Both walk the lines with one flag that every group header sets or clears.
 */
#include "appidentity/desktop_entry.h"

#include <vector>

#include "base/ascii.h"

namespace qm::appidentity {

namespace {

constexpr std::string_view kGroup = "[Desktop Entry]";

// The views point into text and must not outlive it. A final line break adds no empty line:
// "a\nb\n" gives 2 lines. A "\r" before the break is dropped.
std::vector<std::string_view> entryLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view l = text.substr(start, nl - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back(l);
    start = nl + 1;
  }
  return out;
}

bool isGroup(std::string_view l) {
  l = ascii::TrimSpace(l);
  return l.size() >= 2 && l.front() == '[' && l.back() == ']';
}

// The key of a "key=value" line (locale suffix kept), empty for any other line.
std::string_view keyOf(std::string_view l, std::string_view* value) {
  const std::string_view t = ascii::TrimSpace(l);
  if (t.empty() || t.front() == '#') return {};
  // Only the first "=" splits the line, so a value may contain more of them.
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos) return {};
  if (value) *value = ascii::TrimSpace(t.substr(eq + 1));
  return ascii::TrimSpace(t.substr(0, eq));
}

// The first word of an Exec value, with the entry format's quoting undone.
std::string execProgram(std::string_view v) {
  std::string out;
  if (!v.empty() && v.front() == '"') {
    for (size_t i = 1; i < v.size(); ++i) {
      // A backslash makes the next character literal, so an escaped quote is added to the word
      // instead of ending it.
      if (v[i] == '\\' && i + 1 < v.size()) {
        out += v[++i];
      } else if (v[i] == '"') {
        break;
      } else {
        out += v[i];
      }
    }
    return out;
  }
  const size_t sp = v.find_first_of(" \t");
  // Without a blank sp is npos, and substr then takes the whole value.
  return std::string(v.substr(0, sp));
}

}  // namespace

Result<DesktopEntry> ParseDesktopEntry(std::string_view text) {
  if (text.size() > kMaxDesktopEntry) return Failf("desktop entry larger than {} bytes", kMaxDesktopEntry);
  DesktopEntry e;
  bool inGroup = false;
  for (std::string_view l : entryLines(text)) {
    if (isGroup(l)) {
      inGroup = ascii::TrimSpace(l) == kGroup;
      continue;
    }
    if (!inGroup) continue;
    std::string_view value;
    const std::string_view key = keyOf(l, &value);
    // The first non-empty value wins; later ones in the group are ignored.
    if (key == "Exec" && e.Target.empty()) e.Target = execProgram(value);
    if (key == "StartupWMClass" && e.WindowClass.empty()) e.WindowClass = std::string(value);
  }
  return e;
}

// Works in two passes: the first finds the spot for the line, the second copies the text and puts
// it there.
std::string WithWindowClass(std::string_view text, std::string_view id) {
  const std::string line = "StartupWMClass=" + std::string(id);
  const std::vector<std::string_view> lines = entryLines(text);
  // Where the line goes: over the group's own key, else after its last key line.
  size_t replace = std::string::npos, after = std::string::npos;
  bool inGroup = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (isGroup(lines[i])) {
      inGroup = ascii::TrimSpace(lines[i]) == kGroup;
      // The header is the fallback spot for a group that has no keys yet.
      if (inGroup && after == std::string::npos) after = i;
      continue;
    }
    if (!inGroup || keyOf(lines[i], nullptr).empty()) continue;
    // Comments and blank lines do not move the spot, so an added line stays above the blank that
    // ends the group.
    after = i;
    if (replace == std::string::npos && keyOf(lines[i], nullptr) == "StartupWMClass") replace = i;
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == replace) {
      out += line + "\n";
      continue;
    }
    out += std::string(lines[i]) + "\n";
    if (replace == std::string::npos && i == after) out += line + "\n";
  }
  // The text has no such group, so one is appended; empty text gives just these two lines.
  if (after == std::string::npos) out += std::string(kGroup) + "\n" + line + "\n";
  return out;
}

}  // namespace qm::appidentity
