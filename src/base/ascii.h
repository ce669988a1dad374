// ASCII-only string helpers for packages that must stay free of the Unicode
// tables (the shell parser and its analyses): bash's blanks, letter case of
// A-Z only.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qm::ascii {

// Space, tab, newline, carriage return, vertical tab, form feed.
constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

// Whether s is one of words, byte for byte. The lengths are compared in
// place, so a look-up among a dozen names of other lengths costs no call.
inline bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (w.size() == s.size() && (s.empty() || std::memcmp(w.data(), s.data(), s.size()) == 0)) return true;
  return false;
}

constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

}  // namespace qm::ascii
