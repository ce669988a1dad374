// The decorator that gives every usage event its cost quote before the event
// reaches the usage recorder and the broadcaster. It sits inside the
// synchronising sink, so it sees one call at a time.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "billing/quote.h"
#include "event/sink.h"

namespace qm::event {

// What a quote needs besides the event. Read by sinks and wire encoders while
// setters run; the configured functions are always called with no lock held,
// so they may take locks of their own.
class QuoteContext {
 public:
  using ModelLookup = std::function<std::string(std::string_view model_ref)>;

  // Stores the normalised currency as an explicit request.
  void SetDisplay(std::string_view currency);
  // Stores the request with its currency normalised ("auto" for no source).
  void SetDisplayRequest(const billing::DisplayRequest& request);
  // The clock; unset means the process clock.
  void SetNow(std::function<Time()> now);
  // The billing mode of a model ("payg", "subscription_equivalent"), empty when unknown.
  void SetBillingModeForModel(ModelLookup fn);
  // The official price catalog's provider of a model, empty when none.
  void SetCatalogProviderForModel(ModelLookup fn);

  std::string DisplayCurrency() const;
  billing::DisplayRequest DisplayRequest() const;

  // Taken once per quote.
  struct Snapshot {
    std::string Currency;
    std::string Source;
    Time Now{};
  };
  Snapshot Snap() const;
  // The lookups with their answers trimmed; empty without a function.
  std::string BillingModeFor(std::string_view model_ref) const;
  std::string CatalogProviderFor(std::string_view model_ref) const;

 private:
  mutable std::shared_mutex mu_;
  std::string display_currency_;
  billing::DisplayRequest display_request_;
  std::function<Time()> now_;
  ModelLookup billing_mode_for_model_;
  ModelLookup catalog_provider_for_model_;
};

// The quote of a usage event: none without Usage; the unpriced quote ("no_price")
// without Pricing; otherwise BuildQuote at the context's display currency and
// time. A null context values with no display currency at the current time.
std::shared_ptr<const billing::CostQuote> EnsureCostQuote(const QuoteContext* ctx, const Event& e);

// Fills CostQuote of usage events that have Usage and no quote yet, passes
// every event on and forwards the ten audits. Without an inner sink the
// result is NopSink(). The context may be null.
SinkPtr NewCostQuoteSink(SinkPtr inner, std::shared_ptr<const QuoteContext> ctx);

}  // namespace qm::event
