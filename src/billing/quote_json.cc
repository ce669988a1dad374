#include <nlohmann/json.hpp>

#include "billing/quote.h"
#include "json/decode.h"
#include "json/record.h"
#include "json/writer.h"

namespace qm::billing {

void WriteJSON(json::Writer& w, const DisplayRequest& r) {
  w.BeginObject().KeyStringOmitEmpty("currency", r.Currency).KeyStringOmitEmpty("source", r.Source).EndObject();
}

void WriteJSON(json::Writer& w, const RateSnapshot& r) {
  w.BeginObject()
      .KeyString("base", r.Base)
      .KeyString("quote", r.Quote)
      .KeyDouble("rate", r.Rate)
      .KeyString("source", r.Source)
      .KeyString("asOf", r.AsOf)
      .KeyBoolOmitEmpty("stale", r.Stale)
      .EndObject();
}

void WriteJSON(json::Writer& w, const Valuation& v) {
  w.BeginObject().Key("money");
  WriteJSON(w, v.Money);
  w.KeyString("basis", v.Basis).KeyString("source", v.Source).KeyString("asOf", v.AsOf);
  if (v.Rate) {
    w.Key("rateSnapshot");
    WriteJSON(w, *v.Rate);
  }
  w.KeyBoolOmitEmpty("stale", v.Stale).EndObject();
}

void WriteJSON(json::Writer& w, const CostQuote& q) {
  w.BeginObject().Key("original");
  WriteJSON(w, q.Original);
  if (!q.OriginalTotals.empty()) {
    w.Key("originalTotals").BeginArray();
    for (const Money& m : q.OriginalTotals) WriteJSON(w, m);
    w.EndArray();
  }
  if (!q.Valuations.empty()) {
    w.Key("valuations").BeginObject();
    for (const auto& [code, v] : q.Valuations) {  // std::map: sorted keys, as Go writes maps
      w.Key(code);
      WriteJSON(w, v);
    }
    w.EndObject();
  }
  if (q.Selected) {
    w.Key("selected");
    WriteJSON(w, *q.Selected);
  }
  w.KeyStringOmitEmpty("billingMode", q.BillingMode)
      .KeyBool("estimated", q.Estimated)
      .KeyBool("costComplete", q.CostComplete)
      .KeyBool("displayComplete", q.DisplayComplete)
      .KeyBool("complete", q.Complete)
      .KeyStringOmitEmpty("displayStatus", q.DisplayStatus)
      .KeyStringOmitEmpty("aggregateMode", q.AggregateMode)
      .KeyStringOmitEmpty("modelRef", q.ModelRef)
      .KeyStringOmitEmpty("usageSource", q.UsageSource)
      .KeyStringOmitEmpty("pricingFingerprint", q.PricingFingerprint)
      .KeyStringOmitEmpty("rateDate", q.RateDate)
      .KeyStringOmitEmpty("incompleteReason", q.IncompleteReason)
      .KeyBoolOmitEmpty("legacyEstimate", q.LegacyEstimate)
      .KeyStringOmitEmpty("catalogSource", q.CatalogSource)
      .EndObject();
}

std::string ToJSON(const CostQuote& q) {
  json::Writer w;
  WriteJSON(w, q);
  auto out = std::move(w).Finish();
  return out ? *out : std::string();  // only non-finite numbers fail, and a quote holds none but old rates
}

namespace {

Result<Money> ReadMoney(const json::Record& r) {
  Money m;
  QM_TRY(r.String("amount", m.Amount));
  QM_TRY(r.String("currency", m.Currency));
  return m;
}

Result<RateSnapshot> ReadRateSnapshot(const json::Record& r) {
  RateSnapshot s;
  QM_TRY(r.String("base", s.Base));
  QM_TRY(r.String("quote", s.Quote));
  QM_TRY(r.Double("rate", s.Rate));
  QM_TRY(r.String("source", s.Source));
  QM_TRY(r.String("asOf", s.AsOf));
  QM_TRY(r.Bool("stale", s.Stale));
  return s;
}

// Reads a Money member into out (absent or null: unchanged).
Result<> MoneyMember(const json::Record& r, std::string_view key, Money& out) {
  return r.Object(key, "Money", "billing.Money", [&](const json::Record& sub) -> Result<> {
    QM_ASSIGN_OR_RETURN(out, ReadMoney(sub));
    return Ok();
  });
}

Result<Valuation> ReadValuation(const json::Record& r) {
  Valuation v;
  QM_TRY(MoneyMember(r, "money", v.Money));
  QM_TRY(r.String("basis", v.Basis));
  QM_TRY(r.String("source", v.Source));
  QM_TRY(r.String("asOf", v.AsOf));
  QM_TRY(r.Object("rateSnapshot", "RateSnapshot", "billing.RateSnapshot", [&](const json::Record& sub) -> Result<> {
    QM_ASSIGN_OR_RETURN(RateSnapshot s, ReadRateSnapshot(sub));
    v.Rate = std::move(s);
    return Ok();
  }));
  QM_TRY(r.Bool("stale", v.Stale));
  return v;
}

Result<CostQuote> ReadQuote(const json::Record& r) {
  CostQuote q;
  QM_TRY(MoneyMember(r, "original", q.Original));
  QM_TRY(r.Records("originalTotals", "Money", "billing.Money", [&](const json::Record& item) -> Result<> {
    QM_ASSIGN_OR_RETURN(Money m, ReadMoney(item));
    q.OriginalTotals.push_back(std::move(m));
    return Ok();
  }));
  QM_TRY(r.RecordMap("valuations", "Valuation", "billing.Valuation",
                     [&](const std::string& key, const json::Record& item) -> Result<> {
                       QM_ASSIGN_OR_RETURN(Valuation v, ReadValuation(item));
                       q.Valuations[key] = std::move(v);
                       return Ok();
                     }));
  QM_TRY(r.Object("selected", "Money", "billing.Money", [&](const json::Record& sub) -> Result<> {
    QM_ASSIGN_OR_RETURN(Money m, ReadMoney(sub));
    q.Selected = std::move(m);
    return Ok();
  }));
  QM_TRY(r.String("billingMode", q.BillingMode));
  QM_TRY(r.Bool("estimated", q.Estimated));
  QM_TRY(r.Bool("costComplete", q.CostComplete));
  QM_TRY(r.Bool("displayComplete", q.DisplayComplete));
  QM_TRY(r.Bool("complete", q.Complete));
  QM_TRY(r.String("displayStatus", q.DisplayStatus));
  QM_TRY(r.String("aggregateMode", q.AggregateMode));
  QM_TRY(r.String("modelRef", q.ModelRef));
  QM_TRY(r.String("usageSource", q.UsageSource));
  QM_TRY(r.String("pricingFingerprint", q.PricingFingerprint));
  QM_TRY(r.String("rateDate", q.RateDate));
  QM_TRY(r.String("incompleteReason", q.IncompleteReason));
  QM_TRY(r.Bool("legacyEstimate", q.LegacyEstimate));
  QM_TRY(r.String("catalogSource", q.CatalogSource));
  return q;
}

}  // namespace

Result<Money> MoneyFromJSON(const nlohmann::json& j) {
  QM_ASSIGN_OR_RETURN(json::Record r, json::Record::Root(j, "Money", "billing.Money"));
  return ReadMoney(r);
}

Result<Valuation> ValuationFromJSON(const nlohmann::json& j) {
  QM_ASSIGN_OR_RETURN(json::Record r, json::Record::Root(j, "Valuation", "billing.Valuation"));
  return ReadValuation(r);
}

Result<CostQuote> CostQuoteFromJSON(const nlohmann::json& j) {
  QM_ASSIGN_OR_RETURN(json::Record r, json::Record::Root(j, "CostQuote", "billing.CostQuote"));
  return ReadQuote(r);
}

Result<CostQuote> ParseCostQuote(std::string_view text) {
  QM_ASSIGN_OR_RETURN(nlohmann::json j, json::Decode(text));
  return CostQuoteFromJSON(j);
}

}  // namespace qm::billing
