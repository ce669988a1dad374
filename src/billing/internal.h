// Helpers shared by the files of the billing package.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "billing/quote.h"

namespace qm::billing {

// Whether the cost facts of a possibly old quote are complete.
bool quoteHasCompleteCostFact(const CostQuote& q);

// The first text that is not blank, trimmed; empty when all are blank.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// The current time of the process clock.
inline Time NowUTC() { return DefaultClock().Now(); }

}  // namespace qm::billing
