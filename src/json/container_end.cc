/*
 * Finds where a JSON container ends by counting brackets, with each string inside handed to
 * StringClose so that brackets in its text do not count.
 */
#include "json/container_end.h"

#include <cstdint>
#include <cstring>

#include "base/swar.h"

namespace qm::json {

size_t StringClose(std::string_view text, size_t from) {
  const char* const p = text.data();
  const size_t n = text.size();
  size_t i = from;
  while (i < n) {
    while (n - i >= 8) {
      uint64_t v;
      std::memcpy(&v, p + i, 8);
      if (swar::HasByte(v, '"') | swar::HasByte(v, '\\')) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] == '"') return i;
    // Stepping over two bytes keeps an escaped quote from closing the string; a final backslash
    // leaves i at n + 1, which the outer test catches before n - i could wrap.
    i += p[i] == '\\' ? 2 : 1;
  }
  return std::string_view::npos;
}

size_t ContainerEnd(std::string_view text, size_t start) {
  int depth = 0;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = StringClose(text, i + 1);
      if (i == std::string_view::npos) return i;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace qm::json
