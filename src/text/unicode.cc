/*
 * Classifies code points and maps their case, using utf8proc's general categories and simple
 * mappings. Common ASCII cases are answered directly, and ValidRune screens the rest before the
 * cast to utf8proc's signed type.
 */
#include "text/unicode.h"

#include <utf8proc.h>

#include "text/utf8.h"

namespace qm::text {

bool IsPrint(char32_t r) {
  // The ASCII space is accepted up front because its category, ZS, is not listed below; other
  // spaces such as U+00A0 therefore count as not printable.
  if (r == U' ') return true;
  if (!ValidRune(r)) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO: return true;
    default: return false;
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0: return true;
  }
  // The switch has already named the white space below U+0100, so the table lookup is needed only
  // above it. U+2003 is ZS and passes; U+200B is a format character and does not.
  if (r < 0x100 || !ValidRune(r)) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return true;
    default: return false;
  }
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= U'A' && r <= U'Z') ? r + 32 : r;
  if (!ValidRune(r)) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= U'a' && r <= U'z') ? r - 32 : r;
  if (!ValidRune(r)) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

}  // namespace qm::text
