/*
 * Turns JSON text into trees by running one scanner over it with a sink that receives each token.
 * TreeSink builds the whole value, while RawSplitSink keeps only the raw text of the top
 * container's direct members. Both note their own errors and let the scan run on, and the callers
 * look at the scan status before the sink's error, so bad syntax is reported first. Names and
 * strings pass through Unquote, which relies on the scanner having checked the escapes. The key
 * lookups at the end work on finished trees and compare names rune by rune with case folded.
 */
#include "json/decode.h"

#include <charconv>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/raw.h"
#include "json/scanner.h"
#include "base/swar.h"
#include "text/utf8.h"

namespace qm::json {
namespace {

using swar::kHigh;
using swar::kOnes;

// Expects four digits already known to be hex: whatever is not 0-9 or a-f is computed as if it
// were A-F. "00e9" gives 0xE9.
uint32_t Hex4(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = p[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v |= c - 'a' + 10;
    } else {
      v |= c - 'A' + 10;
    }
  }
  return v;
}

bool IsHex4(const unsigned char* p) {
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = p[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

namespace detail {

// The text of a string literal whose escapes the scanner has checked. Invalid
// UTF-8 bytes and unpaired surrogate escapes become U+FFFD, as in Go.
void Unquote(std::string_view body, std::string& out) {
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const auto* const end = p + body.size();
  // Written in place into room for what is left of the body: escapes and
  // valid UTF-8 never lengthen the text, only an invalid byte does (U+FFFD's
  // three bytes for one). When the room left cannot take one more, the rest
  // goes on in room for the worst case.
  size_t slack = 2;
  while (p < end) {
    const size_t from = out.size();
    const size_t left = static_cast<size_t>(end - p);
    // The callback returns the length actually used, which trims the unused room. It moves p by
    // reference, so a second round continues where the first stopped, after the from bytes already
    // written.
    out.resize_and_overwrite(from + left + slack, [&](char* buf, size_t room) {
      char* o = buf + from;
      char* const limit = buf + room;
      while (p < end) {
        const auto* const run = p;
        while (end - p >= 8) {
          uint64_t v;
          std::memcpy(&v, p, 8);
          // The XOR turns each backslash into a zero byte, and the subtraction raises the high bit
          // of a zero byte. One test thus ends the block loop on a backslash or a non-ASCII byte,
          // and the byte loop below finds its exact place.
          const uint64_t bs = v ^ (kOnes * '\\');
          if (((v & kHigh) | ((bs - kOnes) & ~bs & kHigh)) != 0) break;
          p += 8;
        }
        while (p < end && *p < 0x80 && *p != '\\') ++p;
        std::memcpy(o, run, static_cast<size_t>(p - run));
        o += p - run;
        if (p == end) break;
        if (*p == '\\') {
          const unsigned char e = p[1];
          p += 2;
          switch (e) {
            case 'b': *o++ = '\b'; break;
            case 'f': *o++ = '\f'; break;
            case 'n': *o++ = '\n'; break;
            case 'r': *o++ = '\r'; break;
            case 't': *o++ = '\t'; break;
            case 'u': {
              uint32_t cp = Hex4(p);
              p += 4;
              if (cp >= 0xD800 && cp < 0xE000) {
                uint32_t lo = 0;
                if (cp < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u' && IsHex4(p + 2) &&
                    (lo = Hex4(p + 2)) >= 0xDC00 && lo < 0xE000) {
                  cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                  p += 6;
                } else {
                  cp = 0xFFFD;
                }
              }
              o += text::PutRune(o, cp);
              break;
            }
            default: *o++ = static_cast<char>(e); break;  // " \ /
          }
          continue;
        }
        char32_t cp = 0;
        const size_t n = text::DecodeMultiByte(p, end, &cp);
        if (n != 0) {
          std::memcpy(o, p, n);
          o += n;
          p += n;
          continue;
        }
        // The room left must stay at least as large as the body left, since the other steps write
        // without checking. A replacement uses three bytes for one, hence the two extra. With the
        // first slack of 2, one invalid byte fits and a second ends the round.
        if (limit - o < (end - p) + 2) break;
        std::memcpy(o, "\xEF\xBF\xBD", 3);
        o += 3;
        ++p;
      }
      return static_cast<size_t>(o - buf);
    });
    // Gives every remaining byte room for three, the most it can turn into, so the second round
    // cannot run short. When the body is used up this is zero and the loop ends.
    slack = 2 * static_cast<size_t>(end - p);
  }
}

}  // namespace detail

namespace {

using detail::Unquote;

Error TypeError(std::string_view value, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into Go value of type {}", value, type);
}

// A number literal as the tree holds it; false when it is beyond the double
// range (a value smaller than the smallest double reads as zero, as in Go).
template <class J>
bool NumberValue(std::string_view t, J& out) {
  const char* b = t.data();
  const char* e = b + t.size();
  // Whole numbers are tried as 64-bit integers first to stay exact: signed with a minus, unsigned
  // without. 18446744073709551615 is kept as an integer, while 18446744073709551616 falls through
  // to the double below.
  if (t.find_first_of(".eE") == std::string_view::npos) {
    if (t[0] == '-') {
      int64_t v = 0;
      // As an integer this would lose its sign, so it is stored as a double.
      if (t == "-0") {
        out = -0.0;
        return true;
      }
      if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) {
        out = v;
        return true;
      }
    } else {
      uint64_t v = 0;
      if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) {
        out = v;
        return true;
      }
    }
  }
  double d = 0;
  auto r = std::from_chars(b, e, d);
  // from_chars reports too large and too small with the same code and leaves d unchanged, so the
  // literal's text has to decide.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: the decimal exponent of the first significant
    // digit tells which.
    int64_t exp10 = 0;
    const char* p = b;
    if (*p == '-') ++p;
    int64_t int_digits = 0;
    bool leading = true;
    int64_t lead_zeros_frac = 0;
    for (; p < e && *p >= '0' && *p <= '9'; ++p) {
      if (leading && *p == '0') continue;
      leading = false;
      ++int_digits;
    }
    if (p < e && *p == '.') {
      for (++p; p < e && *p >= '0' && *p <= '9'; ++p) {
        if (leading && *p == '0') {
          ++lead_zeros_frac;
        } else {
          leading = false;
        }
      }
    }
    if (p < e && (*p == 'e' || *p == 'E')) {
      ++p;
      const bool neg = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      for (; p < e; ++p) {
        exp10 = exp10 * 10 + (*p - '0');
        // Stops long before exp10 could overflow on an endless run of exponent digits; the value
        // is by then far outside the double range.
        if (exp10 > 100000) break;
      }
      if (neg) exp10 = -exp10;
    }
    // For 1e400 this is 400 + 1 = 401, so the number is refused. For 0.001e-400 it is -400 - 2 =
    // -402, so it reads as zero, with the literal's sign kept.
    const int64_t magnitude = int_digits > 0 ? exp10 + int_digits : exp10 - lead_zeros_frac;
    if (magnitude < 0) {
      out = t[0] == '-' ? -0.0 : 0.0;
      return true;
    }
    return false;
  }
  out = d;
  return true;
}

// Builds a tree from the scanner's tokens. Like Go, a number out of range is
// noted and the scan goes on, so that a later syntax error still wins.
template <class J>
struct TreeSink {
  J root;
  // The open containers, innermost last. The pointers stay valid because only the innermost one
  // gains members: a parent cannot grow, and so move its elements, until the child is popped.
  std::vector<J*> stack;
  // The name for the next value in an object. Slot uses it as soon as that value starts, so names
  // in nested objects may overwrite it.
  std::string key;
  Error err;

