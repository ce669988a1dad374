// The two bounded reviewers of a runtime: the Auto Guard reviewer that the
// recovery gate asks about plan rewrites and retries, and the goal evaluator
// that judges a goal turn the model gave no update_goal report for. Both run
// on the reviewer model; either may be missing, which is normal.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "config/config.h"
#include "event/sink.h"
#include "goaleval/session.h"
#include "netclient/proxy.h"
#include "provider/provider.h"
#include "recovery/session.h"

namespace qm::boot {

inline constexpr Duration kReviewerTimeout = std::chrono::seconds(30);

// The first non-empty of the trimmed recovery model, the trimmed guardian
// model and the runtime's model reference.
std::string reviewerModel(const config::Config& cfg, std::string_view model_ref);

// sidecar: the resolver merged with extension providers, or null; it serves
// only a model an extension owns. None when the model is not found (silently)
// or its provider does not build (logged).
std::shared_ptr<recovery::Session> newRecoveryReviewer(const provider::Resolver* sidecar, const config::Config& cfg,
                                                       std::string_view model, const netclient::ProxySpec& proxy,
                                                       const event::SinkPtr& tee);

// From the configuration only; none as for the reviewer.
std::shared_ptr<goaleval::Session> newGoalEvaluator(const config::Config& cfg, std::string_view model,
                                                    const netclient::ProxySpec& proxy, const event::SinkPtr& tee);

}  // namespace qm::boot
