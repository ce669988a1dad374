/*
 * Turns the billing quote types into JSON text and back. Every record has one field-list struct
 * whose templated call operator names the keys, and the same list goes to a json::FieldWriter in
 * WriteJSON and, for the types that can be read, to a json::FieldReader in ReadRoot, so both
 * directions share one set of key names. CostQuoteFields nests the smaller lists. Text comes in
 * through ParseCostQuote, which decodes it and hands the tree to CostQuoteFromJSON, and goes out
 * through ToJSON.
 */
#include <nlohmann/json.hpp>

#include "billing/quote.h"
#include "json/decode.h"
#include "json/fields.h"
#include "json/record.h"
#include "json/writer.h"

namespace qm::billing {

namespace {

// The quote's records, one field list each for writing and reading.
struct MoneyFields {
  // V is the writing or the reading visitor. The record is const when it comes from WriteJSON and
  // mutable when it comes from ReadRoot, so the body must compile for both.
  template <class V, class M>
  void operator()(V& v, M& m) const {
    v.String("amount", m.Amount);
    v.String("currency", m.Currency);
  }
};

struct DisplayRequestFields {
  template <class V, class M>
  void operator()(V& v, M& r) const {
    v.String("currency", r.Currency, json::kOmitEmpty);
    v.String("source", r.Source, json::kOmitEmpty);
  }
};

struct RateSnapshotFields {
  template <class V, class M>
  void operator()(V& v, M& r) const {
    v.String("base", r.Base);
    v.String("quote", r.Quote);
    v.Double("rate", r.Rate);
    v.String("source", r.Source);
    v.String("asOf", r.AsOf);
    // Left out when false, so a missing key and false mean the same to a reader.
    v.Bool("stale", r.Stale, json::kOmitEmpty);
  }
};

struct ValuationFields {
  template <class V, class M>
  void operator()(V& v, M& x) const {
    // The two names after the member serve the error texts: the first shows in field errors such
    // as "Money.original.amount", the second in type errors such as "billing.CostQuote".
    v.Nested("money", x.Money, "Money", "billing.Money", MoneyFields{});
    v.String("basis", x.Basis);
    v.String("source", x.Source);
    v.String("asOf", x.AsOf);
    v.Object("rateSnapshot", x.Rate, "RateSnapshot", "billing.RateSnapshot", RateSnapshotFields{});
    v.Bool("stale", x.Stale, json::kOmitEmpty);
  }
};

struct CostQuoteFields {
  template <class V, class M>
  void operator()(V& v, M& q) const {
    // The calls' order is the order of the keys in the output, which the wire-form test compares
    // as exact text.
    v.Nested("original", q.Original, "Money", "billing.Money", MoneyFields{});
    v.Records("originalTotals", q.OriginalTotals, "Money", "billing.Money", MoneyFields{}, json::kOmitEmpty);
    v.RecordMap("valuations", q.Valuations, "Valuation", "billing.Valuation", ValuationFields{}, json::kOmitEmpty);
    v.Object("selected", q.Selected, "Money", "billing.Money", MoneyFields{});
    v.String("billingMode", q.BillingMode, json::kOmitEmpty);
    // These four flags are written even when false; an empty quote still shows all of them.
    v.Bool("estimated", q.Estimated);
    v.Bool("costComplete", q.CostComplete);
    v.Bool("displayComplete", q.DisplayComplete);
    v.Bool("complete", q.Complete);
    v.String("displayStatus", q.DisplayStatus, json::kOmitEmpty);
    v.String("aggregateMode", q.AggregateMode, json::kOmitEmpty);
    v.String("modelRef", q.ModelRef, json::kOmitEmpty);
    v.String("usageSource", q.UsageSource, json::kOmitEmpty);
    v.String("pricingFingerprint", q.PricingFingerprint, json::kOmitEmpty);
    v.String("rateDate", q.RateDate, json::kOmitEmpty);
    v.String("incompleteReason", q.IncompleteReason, json::kOmitEmpty);
    v.Bool("legacyEstimate", q.LegacyEstimate, json::kOmitEmpty);
    v.String("catalogSource", q.CatalogSource, json::kOmitEmpty);
  }
};

template <class T, class F>
Result<T> ReadRoot(const nlohmann::json& j, std::string_view type, std::string_view go_type, F fields) {
  QM_ASSIGN_OR_RETURN(json::Record r, json::Record::Root(j, std::string(type), go_type));
  T out;
  // The fields start from T's defaults, and a field of the wrong type returns its error instead of
  // a half-filled record.
  QM_TRY(json::FieldReader(r).Fill(out, fields));
  return out;
}

}  // namespace

void WriteJSON(json::Writer& w, const Money& m) { json::FieldWriter(w).Record(m, MoneyFields{}); }
void WriteJSON(json::Writer& w, const DisplayRequest& r) { json::FieldWriter(w).Record(r, DisplayRequestFields{}); }
void WriteJSON(json::Writer& w, const RateSnapshot& r) { json::FieldWriter(w).Record(r, RateSnapshotFields{}); }
void WriteJSON(json::Writer& w, const Valuation& v) { json::FieldWriter(w).Record(v, ValuationFields{}); }
void WriteJSON(json::Writer& w, const CostQuote& q) { json::FieldWriter(w).Record(q, CostQuoteFields{}); }

std::string ToJSON(const CostQuote& q) {
  json::Writer w;
  WriteJSON(w, q);
  // Finish uses up the writer. The one Double in the lists is the snapshot's rate, so an infinite
  // rate gives an empty string here.
  auto out = std::move(w).Finish();
  return out ? *out : std::string();  // only non-finite numbers fail, and a quote holds none but old rates
}

Result<Money> MoneyFromJSON(const nlohmann::json& j) {
  return ReadRoot<Money>(j, "Money", "billing.Money", MoneyFields{});
}

Result<Valuation> ValuationFromJSON(const nlohmann::json& j) {
  return ReadRoot<Valuation>(j, "Valuation", "billing.Valuation", ValuationFields{});
}

Result<CostQuote> CostQuoteFromJSON(const nlohmann::json& j) {
  return ReadRoot<CostQuote>(j, "CostQuote", "billing.CostQuote", CostQuoteFields{});
}

// Fails in two stages: text such as "{" stops in Decode, while valid JSON of the wrong shape, such
// as [1], stops in CostQuoteFromJSON.
Result<CostQuote> ParseCostQuote(std::string_view text) {
  QM_ASSIGN_OR_RETURN(nlohmann::json j, json::Decode(text));
  return CostQuoteFromJSON(j);
}

}  // namespace qm::billing
