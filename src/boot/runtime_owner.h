// The extension owner of a runtime: bound at the start of a build (the one a
// rebuild carries over, else a fresh one), handed to the write tools as
// their recorder, and the gate on which each finished build is published.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "control/controller.h"
#include "extension/runtime.h"
#include "extension_snapshot/runtime_build.h"
#include "tool_builtin/write_file.h"

namespace qm::boot {

struct boundOwner {
  Context ctx;  // the build's context, carrying the owner
  extension::RuntimeOwnerPtr owner;
  tool::builtin::WriteReceiptFunc recorder;  // each write of write_file goes on record
};

// The carried-over owner, else a new one.
boundOwner bindRuntimeOwner(const Context& ctx, extension::RuntimeOwnerPtr carried);

// Publishes generation gen on the owner's gate (expired drains swept first,
// the previous generation left draining, the drain watch armed) and tells the
// controller its generation, then copies the receipts of the generation's
// runtime set into the owner's store and records its extension side as the
// owner's published one. Nothing for generation 0.
void publishBuildResult(const extension::RuntimeOwnerPtr& owner, uint64_t gen, control::Controller* controller,
                        const extension::RuntimeBuildPtr& extensions = nullptr);

// The extension side (snapshot, graph, plan, status) of the generation the
// owner published last, which the next build of the owner plans against;
// none before its first build.
extension::RuntimeBuildPtr publishedExtensions(const extension::RuntimeOwnerPtr& owner);

}  // namespace qm::boot
