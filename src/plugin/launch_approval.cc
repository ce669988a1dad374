#include "plugin/launch_approval.h"

namespace qm::plugin {

namespace {

const ContextKey<std::shared_ptr<LaunchApprover>> launchApproverKey{"plugin.launchApprover"};

}  // namespace

const Error ErrLaunchDeclined = Error::Sentinel("the user declined to start the MCP server");

Context WithLaunchApprover(const Context& ctx, std::shared_ptr<LaunchApprover> approver) {
  return WithValue(ctx, launchApproverKey, std::move(approver));
}

std::shared_ptr<LaunchApprover> LaunchApproverFrom(const Context& ctx) {
  const auto* v = ctx.Value(launchApproverKey);
  return v ? *v : nullptr;
}

bool LaunchAwaitsApproval(const Context& ctx, const Spec& spec) {
  return spec.RequireLaunchApproval && !ResolveStoredAuthorization(ctx, spec).Authorized;
}

Result<Spec> ApproveLaunchForUse(const Context& ctx, Spec spec) {
  if (!LaunchAwaitsApproval(ctx, spec)) return ResolveStoredAuthorization(ctx, std::move(spec));
  auto approver = LaunchApproverFrom(ctx);
  if (!approver) return Fail(authorizeSpecLaunch(ctx, false, spec));
  if (Error refused = approver->ApproveLaunch(ctx, spec)) return Fail(refused);
  spec.Authorized = true;
  return spec;
}

}  // namespace qm::plugin
