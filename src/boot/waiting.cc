#include "boot/waiting.h"

#include <array>
#include <string_view>

namespace qm::boot {
namespace {

// Hooks no part of the program fills yet; the libraries treat an empty one
// as "nothing to do", and their tests fill them.
constexpr std::array<std::string_view, 9> kWaitingHooks = {
    "extension rpcwire Options::BeforeRequest, Options::BeforeNotification, HandlerResponse::AfterWrite: "
    "extension sidecars (the runtime build starting the sidecar manager)",
    "extension Effect::Compensate: extension sidecars (their compensatable effects)",
    "extension Builder::Activate: the runtime build starting the sidecar manager (its runtime set)",
    "extension sidecar Options::OnCrash and Client::SetCrashCallback (onCrash): the runtime build starting the "
    "sidecar manager",
    "extension PublishGate::RegisterDrainCancel: runtime rebuild (the old turn and MCP host)",
    "extension HostStreamRegistry: the agent's provider streams (runtime rebuild)",
    "extension dispatch Options::Clients and Options::Warn, uihub Hub emit, requestFn, warn and "
    "Hub::SetResolver, providerext Resolver Options::Clients: the runtime build starting the sidecar manager "
    "(dispatcher, UI hub and provider bridge)",
    "platform SetProcessFailedObserver: an embedder's renderer diagnostics; the desktop installs none",
    "remote attach Call::Progress and Call::OnStatus (OnStatus): a caller that follows one attach; the desktop "
    "passes an empty Call and its panes read the pool's States",
};

}  // namespace

std::vector<std::string> WaitingList(const control::Controller& c) {
  std::vector<std::string> out = c.WaitingServices();
  out.insert(out.end(), kWaitingHooks.begin(), kWaitingHooks.end());
  return out;
}

}  // namespace qm::boot
