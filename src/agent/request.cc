// Sampling request assembly: the model-visible messages, tool schemas and
// sampling settings of one model call, fitted into a shared window and frozen.
#include <fmt/format.h>

#include "agent/agent.h"
#include "provider/normalize.h"
#include "text/strings.h"

namespace qm::agent {

namespace {

const ContextKey<std::string> responseFormatContextKey{"agent.response_format"};

}  // namespace

Context WithResponseFormat(const Context& ctx, std::string_view format) {
  std::string_view f = text::TrimSpace(format);
  if (f.empty()) return ctx;
  return WithValue(ctx, responseFormatContextKey, std::string(f));
}

std::optional<provider::ResponseFormat> responseFormatFromRequest(const Context& ctx) {
  const std::string* f = ctx.Value(responseFormatContextKey);
  if (!f || f->empty()) return std::nullopt;
  return provider::ResponseFormat{*f};
}

Result<provider::Request> Agent::buildSamplingRequest(const Context& ctx, std::string_view trigger) {
  maintenanceRequest mr;
  mr.trigger = trigger.empty() ? "pressure" : std::string(trigger);
  mr.force = mr.trigger == "overflow";
  QM_ASSIGN_OR_RETURN(preparedContext prepared, Prepare(ctx, mr));
  provider::Request req;
  QM_ASSIGN_OR_RETURN(req.Messages, interceptContextPrepare(ctx, providerProjectionList(prepared.messages)));
  if (tools_) req.Tools = tools_->Schemas();
  req.Temperature = provider::OptionalTemperature(temperature_);
  req.MaxTokens = maxOutputTokens_;
  req.ResponseFormat = responseFormatFromRequest(ctx);
  return interceptProviderRequest(ctx, std::move(req));
}

requestCalibrationShape Agent::requestShape(const provider::Request& req) const {
  auto policy = provider::SharedWindowInputPolicyOf(prov_.get());
  return requestCalibrationShapeWithPolicy(req.Messages, req.Tools, policy.ReplaysOrdinaryReasoning,
                                           policy.ReplaysResponsesItems);
}

int64_t Agent::estimatedRequestTokens(const provider::Request& req) const {
  auto cal = output_.calibration();
  return estimatedShapeTokens(requestShape(req), cal.get());
}

Result<std::pair<int64_t, bool>> Agent::effectiveOutputBudget(const provider::Request& req) const {
  int64_t window = ContextWindow();
  if (window <= 0 || !provider::SharesContextWindow(prov_.get())) return std::pair<int64_t, bool>{0, false};
  int64_t wanted = req.MaxTokens != 0 ? req.MaxTokens : output_.outputBudget;
  if (wanted <= 0) return std::pair<int64_t, bool>{0, false};
  int64_t estimate = estimatedRequestTokens(req);
  int64_t room = window - estimate - 8192;
  if (room <= 0) {
    return Fail(Error::WithCause(fmt::format("{}: estimated prompt {} leaves no shared-window output budget",
                                             kContextOverflowCompactionFailed.Message(), estimate),
                                 kContextOverflowCompactionFailed));
  }
  if (room < wanted) return std::pair<int64_t, bool>{room, true};
  return std::pair<int64_t, bool>{0, false};
}

Result<provider::Request> Agent::prepareSamplingRequest(const Context& ctx) {
  QM_ASSIGN_OR_RETURN(provider::Request req, buildSamplingRequest(ctx, "pressure"));
  auto budget = effectiveOutputBudget(req);
  if (!budget) {
    // No room left for the answer: fold as if the provider had refused, and check once more.
    auto again = buildSamplingRequest(ctx, "overflow");
    if (!again) return Fail(budget.error());
    req = std::move(*again);
    budget = effectiveOutputBudget(req);
    if (!budget) return Fail(budget.error());
  }
  if (budget->second) req.MaxTokens = budget->first;
  output_.setActiveShape(requestShape(req));
  // Built here and owned by nobody else: already frozen.
  return req;
}

}  // namespace qm::agent
