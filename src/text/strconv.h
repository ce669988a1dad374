// Number and boolean parsing and float formatting as Go's strconv does them,
// with its error texts ("strconv.Atoi: parsing \"x\": invalid syntax").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::text {

// The causes every parse error wraps; branch with Is(err, ErrSyntax).
extern const Error ErrSyntax;  // "invalid syntax"
extern const Error ErrRange;   // "value out of range"

// base 0 takes the base from a prefix (0b, 0o, 0x, 0) and allows '_' between
// digits; otherwise base is 2..36. bitSize 0 means 64.
Result<int64_t> ParseInt(std::string_view s, int base = 10, int bitSize = 64);
Result<uint64_t> ParseUint(std::string_view s, int base = 10, int bitSize = 64);
// ParseInt(s, 10, 64) reporting as "strconv.Atoi".
Result<int64_t> Atoi(std::string_view s);
// Decimal and hexadecimal ("0x1.8p1") forms, "inf", "infinity", "nan" in any
// case; bitSize 32 rounds to float. Overflow gives ErrRange, underflow gives 0.
Result<double> ParseFloat(std::string_view s, int bitSize = 64);
// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
Result<bool> ParseBool(std::string_view s);

// strconv.FormatFloat for the formats 'e', 'E', 'f', 'g', 'G'; prec -1 gives the
// shortest text that reads back as the same value of the given bitSize.
std::string FormatFloat(double f, char fmt, int prec, int bitSize = 64);

}  // namespace qm::text
