/*
 * Turns nlohmann trees into JSON text and holds the leaf routines for strings, doubles and raw
 * nodes. Encode and EncodeIndent pass the tree and their options to a Writer, whose Finish yields
 * the text or the error. A raw node is JSON text kept in a binary value under its own subtype,
 * which lets it travel through an ordinary tree. Valid and NestingWithin build nothing: they run
 * the scanner with sinks that ignore the content, and then read the scan's status or the sink's
 * flag.
 */
#include "json/encode.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "json/scanner.h"
#include "base/swar.h"
#include "json/writer.h"
#include "text/utf8.h"

namespace qm::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes copied as they are: printable ASCII (DEL included, as in Go) except
// the quote and the backslash, and < > & unless HTML escaping is off.
struct SafeTable {
  // Indexed by byte value. Bytes from 0x80 up stay false from the zeroing initializer, so they
  // leave the fast loop and go to the UTF-8 decoder.
  bool safe[256];
  constexpr explicit SafeTable(bool html) : safe() {
    for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
    safe[static_cast<int>('"')] = false;
    safe[static_cast<int>('\\')] = false;
    if (html) {
      safe[static_cast<int>('<')] = false;
      safe[static_cast<int>('>')] = false;
      safe[static_cast<int>('&')] = false;
    }
  }
};
constexpr SafeTable kSafeHtml(true);
constexpr SafeTable kSafeText(false);

using swar::kHigh;
using swar::kOnes;

using swar::HasByte;
using swar::HasLess;

// Whether any of 8 bytes needs a closer look.
template <bool kHtml>
inline bool NeedsWork(uint64_t v) {
  // A hit only ends the word loop, and the table then finds the exact byte. A false alarm would
  // cost time, but a missed byte would be copied unescaped.
  uint64_t m = (v & kHigh) | HasLess(v, 0x20) | HasByte(v, '"') | HasByte(v, '\\');
  if constexpr (kHtml) m |= HasByte(v, '<') | HasByte(v, '>') | HasByte(v, '&');
  return m != 0;
}

template <bool kHtml>
void AppendQuotedImpl(std::string& out, std::string_view s) {
  const bool* safe = kHtml ? kSafeHtml.safe : kSafeText.safe;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  // The bytes from run up to p are accepted but not yet written. A branch that writes an escape
  // must flush first and then move run past the escaped input, or text is doubled or comes out of
  // order.
  const auto* run = p;
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run)); };
  out.push_back('"');
  for (;;) {
    while (end - p >= 8) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      if (NeedsWork<kHtml>(v)) break;
      p += 8;
    }
    while (p < end && safe[*p]) ++p;
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\f': out.append("\\f", 2); break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 6);
        }
      }
      run = ++p;
      continue;
    }
    char32_t cp = 0;
    const size_t n = text::DecodeMultiByte(p, end, &cp);
    if (n == 0) {
      flush();
      out.append("\\ufffd", 6);
      run = ++p;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flush();
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
      p += n;
      run = p;
      continue;
    }
    p += n;
  }
  flush();
  out.push_back('"');
}

// Go's 'f' format with the shortest digits: the digits that round-trip,
// zero-padded. to_chars(fixed) would print all digits of a large integral
// double (2^69 as 590295810358705651712, where Go has 590295810358705700000).
void AppendFixed(std::string& out, double v) {
  // The longest result has a sign, 17 digits, a point and e-308, which is 24 characters, so it
  // fits here and its digits fit in 20.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  if (sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  char digits[20];
  size_t nd = 0;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits[nd++] = c;
  }
  int exp = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over and a minus is left in.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < 0) {
    // 1.2345e-06 has the digits 12345 and exp -6: five zeros follow the point, giving
    // 0.0000012345.
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return;
  }
  const size_t int_len = static_cast<size_t>(exp) + 1;
  // 2^69 has 16 digits and exp 20, so int_len is 21 and five zeros are added. 123456789.125 has
  // exp 8, so the point goes in after nine digits.
  if (nd <= int_len) {
    out.append(digits, nd);
    out.append(int_len - nd, '0');
  } else {
    out.append(digits, int_len);
    out.push_back('.');
    out.append(digits + int_len, nd - int_len);
  }
}

// Copies the text without checking it, so a fault in it shows only when the node is encoded.
template <class J>
J MakeRaw(std::string_view text) {
  typename J::binary_t::container_type bytes(text.begin(), text.end());
  return J::binary(std::move(bytes), kRawSubtype);
}

