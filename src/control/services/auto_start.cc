/*
 * Implements the stateless hold that answers yes at once, without taking a lock or waiting.
 */
#include "control/services/auto_start.h"

namespace qm::control {
namespace {

class startAtOnce final : public AutoStartHold {
 public:
  bool MayStartQueued() override { return true; }
};

}  // namespace

std::shared_ptr<AutoStartHold> StartQueuedAtOnce() { return std::make_shared<startAtOnce>(); }

}  // namespace qm::control
