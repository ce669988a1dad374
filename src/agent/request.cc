// Sampling request assembly: the model-visible messages, tool schemas and
// sampling settings of one model call, fitted into a shared window and frozen,
// and the one recovery of a request the provider refused as too long.
#include <fmt/format.h>

#include "agent/agent.h"
#include "provider/errors.h"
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
  QM_ASSIGN_OR_RETURN(preparedContext prepared, context_.Prepare(ctx, mr));
  provider::Request req;
  QM_ASSIGN_OR_RETURN(req.Messages,
                      interceptContextPrepare(ctx, context_.Window().providerProjectionList(prepared.messages)));
  // A contextual tool that cannot be used in this turn is not offered in it.
  if (tools_) req.Tools = tools_->Schemas(exec_.withAgentContext(ctx));
  req.Temperature = provider::OptionalTemperature(temperature_);
  req.MaxTokens = maxOutputTokens_;
  req.ResponseFormat = responseFormatFromRequest(ctx);
  return interceptProviderRequest(ctx, std::move(req));
}

Result<provider::Request> Agent::prepareSamplingRequest(const Context& ctx) {
  QM_ASSIGN_OR_RETURN(provider::Request req, buildSamplingRequest(ctx, "pressure"));
  auto budget = context_.Window().effectiveOutputBudget(req);
  if (!budget) {
    // No room left for the answer: fold as if the provider had refused, and check once more.
    auto again = buildSamplingRequest(ctx, "overflow");
    if (!again) return Fail(budget.error());
    req = std::move(*again);
    budget = context_.Window().effectiveOutputBudget(req);
    if (!budget) return Fail(budget.error());
  }
  if (budget->second) req.MaxTokens = budget->first;
  context_.Window().outputState().setActiveShape(context_.Window().requestShape(req));
  // Built here and owned by nobody else: already frozen.
  return req;
}

bool Agent::recoverContextOverflow(const Context& ctx, frozenRequest& frozen, const Error& err) {
  if (frozen.overflowRecovered || !provider::IsContextOverflow(err)) return false;
  frozen.overflowRecovered = true;
  context_.Window().noteRejectedPromptTokens(context_.Window().estimatedRequestTokens(frozen.request));
  const auto& refused = frozen.request.Messages;
  const std::string before = modelVisibleFingerprint(refused);
  if (!context_.Prepare(ctx, maintenanceRequest{"overflow", "", true})) return false;
  auto rebuilt = prepareSamplingRequest(ctx);
  if (!rebuilt) return false;
  const auto& msgs = rebuilt->Messages;
  if (modelVisibleFingerprint(msgs) == before) return false;
  frozen.request = std::move(*rebuilt);
  return true;
}

}  // namespace qm::agent