  // Makes the place for the next value: the root when nothing is open, a new last element in an
  // array, or the member named by key in an object. Each value must call it exactly once, or an
  // array would gain a stray null.
  J* Slot() {
    if (stack.empty()) return &root;
    J* parent = stack.back();
    if (parent->is_array()) {
      auto& arr = *parent->template get_ptr<typename J::array_t*>();
      arr.emplace_back();
      return &arr.back();
    }
    auto& obj = *parent->template get_ptr<typename J::object_t*>();
    J* slot = &obj[key];
    *slot = nullptr;  // a repeated key starts afresh
    return slot;
  }
  bool BeginObject(const char*) {
    J* s = Slot();
    *s = J::object();
    stack.push_back(s);
    return true;
  }
  bool EndObject(const char*) {
    stack.pop_back();
    return true;
  }
  bool BeginArray(const char*) {
    J* s = Slot();
    *s = J::array();
    stack.push_back(s);
    return true;
  }
  bool EndArray(const char*) {
    stack.pop_back();
    return true;
  }
  bool Key(std::string_view body, bool) {
    Unquote(body, key);
    return true;
  }
  bool String(std::string_view body, bool) {
    J* s = Slot();
    *s = typename J::string_t();
    // Unescapes straight into the string held by the tree, which saves a copy.
    Unquote(body, *s->template get_ptr<typename J::string_t*>());
    return true;
  }
  bool Number(std::string_view text) {
    J* s = Slot();
    // Only the first number out of range is kept as the error; its slot stays null, and the tree
    // is dropped once the scan ends.
    if (!NumberValue(text, *s) && !err) err = TypeError(fmt::format("number {}", text), "float64");
    return true;
  }
  bool Lit(detail::Literal kind, std::string_view) {
    J* s = Slot();
    if (kind == detail::Literal::kNull) {
      *s = nullptr;
    } else {
      *s = kind == detail::Literal::kTrue;
    }
    return true;
  }
};

Error SyntaxFailure(const detail::ScanResult& r) { return Error::Typed(SyntaxError{r.msg, r.offset}, r.msg); }

template <class J>
Result<J> DecodeImpl(std::string_view text) {
  TreeSink<J> sink;
  const detail::ScanResult r = detail::Scan(text, sink);
  if (r.status == detail::ScanStatus::kSyntax) return qm::Fail(SyntaxFailure(r));
  if (sink.err) return qm::Fail(sink.err);
  return std::move(sink.root);
}

// Splits the top-level object or array into the raw texts of its members.
struct RawSplitSink {
  bool want_object;
  const char* start = nullptr;  // of the current member value
  // How many containers are open. Values met at depth 1 are direct members of the top container;
  // deeper ones are just part of a member's text.
  size_t depth = 0;
  // Set when the top value is of the wrong kind. The scan still runs to the end, but nothing more
  // is stored.
  bool mismatch = false;
  std::string key{};
  nlohmann::json result{};
  Error err{};

