// Money as an exact count of nano-units with its currency. Amounts in
// different currencies are never added and nothing here converts between them.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::json {
class Writer;
}

namespace qm::billing {

// A signed count of nano-units (nine decimals); arithmetic saturates at the
// int64 bounds instead of wrapping.
class Amount {
 public:
  static constexpr int64_t kNanosPerUnit = 1'000'000'000;

  constexpr Amount() = default;
  constexpr explicit Amount(int64_t nanos) : nanos_(nanos) {}

  constexpr int64_t Nanos() const { return nanos_; }
  // Decimal text without trailing zeros: "0.0123", "12", "-3.5".
  std::string String() const;
  double Float64() const;
  Amount Add(Amount other) const;
  // The exact product with the rate's binary value, rounded; 0 for a zero,
  // NaN or infinite rate.
  Amount MulRate(double rate) const;

  friend constexpr auto operator<=>(Amount, Amount) = default;

 private:
  int64_t nanos_ = 0;
};

// Decimals with an optional exponent ("-0.25", "1.5e-3") or a fraction of two
// integers ("1/3"), rounded to the nearest nano-unit, halves away from zero.
// Empty text is 0. Other text fails with `billing: invalid amount "x"`.
Result<Amount> NewAmountFromString(std::string_view text);
// The float's exact binary value, rounded the same way; NaN and infinities are 0.
Amount NewAmountFromFloat(double f);

struct Money {
  std::string Amount;    // "amount": decimal text as Amount::String writes it
  std::string Currency;  // "currency": normally a normalised code; may be empty

  // The parsed amount; 0 when the text does not parse.
  billing::Amount AmountValue() const;
  bool IsZero() const;
  double Float64() const;

  bool operator==(const Money&) const = default;
};

Money MoneyOf(Amount amount, std::string_view currency);

// Sums two amounts of one currency; a side without a currency takes the
// other's. Two sides without a currency give "0" without a currency.
// Different currencies fail with "billing: cannot add CNY and USD".
Result<Money> AddMoney(const Money& a, const Money& b);

// The first normalises to a non-empty code and the second to the same.
bool SameCurrency(std::string_view a, std::string_view b);

// "rmb", "¥", "yuan" -> "CNY"; "us$", "$" -> "USD"; "yen" -> "JPY"; three
// ASCII letters upper-cased; anything else trimmed but kept.
std::string NormalizeCurrency(std::string_view text);
// The sign printed before an amount: "¥" (also for no currency), "$", "€",
// "£", or a three-letter code and a space; other text is returned as given.
std::string CurrencySymbol(std::string_view text);

// {"amount":...,"currency":...}, both always written.
void WriteJSON(json::Writer& w, const Money& m);

}  // namespace qm::billing
