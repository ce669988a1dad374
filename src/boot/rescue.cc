/*
 * Forwards a rescue call, with its arguments and sink, to the legacy import command and drops the
 * command's return value.
 */
#include "boot/rescue.h"

#include "migration/rescue.h"

namespace qm::boot {
namespace {

class legacyRescue final : public control::LegacyRescue {
 public:
  void Rescue(std::string_view args, const event::SinkPtr& sink) override {
    (void)migration::RunLegacyRescueCommand(args, sink);
  }
};

}  // namespace

std::shared_ptr<control::LegacyRescue> newLegacyRescue() { return std::make_shared<legacyRescue>(); }

}  // namespace qm::boot
