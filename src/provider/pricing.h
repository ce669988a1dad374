// Per-million-token prices of one model, all in one currency.
#pragma once

#include <string>

namespace qm::provider {

struct Pricing {
  double CacheHit = 0;  // cache_hit
  double Input = 0;     // input
  double Output = 0;    // output
  // A currency code, word or sign such as "$".
  std::string Currency;  // currency

  bool operator==(const Pricing&) const = default;
};

}  // namespace qm::provider
