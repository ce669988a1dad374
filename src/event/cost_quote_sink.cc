/*
 * Prices usage events on their way down the sink chain. The sink hands an event that has usage but
 * no quote to EnsureCostQuote, which takes one snapshot of the shared QuoteContext, asks its
 * lookups about the model and passes the result to billing::BuildQuote. Setters may run meanwhile:
 * a mutex guards the context's fields, and its functions are copied under the lock but called
 * after it is released.
 */
#include "event/cost_quote_sink.h"

#include <mutex>

#include "billing/money.h"
#include "text/strings.h"

namespace qm::event {
namespace {

constexpr std::string_view kSourceExplicit = "explicit";
constexpr std::string_view kSourceAuto = "auto";

using text::Trimmed;

bool MentionsTokenPlan(std::string_view s) { return text::ToLower(s).find("token-plan") != std::string::npos; }

class CostQuoteSink : public Sink, public AuditForwarder {
 public:
  // The base is initialised before inner_, so it receives the pointer before the move empties the
  // parameter.
  CostQuoteSink(SinkPtr inner, std::shared_ptr<const QuoteContext> ctx)
      : AuditForwarder(inner), inner_(std::move(inner)), ctx_(std::move(ctx)) {}

  void Emit(Event e) override {
    if (e.Kind == Kind::kUsage && e.Usage && !e.CostQuote) e.CostQuote = EnsureCostQuote(ctx_.get(), e);
    inner_->Emit(std::move(e));
  }

 private:
  SinkPtr inner_;
  std::shared_ptr<const QuoteContext> ctx_;
};

}  // namespace

void QuoteContext::SetDisplay(std::string_view currency) {
  std::string code = billing::NormalizeCurrency(currency);
  std::unique_lock lock(mu_);
  // Copied before code is moved into the request below. Both fields change under one lock, so a
  // reader cannot see a new currency beside an old request.
  display_currency_ = code;
  display_request_ = billing::DisplayRequest{std::move(code), std::string(kSourceExplicit)};
}

void QuoteContext::SetDisplayRequest(const billing::DisplayRequest& request) {
  std::string code = billing::NormalizeCurrency(request.Currency);
  std::string source = request.Source.empty() ? std::string(kSourceAuto) : request.Source;
  std::unique_lock lock(mu_);
  display_currency_ = code;
  display_request_ = billing::DisplayRequest{std::move(code), std::move(source)};
}

void QuoteContext::SetNow(std::function<Time()> now) {
  std::unique_lock lock(mu_);
  now_ = std::move(now);
}

void QuoteContext::SetBillingModeForModel(ModelLookup fn) {
  std::unique_lock lock(mu_);
  billing_mode_for_model_ = std::move(fn);
}

void QuoteContext::SetCatalogProviderForModel(ModelLookup fn) {
  std::unique_lock lock(mu_);
  catalog_provider_for_model_ = std::move(fn);
}

std::string QuoteContext::DisplayCurrency() const {
  std::shared_lock lock(mu_);
  return display_currency_;
}

billing::DisplayRequest QuoteContext::DisplayRequest() const {
  std::shared_lock lock(mu_);
  return display_request_;
}

QuoteContext::Snapshot QuoteContext::Snap() const {
  Snapshot s;
  std::function<Time()> now;
  {
    std::shared_lock lock(mu_);
    s.Currency = display_request_.Currency.empty() ? display_currency_ : display_request_.Currency;
    if (!display_request_.Source.empty()) {
      s.Source = display_request_.Source;
    } else {
      // Before a display setter has run, both currency and source are empty, which gives "auto".
      s.Source = s.Currency.empty() ? kSourceAuto : kSourceExplicit;
    }
    // Only copied here: a clock function that calls a setter would deadlock on mu_ if it ran
    // inside this block.
    now = now_;
  }
  s.Now = now ? now() : DefaultClock().Now();
  return s;
}

std::string QuoteContext::BillingModeFor(std::string_view model_ref) const {
  ModelLookup fn;
  {
    std::shared_lock lock(mu_);
    fn = billing_mode_for_model_;
  }
  // Trimming makes an answer of blanks count as empty, so the caller's fall-back applies.
  return fn ? Trimmed(fn(model_ref)) : std::string();
}

std::string QuoteContext::CatalogProviderFor(std::string_view model_ref) const {
  ModelLookup fn;
  {
    std::shared_lock lock(mu_);
    fn = catalog_provider_for_model_;
  }
  return fn ? Trimmed(fn(model_ref)) : std::string();
}

std::shared_ptr<const billing::CostQuote> EnsureCostQuote(const QuoteContext* ctx, const Event& e) {
  if (!e.Usage) return nullptr;
  QuoteContext::Snapshot snap;
  if (ctx) {
    // Taken before the lookups run, so a lookup that changes the display currency affects later
    // quotes, not this one.
    snap = ctx->Snap();
  } else {
    snap.Source = kSourceAuto;
    snap.Now = DefaultClock().Now();
  }

  // Usage without a price still gets a quote, so its tokens can be counted. ModelRef and
  // UsageSource are copied as they are, without the trimming and fall-backs used below.
  if (!e.Pricing) {
    auto q = std::make_shared<billing::CostQuote>();
    q->Estimated = true;
    q->DisplayStatus = billing::kStatusUnavailable;
    q->IncompleteReason = billing::kReasonNoPrice;
    q->ModelRef = e.ModelRef;
    q->UsageSource = e.UsageSource;
    return q;
  }

  std::string mode = ctx ? ctx->BillingModeFor(e.ModelRef) : std::string();
  if (mode.empty()) {
    // Either field is enough, in any letter case: "MiMo-TOKEN-PLAN/mimo-v2.5" gives
    // "subscription_equivalent".
    mode = MentionsTokenPlan(e.ModelRef) || MentionsTokenPlan(e.Source) ? "subscription_equivalent" : "payg";
  }

  // The first non-blank of UsageSource, Source and "executor" wins; " reviewer " in Source alone
  // gives "reviewer".
  std::string usage_source = Trimmed(e.UsageSource);
  if (usage_source.empty()) usage_source = Trimmed(e.Source);
  if (usage_source.empty()) usage_source = "executor";

  const provider::Usage& u = *e.Usage;
  const provider::Pricing& p = *e.Pricing;
  billing::QuoteInput in;
  // Filled by position, so the order must follow the fields of UsageTokens; the same holds for
  // RateCard below.
  in.Usage = billing::UsageTokens{u.PromptTokens,     u.CompletionTokens,       u.CacheHitTokens, u.CacheMissTokens,
                                  u.CacheWriteTokens, u.CacheWriteBilledTokens, u.Estimated};
  in.Rates = billing::RateCard{p.CacheHit, p.Input, p.Output, billing::NormalizeCurrency(p.Currency)};
  // The time of quoting, not one carried by the event; a different hour can change the price.
  in.OccurredAt = snap.Now;
  in.Display = billing::DisplayRequest{snap.Currency, snap.Source};
  in.BillingMode = std::move(mode);
  in.ModelRef = e.ModelRef;
  in.UsageSource = std::move(usage_source);
  in.ProviderKind = ctx ? ctx->CatalogProviderFor(e.ModelRef) : std::string();
  return std::make_shared<const billing::CostQuote>(billing::BuildQuote(in));
}

SinkPtr NewCostQuoteSink(SinkPtr inner, std::shared_ptr<const QuoteContext> ctx) {
  // Emit calls inner_ unchecked, so a null one must be turned away here.
  if (!inner) return NopSink();
  return std::make_shared<CostQuoteSink>(std::move(inner), std::move(ctx));
}

}  // namespace qm::event
