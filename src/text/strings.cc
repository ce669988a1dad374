/*
 * Splits, trims, compares, re-cases and escapes UTF-8 text. Work that depends on characters goes
 * rune by rune, with a shortcut for ASCII in places, while separator searches and HTML escaping
 * work on bytes. The views returned by TrimSpace, Fields, SplitN and Cut point into the caller's
 * text, which must outlive them.
 */
#include "text/strings.h"

#include "text/unicode.h"
#include "text/utf8.h"

namespace qm::text {

namespace {

template <class Items>
std::string ListOf(const Items& items) {
  std::string out = "[";
  out += Join(items, " ");
  out += ']';
  return out;
}

template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < kRuneSelf) {
      // The result is cut to one byte, so map must send a rune below kRuneSelf to another one
      // below it.
      out += static_cast<char>(map(b));
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    AppendRune(out, map(d.rune));
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

std::string List(const std::vector<std::string>& items) { return ListOf(items); }
std::string List(const std::vector<std::string_view>& items) { return ListOf(items); }

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    char32_t ra, rb;
    if (static_cast<unsigned char>(a[0]) < kRuneSelf) {
      ra = static_cast<unsigned char>(a[0]);
      a.remove_prefix(1);
    } else {
      const DecodedRune d = DecodeRune(a);
      ra = d.rune;
      a.remove_prefix(d.size);
    }
    if (static_cast<unsigned char>(b[0]) < kRuneSelf) {
      rb = static_cast<unsigned char>(b[0]);
      b.remove_prefix(1);
    } else {
      const DecodedRune d = DecodeRune(b);
      rb = d.rune;
      b.remove_prefix(d.size);
    }
    if (ra == rb) continue;
    // Runes of one fold orbit share a lower or an upper form (K, k and the Kelvin
    // sign; s, S and long s; the three sigmas).
    if (ToLowerRune(ra) == ToLowerRune(rb) || ToUpperRune(ra) == ToUpperRune(rb)) continue;
    return false;
  }
  // Text left over on one side means unequal rune counts. Byte lengths cannot be compared up
  // front: the Kelvin sign takes three bytes, k one.
  return a.empty() && b.empty();
}

std::string_view TrimSpace(std::string_view s) {
  // An ASCII byte at an end is a rune of its own: when neither end is a
  // blank, there is nothing to decode.
  auto kept = [](char c) {
    // A byte from 0x80 up may be part of a multi-byte blank, so it has to go through decoding.
    return static_cast<unsigned char>(c) < 0x80 && c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' &&
           c != '\r';
  };
  if (!s.empty() && kept(s.front()) && kept(s.back())) return s;
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    const DecodedRune d = DecodeLastRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // start is npos while no field is open, so a run of blanks adds no empty fields.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (IsSpace(d.rune)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string ToLower(std::string_view s) { return MapRunes(s, ToLowerRune); }
std::string ToUpper(std::string_view s) { return MapRunes(s, ToUpperRune); }

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes outside A to Z stay as they are, which leaves multi-byte sequences intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::vector<std::string_view> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string_view> out;
  if (n == 0) return out;
  // Handled apart because find returns 0 for an empty separator, and the loop further down would
  // then never shorten s.
  if (sep.empty()) {
    // One part per UTF-8 sequence, the last taking the rest once n is reached.
    while (!s.empty()) {
      if (n > 0 && static_cast<int>(out.size()) == n - 1) {
        out.push_back(s);
        return out;
      }
      const size_t size = DecodeRune(s).size;
      out.push_back(s.substr(0, size));
      s.remove_prefix(size);
    }
    return out;
  }
  // A negative n sets no limit. With n = 2, "a,b,c" stops after one cut and gives "a" and "b,c".
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    const size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
  // Added even when empty: "a," gives "a" and "", and an empty s gives one empty part.
  out.push_back(s);
  return out;
}

CutResult Cut(std::string_view s, std::string_view sep) {
  const size_t i = s.find(sep);
  // Without a match the whole text is the first part. Otherwise the first match counts: "a=b=c"
  // gives "a" and "b=c".
  if (i == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, i), s.substr(i + sep.size()), true};
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A single pass over the input, so the '&' of an entity just written is not escaped again. Going
  // by bytes is enough, since these five characters never occur inside a multi-byte UTF-8
  // sequence.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace qm::text
