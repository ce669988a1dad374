// Go's strconv quoting, the form "%q" prints.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qm::text {

// strconv.Quote: a double-quoted literal; printable runes kept, \a \b \f \n \r
// \t \v \\ \" as short escapes, other control bytes as \xNN, other runes as
// \uXXXX or \UXXXXXXXX, and each invalid UTF-8 byte as \xNN.
std::string Quote(std::string_view s);
// strconv.QuoteToASCII: as Quote, but every non-ASCII rune escaped.
std::string QuoteToASCII(std::string_view s);
// strconv.QuoteRune: a single-quoted rune literal; an invalid rune reads as U+FFFD.
std::string QuoteRune(char32_t r);

// Quotes a text when formatted: fmt::format("mode {}", text::Q(m)).
// It refers to s, so use it within the formatting expression only.
struct Quoted {
  std::string_view s;
};
inline Quoted Q(std::string_view s) { return Quoted{s}; }

}  // namespace qm::text

template <>
struct fmt::formatter<qm::text::Quoted> : fmt::formatter<std::string_view> {
  auto format(const qm::text::Quoted& q, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(qm::text::Quote(q.s), ctx);
  }
};
