/*
 * Works out how a text's bytes are encoded, turns them into UTF-8 for reading and turns UTF-8 back
 * into a chosen kind for writing. Detect picks a Kind, and Decode and Encode branch on it; a
 * caller that keeps the Kind from read to write puts the file back with the same byte order and
 * mark. UTF-16 is converted here by hand, while GB18030 goes through the decoder and encoder of
 * gb18030.h. No state is kept between calls.
 */
#include "fileutil/encoding/encoding.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/swar.h"
#include "fileutil/encoding/gb18030.h"
#include "fileutil/osfile.h"
#include "text/utf8.h"

namespace qm::fileutil::encoding {
namespace {

constexpr std::string_view kUTF8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kLEMark = "\xFF\xFE";
constexpr std::string_view kBEMark = "\xFE\xFF";

std::string DecodeUTF16(std::string_view data, bool little) {
  std::string out;
  // One 2-byte unit gives at most 3 bytes of UTF-8, and a surrogate pair gives 4 from 4, so half
  // as much again is enough.
  out.reserve(data.size() + data.size() / 2);
  const size_t units = data.size() / 2;  // a last odd byte is dropped
  auto unit = [&](size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(data[2 * i]);
    const auto b = static_cast<unsigned char>(data[2 * i + 1]);
    return little ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
  };
  for (size_t i = 0; i < units; ++i) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t next = unit(i + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. If next is no low surrogate, i
        // does not skip it, so it is still decoded on its own.
        text::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    // Unpaired surrogates become U+FFFD through AppendRune.
    text::AppendRune(out, u);
  }
  return out;
}

void PutUnit(std::string& out, char32_t u, bool little) {
  const auto lo = static_cast<char>(u & 0xFF);
  const auto hi = static_cast<char>((u >> 8) & 0xFF);
  if (little) {
    out.push_back(lo);
    out.push_back(hi);
  } else {
    out.push_back(hi);
    out.push_back(lo);
  }
}

std::string EncodeUTF16(std::string_view text, bool little, std::string_view mark) {
  std::string out(mark);
  out.reserve(mark.size() + text.size() * 2);
  for (size_t i = 0; i < text.size();) {
    const text::DecodedRune d = text::DecodeRune(text.substr(i));
    i += d.size;
    if (d.rune > 0xFFFF) {
      // U+1F600 leaves v = 0xF600: its top ten bits, 0x3D, give D83D and its low ten, 0x200, give
      // DE00.
      const char32_t v = d.rune - 0x10000;
      PutUnit(out, 0xD800 + (v >> 10), little);
      PutUnit(out, 0xDC00 + (v & 0x3FF), little);
    } else {
      PutUnit(out, d.rune, little);
    }
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// ASCII characters in UTF-16 have a zero high byte, at odd offsets in little-endian and even ones
// in big-endian, so zeros are counted by parity.
std::optional<Kind> DetectUTF16NoBOM(std::string_view data) {
  if (data.size() < 16) return std::nullopt;
  const size_t n = data.size() & ~size_t{1};
  size_t even_zeros = 0, odd_zeros = 0;
  for (size_t i = 0; i < n;) {
    if (n - i >= 8) {
      uint64_t v;
      std::memcpy(&v, data.data() + i, 8);
      // Eight bytes at a time while none is zero: most text has none.
      if (swar::HasZero(v) == 0) {
        // Steps of 8 keep i even, so the parity test below still tells the two bytes of a pair
        // apart.
        i += 8;
        continue;
      }
    }
    for (const size_t stop = std::min(n, i + 8); i < stop; ++i) {
      if (data[i] != 0) continue;
      if (i % 2 == 0) {
        ++even_zeros;
      } else {
        ++odd_zeros;
      }
    }
  }
  const size_t pairs = n / 2;
  // At least 30% of the pairs need a zero on the high side and at most 5% may have one on the
  // other. One stray even zero among 8 pairs fails (8 < 20); among 20 pairs it passes (20 >= 20).
  if (odd_zeros * 10 >= pairs * 3 && pairs >= even_zeros * 20) return Kind::UTF16LENoBOM;
  if (even_zeros * 10 >= pairs * 3 && pairs >= odd_zeros * 20) return Kind::UTF16BENoBOM;
  return std::nullopt;
}

// UTF8 also stands for "no mark found", as when head is too short to hold one.
Kind DetectQuick(std::string_view head) {
  if (StartsWith(head, kUTF8Mark)) return Kind::UTF8BOM;
  if (StartsWith(head, kLEMark)) return Kind::UTF16LE;
  if (StartsWith(head, kBEMark)) return Kind::UTF16BE;
  return Kind::UTF8;
}

// The order of the checks decides. PlainASCII has to reject zero bytes, or ASCII text stored as
// mark-less UTF-16 would end there as UTF8.
Kind Detect(std::string_view data) {
  // Most source text: no mark, no UTF-16 and valid UTF-8.
  if (swar::PlainASCII(data)) return Kind::UTF8;
  const Kind quick = DetectQuick(data);
  if (quick != Kind::UTF8) return quick;
  // Must precede the UTF-8 check: a zero byte is valid UTF-8, so ASCII text in UTF-16 would pass
  // that too.
  if (auto k = DetectUTF16NoBOM(data)) return *k;
  if (text::ValidUTF8(data)) return Kind::UTF8;
  // Only bytes that come back unchanged count as GB18030: an edit must not
  // rewrite bytes it did not touch.
  if (Encode(Decode(data, Kind::GB18030), Kind::GB18030) == data) return Kind::GB18030;
  return Kind::Unknown;
}

// Null for GB18030 as well when its converter cannot be opened, so callers must check the result.
std::unique_ptr<StreamDecoder> Decoder(Kind kind) {
  if (kind != Kind::GB18030) return nullptr;
  return NewGB18030Decoder();
}

std::string Decode(std::string_view data, Kind kind) {
  switch (kind) {
    // The mark is dropped by length, without a look at the bytes; min keeps substr from throwing
    // on data shorter than the mark.
    case Kind::UTF8BOM: return std::string(data.substr(std::min(data.size(), kUTF8Mark.size())));
    case Kind::UTF16LE: return DecodeUTF16(data.substr(std::min(data.size(), kLEMark.size())), true);
    case Kind::UTF16BE: return DecodeUTF16(data.substr(std::min(data.size(), kBEMark.size())), false);
    case Kind::UTF16LENoBOM: return DecodeUTF16(data, true);
    case Kind::UTF16BENoBOM: return DecodeUTF16(data, false);
    case Kind::GB18030: {
      auto d = NewGB18030Decoder();
      if (!d) return std::string(data);
      std::string out = d->Feed(data);
      out += d->Finish();
      return out;
    }
    default: return std::string(data);
  }
}

std::string DecodeToUTF8(std::string_view data) { return Decode(data, Detect(data)); }

Result<std::string> ReadFileUTF8(const std::filesystem::path& path) {
  QM_ASSIGN_OR_RETURN(std::string data, osfile::ReadFile(path));
  return DecodeToUTF8(data);
}

std::string Encode(std::string_view text, Kind kind) {
  switch (kind) {
    case Kind::UTF8BOM: {
      std::string out(kUTF8Mark);
      out.append(text);
      return out;
    }
    case Kind::UTF16LE: return EncodeUTF16(text, true, kLEMark);
    case Kind::UTF16BE: return EncodeUTF16(text, false, kBEMark);
    case Kind::UTF16LENoBOM: return EncodeUTF16(text, true, {});
    case Kind::UTF16BENoBOM: return EncodeUTF16(text, false, {});
    case Kind::GB18030: {
      if (auto out = EncodeGB18030(text)) return std::move(*out);
      return std::string(text);
    }
    default: return std::string(text);
  }
}

}  // namespace qm::fileutil::encoding
