// The guardian of a runtime: on when `[agent] guardian_model` names a
// configured model whose provider builds; off with an operator notice else.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "control/controller.h"
#include "event/sink.h"
#include "netclient/proxy.h"
#include "provider/provider.h"
#include "tool/registry.h"

namespace qm::boot {

// The tools a guardian may never use, though they may pass as read-only:
// delegation, skills and installers.
const std::vector<std::string>& guardianExcludedTools();

// The read-only tools of registry that stay on this machine.
std::shared_ptr<tool::Registry> guardianTools(const tool::Registry* registry);

// None when no guardian model is set, or it cannot start (notices go to tee).
std::shared_ptr<control::GuardianReviewer> newRuntimeGuardian(const provider::Resolver* resolver,
                                                              const std::shared_ptr<const config::Config>& cfg,
                                                              const netclient::ProxySpec& proxy,
                                                              const tool::Registry* registry,
                                                              const event::SinkPtr& tee);

}  // namespace qm::boot
