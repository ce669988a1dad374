#include "boot/waiting.h"

#include <array>
#include <string_view>

namespace qm::boot {
namespace {

// Hooks no part of the program fills yet; the libraries treat an empty one
// as "nothing to do", and their tests fill them.
constexpr std::array<std::string_view, 4> kWaitingHooks = {
    "extension rpcwire HandlerResponse::AfterWrite: a host handler of the sidecars that acts once its answer is "
    "written (none does yet)",
    "extension Effect::Compensate: extension sidecars (their compensatable effects)",
    "platform SetProcessFailedObserver: an embedder's renderer diagnostics; the desktop installs none",
    "remote attach Call::OnStatus: a caller that follows one attach's link status (with Call::Progress); the "
    "desktop passes an empty Call and its panes read the pool's States",
};

}  // namespace

std::vector<std::string> WaitingList(const control::Controller& c) {
  std::vector<std::string> out = c.WaitingServices();
  out.insert(out.end(), kWaitingHooks.begin(), kWaitingHooks.end());
  return out;
}

}  // namespace qm::boot
