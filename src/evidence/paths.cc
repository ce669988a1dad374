/*
 * Brings paths into one comparable spelling: trim, unify separators, clean, then fold case where
 * the style ignores it.
 */
#include "evidence/paths.h"

#include "path/path.h"
#include "platform/host.h"
#include "text/strings.h"

namespace qm::evidence {

std::string normalizePath(std::string_view p, path::PathStyle style) {
  std::string s(text::TrimSpace(p));
  if (s.empty()) return s;
  const char sep = path::Separator(style);
  // Backslashes are rewritten for Posix too, so a\b and a/b give one key there. This runs before
  // Clean, which then meets a single kind of separator.
  for (char& c : s) {
    if (c == '\\' || c == '/') c = sep;
  }
  return foldPathCase(path::Clean(s, style), style);
}

std::string normalizePath(std::string_view p) { return normalizePath(p, platform::HostPathStyle()); }

std::vector<std::string> normalizePaths(const std::vector<std::string>& paths, path::PathStyle style) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    std::string n = normalizePath(p, style);
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

std::string foldPathCase(std::string_view s, path::PathStyle style) {
  if (style == path::PathStyle::Windows) return text::ToLower(s);
  return std::string(s);
}

}  // namespace qm::evidence
