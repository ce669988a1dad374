#include "plugin/launch_approval.h"

#include <map>
#include <mutex>
#include <set>

namespace qm::plugin {

namespace {

const ContextKey<std::shared_ptr<LaunchApprover>> launchApproverKey{"plugin.launchApprover"};

// The launches allowed under one context (a turn, one command): a launch is
// asked once there, however many steps (a resolution, then the call) check it.
struct allowedLaunches {
  std::mutex mu;  // held while the user is asked: one question per launch
  std::set<std::string> keys;
  std::map<std::string, Error> declined;  // and the refusal each got
};
const ContextKey<std::shared_ptr<allowedLaunches>> allowedLaunchesKey{"plugin.allowedLaunches"};

}  // namespace

std::string LaunchGrantKey(const Spec& spec) {
  return spec.ConfigSource + "/" + spec.Name + "@" + LaunchIdentityDigest(spec);
}

const Error ErrLaunchDeclined = Error::Sentinel("the user declined to start the MCP server");

Context WithLaunchApprover(const Context& ctx, std::shared_ptr<LaunchApprover> approver) {
  return WithValue(WithValue(ctx, launchApproverKey, std::move(approver)), allowedLaunchesKey,
                   std::make_shared<allowedLaunches>());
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
  const auto* allowed = ctx.Value(allowedLaunchesKey);
  if (!approver || !allowed || !*allowed) return Fail(authorizeSpecLaunch(ctx, false, spec));
  const std::string key = LaunchGrantKey(spec);
  std::lock_guard lock((*allowed)->mu);
  if (auto no = (*allowed)->declined.find(key); no != (*allowed)->declined.end()) return Fail(no->second);
  if (!(*allowed)->keys.contains(key)) {
    if (Error refused = approver->ApproveLaunch(ctx, spec)) {
      if (Is(refused, ErrLaunchDeclined)) (*allowed)->declined.emplace(key, refused);
      return Fail(refused);
    }
    (*allowed)->keys.insert(key);
  }
  spec.Authorized = true;
  return spec;
}

}  // namespace qm::plugin
