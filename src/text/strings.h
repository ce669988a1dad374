// The few pieces of Go's strings package that ported code leans on, with Go's
// Unicode rules (white space, simple case folding, invalid bytes).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::text {

// strings.Join over any range of string-like elements.
template <class Range>
std::string Join(const Range& elems, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& e : elems) {
    if (!first) out += sep;
    first = false;
    out += std::string_view(e);
  }
  return out;
}

// A list as "%v" prints a []string: "[a b]", "[]" when empty.
std::string List(const std::vector<std::string>& items);
std::string List(const std::vector<std::string_view>& items);

// Equal under Unicode simple case folding (strings.EqualFold).
bool EqualFold(std::string_view a, std::string_view b);

// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// TrimSpace as an owned string.
inline std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }
// The runs of non-space text in s (strings.Fields).
std::vector<std::string_view> Fields(std::string_view s);

// Unicode simple case mappings; invalid UTF-8 bytes become U+FFFD as in Go.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// ASCII letters only; other bytes kept as they are.
std::string ToLowerASCII(std::string_view s);

// strings.SplitN: n > 0 gives at most n parts (the last holding the rest), n == 0
// none, n < 0 all. An empty sep splits after each UTF-8 sequence.
std::vector<std::string_view> SplitN(std::string_view s, std::string_view sep, int n);
inline std::vector<std::string_view> Split(std::string_view s, std::string_view sep) { return SplitN(s, sep, -1); }

struct CutResult {
  std::string_view before;
  std::string_view after;
  bool found = false;
};
// strings.Cut: the text around the first sep; when absent, (s, "", false).
CutResult Cut(std::string_view s, std::string_view sep);

// Whether list holds v.
inline bool ListContains(const std::vector<std::string>& list, std::string_view v) {
  for (const auto& s : list)
    if (s == v) return true;
  return false;
}

// The five characters that matter in HTML text and attribute values, as
// numeric or named references (&amp; &#39; &lt; &gt; &#34;).
std::string HTMLEscape(std::string_view s);

}  // namespace qm::text
