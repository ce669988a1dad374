/*
 * Picks the reviewer model and builds the two reviewer sessions from it. Both constructors first
 * look for an endpoint, meaning a provider, its price and a trimmed label, then move it into a
 * session with the shared timeout. The lookup has three outcomes that must stay apart: not found
 * gives null silently, a failed provider gives null with a warning, and success gives a session.
 */
#include "boot/reviewers.h"

#include "boot/providers.h"
#include "config/model_selection.h"
#include "log/log.h"
#include "text/strings.h"

namespace qm::boot {

namespace {

// The price is copied to the heap, so it does not depend on the lifetime of the entry; an entry
// without a price gives null.
std::shared_ptr<const provider::Pricing> reviewerPrice(const config::ProviderEntry& entry) {
  return entry.Price ? std::make_shared<const provider::Pricing>(*entry.Price) : nullptr;
}

struct reviewerEndpoint {
  provider::ProviderPtr prov;
  std::shared_ptr<const provider::Pricing> price;
  std::string ref;
};

// The configured entry of model and its provider; none when not configured,
// the provider's error when it does not build.
std::optional<Result<reviewerEndpoint>> configuredEndpoint(const config::Config& cfg, std::string_view model,
                                                           const netclient::ProxySpec& proxy) {
  auto entry = config::ResolveModel(cfg, model);
  if (!entry) return std::nullopt;
  auto prov = NewProviderWithProxy(*entry, proxy);
  // The error is wrapped rather than turned into nullopt, because callers log a failed build but
  // stay silent about an unknown model.
  if (!prov) return Result<reviewerEndpoint>(Fail(prov.error()));
  return Result<reviewerEndpoint>(
      reviewerEndpoint{std::move(*prov), reviewerPrice(*entry), text::Trimmed(entryLabel(*entry))});
}

}  // namespace

std::string reviewerModel(const config::Config& cfg, std::string_view model_ref) {
  // The recovery model wins over the guardian model, and a blank one counts as unset. With only
  // the guardian set to " local/judge " the result is "local/judge"; the fallback reference is
  // returned untrimmed.
  for (std::string_view m : {std::string_view(cfg.Agent.RecoveryModel), std::string_view(cfg.Agent.GuardianModel)}) {
    std::string t = text::Trimmed(m);
    if (!t.empty()) return t;
  }
  return std::string(model_ref);
}

std::shared_ptr<recovery::Session> newRecoveryReviewer(const provider::Resolver* sidecar, const config::Config& cfg,
                                                       std::string_view model, const netclient::ProxySpec& proxy,
                                                       const event::SinkPtr& tee) {
  std::optional<Result<reviewerEndpoint>> found;
  // A model owned by an extension is looked up through the resolver alone. If that finds no entry,
  // found stays empty and the configured providers are not tried.
  if (sidecar && !PluginRefOwner(model).empty()) {
    if (auto entry = resolveOptionalEntry(sidecar, cfg, model)) {
      provider::Selection sel;
      sel.Ref = entry->label;
      auto prov = sidecar->Resolve(sel);
      found = prov ? Result<reviewerEndpoint>(
                         reviewerEndpoint{std::move(*prov), reviewerPrice(entry->entry), text::Trimmed(entry->label)})
                   : Result<reviewerEndpoint>(Fail(prov.error()));
    }
  } else {
    found = configuredEndpoint(cfg, model, proxy);
  }
  if (!found) return nullptr;
  // The optional was tested above; this tests the result inside it.
  if (!*found) {
    log::Warn("recovery reviewer provider construction failed — rule-only recovery",
              {{"model", std::string(model)}, {"err", found->error()}});
    return nullptr;
  }
  auto& ep = **found;
  return std::make_shared<recovery::Session>(std::move(ep.prov), std::move(ep.price), std::move(ep.ref), tee, tee,
                                             kReviewerTimeout);
}

std::shared_ptr<goaleval::Session> newGoalEvaluator(const config::Config& cfg, std::string_view model,
                                                    const netclient::ProxySpec& proxy, const event::SinkPtr& tee) {
  auto found = configuredEndpoint(cfg, model, proxy);
  if (!found) return nullptr;
  if (!*found) {
    log::Warn("goal evaluator provider construction failed — goals without an update_goal report will pause",
              {{"model", std::string(model)}, {"err", found->error()}});
    return nullptr;
  }
  auto& ep = **found;
  return std::make_shared<goaleval::Session>(std::move(ep.prov), std::move(ep.price), std::move(ep.ref), tee,
                                             kReviewerTimeout);
}

}  // namespace qm::boot
