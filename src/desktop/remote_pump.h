// The event pump of a pane on another machine: the far kernel's event
// stream read through the tunnel and handed to the window under the pane's
// own event name, resumed with Last-Event-ID after every break.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "serve/hub/hub.h"

namespace qm::desktop {

inline constexpr auto kRemotePumpMaxBackoff = std::chrono::seconds(30);

using EmitFunc = std::function<void(std::string_view name, std::string_view text)>;

struct streamResult {
  int64_t lastID = 0;
  Error err;
};

// One stream from resume on; returns its highest id (0 when none) and why it ended.
streamResult streamRemoteEvents(const Context& ctx, const serve::RemoteEndpoint& ep, int64_t resume,
                                const std::string& name, const EmitFunc& emit);
// Streams until ctx ends, waiting 1 s after a stream that advanced, else
// 1, 2, 4, 8, 16, then 30 s.
void pumpRemoteEvents(const Context& ctx, const serve::RemoteEndpoint& ep, const std::string& paneID,
                      const EmitFunc& emit, Clock* clock = nullptr);

}  // namespace qm::desktop
