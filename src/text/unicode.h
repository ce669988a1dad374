// Rune classes and simple case mappings as Go's unicode package has them.
#pragma once

namespace qm::text {

// Letters, marks, numbers, punctuation, symbols and the ASCII space (unicode.IsPrint).
bool IsPrint(char32_t r);
// White space as unicode.IsSpace: '\t' '\n' '\v' '\f' '\r' ' ', U+0085, U+00A0 and
// the Unicode separators (Z categories).
bool IsSpace(char32_t r);
// Simple (one-to-one) case mappings; runes without one map to themselves.
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);

}  // namespace qm::text