  void Top(std::string_view kind) {
    mismatch = true;
    err = TypeError(kind, want_object ? "map[string]json.RawMessage" : "[]json.RawMessage");
  }
  void Store(const char* from, const char* to) {
    if (mismatch) return;
    nlohmann::json v = Raw(std::string_view(from, static_cast<size_t>(to - from)));
    if (want_object) {
      result[key] = std::move(v);
    } else {
      result.push_back(std::move(v));
    }
  }
  bool Open(bool object, const char* at) {
    if (depth == 0 && object != want_object) Top(object ? "object" : "array");
    // In {"a":[1,{}]} the [ opens at depth 1 and sets start; the inner braces move between depths
    // 2 and 3 and leave it alone. The ] returns to depth 1, and Close stores [1,{}] whole.
    if (depth == 1) start = at;
    ++depth;
    return true;
  }
  bool Close(const char* after) {
    --depth;
    if (depth == 1) Store(start, after);
    return true;
  }
  bool Scalar(std::string_view kind, const char* from, const char* to) {
    if (depth == 0) {
      // A top-level null is no mismatch: the result stays the empty container it was set to before
      // the scan.
      if (kind != "null") Top(kind);
      return true;
    }
    if (depth == 1) Store(from, to);
    return true;
  }
  bool BeginObject(const char* at) { return Open(true, at); }
  bool EndObject(const char* after) { return Close(after); }
  bool BeginArray(const char* at) { return Open(false, at); }
  bool EndArray(const char* after) { return Close(after); }
  bool Key(std::string_view body, bool) {
    // Deeper names must not touch key, since a member that is a container is stored under it only
    // when it closes.
    if (depth == 1) Unquote(body, key);
    return true;
  }
  // The body comes without its quotes, so the span is widened by one byte on each side to make the
  // raw text a complete literal.
  bool String(std::string_view body, bool) { return Scalar("string", body.data() - 1, body.data() + body.size() + 1); }
  bool Number(std::string_view text) { return Scalar("number", text.data(), text.data() + text.size()); }
  bool Lit(detail::Literal kind, std::string_view text) {
    return Scalar(kind == detail::Literal::kNull ? "null" : "bool", text.data(), text.data() + text.size());
  }
};

Result<nlohmann::json> DecodeRawSplit(std::string_view text, bool object) {
  RawSplitSink sink{object};
  sink.result = object ? nlohmann::json::object() : nlohmann::json::array();
  const detail::ScanResult r = detail::Scan(text, sink);
  if (r.status == detail::ScanStatus::kSyntax) return qm::Fail(SyntaxFailure(r));
  if (sink.err) return qm::Fail(sink.err);
  return std::move(sink.result);
}

// One rune of s at i for case folding: ASCII letters lower-cased, and the
// two non-ASCII letters whose fold orbit reaches ASCII mapped onto it.
uint32_t FoldRune(std::string_view s, size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  char32_t cp = 0;
  const size_t n = text::DecodeMultiByte(p, reinterpret_cast<const unsigned char*>(s.data()) + s.size(), &cp);
  // An invalid byte counts as one rune, U+FFFD, so any two invalid bytes compare equal.
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  if (cp == 0x212A) return 'k';
  if (cp == 0x017F) return 's';
  return cp;
}

// Without an exact hit the last folded match in iteration order wins. In {"id":1,"ID":2} a search
// for "id" finds 1 with exact_first and 2 without. The pointer refers into obj and lasts only
// while that member stays in place.
template <class J>
const J* FindKeyFoldImpl(const J& obj, std::string_view key, bool exact_first) {
  if (!obj.is_object()) return nullptr;
  const auto& members = *obj.template get_ptr<const typename J::object_t*>();
  if (exact_first) {
    auto it = members.find(typename J::string_t(key));
    if (it != members.end()) return &it->second;
  }
  const J* found = nullptr;
  for (const auto& [k, v] : members) {
    if (KeyEqualFold(k, key)) found = &v;
  }
  return found;
}

}  // namespace

Result<nlohmann::json> Decode(std::string_view text) { return DecodeImpl<nlohmann::json>(text); }
Result<nlohmann::ordered_json> DecodeOrdered(std::string_view text) { return DecodeImpl<nlohmann::ordered_json>(text); }

Result<nlohmann::json> DecodeRawObject(std::string_view text) { return DecodeRawSplit(text, true); }
Result<nlohmann::json> DecodeRawArray(std::string_view text) { return DecodeRawSplit(text, false); }

// The two sides advance separately because equal runes may differ in byte length, so comparing
// sizes up front would be wrong. Both must be used up at the end: "ab" does not match "abc".
// Non-ASCII letters other than the two FoldRune maps must match exactly.
bool KeyEqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (FoldRune(a, i) != FoldRune(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

const nlohmann::json* FindKeyFold(const nlohmann::json& obj, std::string_view key) {
  return FindKeyFoldImpl(obj, key, true);
}

const nlohmann::ordered_json* FindKeyFold(const nlohmann::ordered_json& obj, std::string_view key) {
  return FindKeyFoldImpl(obj, key, false);
}

}  // namespace qm::json
