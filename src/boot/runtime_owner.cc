#include "boot/runtime_owner.h"

namespace qm::boot {

boundOwner bindRuntimeOwner(const Context& ctx, extension::RuntimeOwnerPtr carried) {
  boundOwner b;
  b.owner = carried ? std::move(carried) : extension::NewRuntimeOwner();
  b.ctx = extension::ContextWithRuntimeOwner(ctx, b.owner);
  b.recorder = [owner = b.owner](const std::string& path, bool existed, std::string_view prior) {
    (void)owner->RecordFileWrite(path, existed, prior);
  };
  return b;
}

void publishBuildResult(const extension::RuntimeOwnerPtr& given, uint64_t gen, control::Controller* controller) {
  if (gen == 0) return;
  const extension::RuntimeOwnerPtr owner = given ? given : extension::defaultRuntimeOwner();
  const auto& gate = owner->Gate;
  gate->SweepAndForceExpire();
  gate->Publish(gen);
  gate->ScheduleDrainWatch();
  if (controller) controller->SetRuntimeGeneration(gen);
}

}  // namespace qm::boot
