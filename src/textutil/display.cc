#include "text/unicode.h"
#include "text/utf8.h"
#include "textutil/textutil.h"

namespace qm::textutil {
namespace {

constexpr char kESC = 0x1B;
constexpr char kBEL = 0x07;

// Index just past a string sequence (OSC, DCS, SOS, PM, APC) whose body starts
// at i: ended by BEL (OSC only, as xterm accepts) or ESC \. Unterminated
// strings run to the end, as a terminal would swallow them.
size_t SkipControlString(std::string_view s, size_t i, bool bel_ends) {
  for (; i < s.size(); ++i) {
    if (bel_ends && s[i] == kBEL) return i + 1;
    if (s[i] == kESC && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
  }
  return s.size();
}

}  // namespace

std::string StripANSI(std::string_view s) {
  if (s.find(kESC) == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != kESC) {
      out.push_back(s[i++]);
      continue;
    }
    if (i + 1 >= s.size()) break;  // a lone ESC at the end
    const unsigned char c = static_cast<unsigned char>(s[i + 1]);
    if (c == '[') {
      // CSI: parameter bytes 0x30-0x3F, intermediates 0x20-0x2F, one final byte 0x40-0x7E.
      size_t j = i + 2;
      while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x30 && static_cast<unsigned char>(s[j]) <= 0x3F) ++j;
      while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) <= 0x2F) ++j;
      if (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x40 && static_cast<unsigned char>(s[j]) <= 0x7E) ++j;
      i = j;
    } else if (c == ']') {
      i = SkipControlString(s, i + 2, true);
    } else if (c == 'P' || c == 'X' || c == '^' || c == '_') {
      i = SkipControlString(s, i + 2, false);
    } else if (c >= 0x20 && c <= 0x2F) {
      // nF escapes such as ESC ( B: intermediates then one final byte.
      size_t j = i + 1;
      while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) <= 0x2F) ++j;
      if (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x30 && static_cast<unsigned char>(s[j]) <= 0x7E) ++j;
      i = j;
    } else if (c >= 0x30 && c <= 0x7E) {
      i += 2;  // two-byte escapes: ESC 7, ESC M, ESC c ...
    } else {
      ++i;  // ESC before something that is no escape: drop the ESC alone
    }
  }
  return out;
}

std::string SanitizeDisplay(std::string_view text) {
  const std::string stripped = StripANSI(text);
  std::string out;
  out.reserve(stripped.size());
  bool pending_space = false;
  size_t i = 0;
  while (i < stripped.size()) {
    const text::DecodedRune d = text::DecodeRune(std::string_view(stripped).substr(i));
    char32_t r = d.rune;
    if (r == U'\t' || r == U'\n' || r == U'\r') r = U' ';
    const bool control = r < 0x20 || (r >= 0x7F && r <= 0x9F);
    if (!control) {
      if (text::IsSpace(r)) {
        pending_space = !out.empty();
      } else {
        if (pending_space) out.push_back(' ');
        pending_space = false;
        if (d.rune == 0xFFFD && d.size == 1) {
          text::AppendRune(out, text::kRuneError);
        } else {
          out.append(stripped, i, d.size);
        }
      }
    }
    i += d.size;
  }
  return out;
}

}  // namespace qm::textutil
