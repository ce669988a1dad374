// The Auto Guard reviewer as a runtime builds it: the model endpoint, price
// and reference its bounded questions use, where their usage goes, and how
// long one may take. The gate asks it about plan rewrites and retries.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "event/sink.h"
#include "provider/pricing.h"
#include "provider/provider.h"
#include "recovery/recovery.h"

namespace qm::recovery {

class Session : public Reviewer {
 public:
  // usage: the sink of the reviewer's usage events; tee: the controller's
  // goal-usage tee, so that reviews count toward a running goal.
  Session(provider::ProviderPtr prov, std::shared_ptr<const provider::Pricing> pricing, std::string model_ref,
          event::SinkPtr usage, event::SinkPtr tee, Duration timeout)
      : prov_(std::move(prov)),
        pricing_(std::move(pricing)),
        modelRef_(std::move(model_ref)),
        usage_(std::move(usage)),
        tee_(std::move(tee)),
        timeout_(timeout) {}

  const provider::ProviderPtr& provider() const { return prov_; }
  const std::shared_ptr<const provider::Pricing>& pricing() const { return pricing_; }
  const std::string& modelRef() const { return modelRef_; }
  const event::SinkPtr& usageSink() const { return usage_; }
  const event::SinkPtr& tee() const { return tee_; }
  Duration timeout() const { return timeout_; }
  void Close() {}

 private:
  const provider::ProviderPtr prov_;
  const std::shared_ptr<const provider::Pricing> pricing_;
  const std::string modelRef_;
  const event::SinkPtr usage_;
  const event::SinkPtr tee_;
  const Duration timeout_;
};

}  // namespace qm::recovery