template <class J>
bool IsRawImpl(const J& v) {
  if (!v.is_binary()) return false;
  const auto& b = v.get_binary();
  return b.has_subtype() && b.subtype() == kRawSubtype;
}

// The view points into v and holds only while v lives unchanged. It is empty for a node that is
// not raw and also for empty raw text; IsRaw tells them apart.
template <class J>
std::string_view RawTextImpl(const J& v) {
  if (!IsRawImpl(v)) return {};
  const auto& b = v.get_binary();
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

template <class J>
Result<std::string> EncodeImpl(const J& v, const EncodeOptions& opts) {
  Writer w(opts);
  w.Value(v);
  return std::move(w).Finish();
}

struct NullSink {
  bool BeginObject(const char*) { return true; }
  bool EndObject(const char*) { return true; }
  bool BeginArray(const char*) { return true; }
  bool EndArray(const char*) { return true; }
  bool Key(std::string_view, bool) { return true; }
  bool String(std::string_view, bool) { return true; }
  bool Number(std::string_view) { return true; }
  bool Lit(detail::Literal, std::string_view) { return true; }
};

}  // namespace

nlohmann::json Raw(std::string_view text) { return MakeRaw<nlohmann::json>(text); }
nlohmann::ordered_json RawOrdered(std::string_view text) { return MakeRaw<nlohmann::ordered_json>(text); }
bool IsRaw(const nlohmann::json& v) { return IsRawImpl(v); }
bool IsRaw(const nlohmann::ordered_json& v) { return IsRawImpl(v); }
std::string_view RawText(const nlohmann::json& v) { return RawTextImpl(v); }
std::string_view RawText(const nlohmann::ordered_json& v) { return RawTextImpl(v); }

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  if (escape_html) {
    AppendQuotedImpl<true>(out, s);
  } else {
    AppendQuotedImpl<false>(out, s);
  }
}

std::string Quote(std::string_view s, bool escape_html) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, escape_html);
  return out;
}

Result<> AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    return Failf("json: unsupported value: {}", std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf");
  }
  char buf[64];
  const double a = std::fabs(v);
  // Zero is tested first because it is below 1e-6 yet must be written as 0, not in exponent form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    size_t n = static_cast<size_t>(r.ptr - buf);
    // Go writes e-7, not e-07; positive exponents here have two digits anyway.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      // For 1e-07 the 7 moves over the 0 and n drops from 5 to 4; 1e-10 and 1e-100 do not match
      // the test.
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
  } else {
    AppendFixed(out, v);
  }
  return Ok();
}

Result<std::string> Encode(const nlohmann::json& v, const EncodeOptions& opts) { return EncodeImpl(v, opts); }
Result<std::string> Encode(const nlohmann::ordered_json& v, const EncodeOptions& opts) { return EncodeImpl(v, opts); }

Result<std::string> EncodeIndent(const nlohmann::json& v, std::string_view prefix, std::string_view indent) {
  EncodeOptions opts;
  opts.prefix = prefix;
  opts.indent = indent;
  opts.multiline = true;
  return EncodeImpl(v, opts);
}

Result<std::string> EncodeIndent(const nlohmann::ordered_json& v, std::string_view prefix, std::string_view indent) {
  EncodeOptions opts;
  opts.prefix = prefix;
  opts.indent = indent;
  opts.multiline = true;
  return EncodeImpl(v, opts);
}

bool Valid(std::string_view text) {
  NullSink sink;
  return detail::Scan(text, sink).status == detail::ScanStatus::kOk;
}

namespace {
// Stops the scan as soon as the nesting passes the limit.
struct DepthSink : NullSink {
  size_t limit = 0;
  size_t depth = 0;
  bool over = false;
  bool Open() {
    if (++depth > limit) over = true;
    return !over;
  }
  // Nothing here is virtual: these methods hide the base ones, which works because Scan is a
  // template on the sink's type.
  bool BeginObject(const char*) { return Open(); }
  bool BeginArray(const char*) { return Open(); }
  bool EndObject(const char*) { return --depth, true; }
  bool EndArray(const char*) { return --depth, true; }
};
}  // namespace

bool NestingWithin(std::string_view text, size_t max_depth) {
  DepthSink sink;
  sink.limit = max_depth;
  (void)detail::Scan(text, sink);
  // Only the flag counts, not the scan's status: [x passes with max_depth 1, while [] fails with 0
  // and a plain number passes.
  return !sink.over;
}

}  // namespace qm::json
