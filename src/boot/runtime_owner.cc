/*
 * Keeps a process-wide table, under one mutex, from each owner to the extension side it published
 * last. Binding opens a build and shares one owner between the context, the recorder and the
 * result. Publishing closes the build: it moves the owner's gate on and then writes the table,
 * which the next build reads back.
 */
#include "boot/runtime_owner.h"

#include <map>
#include <mutex>

namespace qm::boot {

boundOwner bindRuntimeOwner(const Context& ctx, extension::RuntimeOwnerPtr carried) {
  boundOwner b;
  b.owner = carried ? std::move(carried) : extension::NewRuntimeOwner();
  b.ctx = extension::ContextWithRuntimeOwner(ctx, b.owner);
  // The closure holds its own shared pointer, so the owner lives as long as a copy of the recorder
  // does.
  b.recorder = [owner = b.owner](const std::string& path, bool existed, std::string_view prior) {
    (void)owner->RecordFileWrite(path, existed, prior);
  };
  return b;
}

namespace {

// Each live owner's published extension side; entries of owners gone are
// dropped at the next publication.
struct publishedRecord {
  // Weak, so that the table does not keep an owner alive.
  std::weak_ptr<extension::RuntimeOwner> owner;
  extension::RuntimeBuildPtr extensions;
};
std::mutex publishedMu;
std::map<const extension::RuntimeOwner*, publishedRecord> publishedByOwner;

void recordPublished(const extension::RuntimeOwnerPtr& owner, extension::RuntimeBuildPtr extensions) {
  std::lock_guard lock(publishedMu);
  std::erase_if(publishedByOwner, [](const auto& e) { return e.second.owner.expired(); });
  publishedByOwner[owner.get()] = {owner, std::move(extensions)};
}

}  // namespace

extension::RuntimeBuildPtr publishedExtensions(const extension::RuntimeOwnerPtr& owner) {
  if (!owner) return nullptr;
  std::lock_guard lock(publishedMu);
  auto it = publishedByOwner.find(owner.get());
  // A new owner can get the address of one that is gone; comparing the locked pointer keeps it
  // from inheriting the old record.
  if (it == publishedByOwner.end() || it->second.owner.lock() != owner) return nullptr;
  return it->second.extensions;
}

void publishBuildResult(const extension::RuntimeOwnerPtr& given, uint64_t gen, control::Controller* controller,
                        const extension::RuntimeBuildPtr& extensions) {
  if (gen == 0) return;
  const extension::RuntimeOwnerPtr owner = given ? given : extension::defaultRuntimeOwner();
  const auto& gate = owner->Gate;
  gate->SweepAndForceExpire();
  gate->Publish(gen);
  gate->ScheduleDrainWatch();
  if (controller) controller->Lifecycle().generations().set(gen);
  if (!extensions) return;
  if (extensions->Set && owner->Receipts) owner->Receipts->IngestScope(extensions->Set->Scope().get());
  recordPublished(owner, extensions);
}

}  // namespace qm::boot
