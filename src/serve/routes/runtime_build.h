// What the runtime of a pane is built from and what one build gives the
// pane: runtime assembly stands behind RuntimeFactory, so the pane's server
// and the hub open and rebuild panes without linking it.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/session_api.h"
#include "event/sink.h"
#include "extension/runtime.h"
#include "sessiontemp/sessiontemp.h"
#include "surface/surface.h"

namespace qm::billing {
class Store;
}
namespace qm::boot {
struct BuildResult;
struct RuntimeReload;
}  // namespace qm::boot

namespace qm::serve {

// What the runtime of one pane is built from (runtime assembly's options).
struct RuntimeOptions {
  std::string Version;
  std::string Model;  // a model reference; empty: the configured default
  std::string WorkspaceRoot;
  std::string SessionDir;
  surface::Surface Surface = surface::kServe;
  event::SinkPtr Sink;  // the pane's broadcaster
  // The hub's wallet balances, shared by its panes; none: the runtime's own.
  std::shared_ptr<billing::Store> Wallets{};
  // A rebuild's: the replaced runtime's extension owner, which the new one keeps.
  extension::RuntimeOwnerPtr RuntimeOwner{};
  // A model switch's: what runtime assembly carries over from the last build.
  std::shared_ptr<const boot::RuntimeReload> Reload{};
  // An extension reload's: the assembly result of the runtime being replaced.
  // The assembly then rebuilds in full and moves the session over itself.
  std::shared_ptr<const boot::BuildResult> Replacing{};
  sessiontemp::Manager SessionTemp{};  // a rebuild's: the replaced controller's
  // The pane's: asked before a queued message starts by itself.
  std::shared_ptr<control::AutoStartHold> AutoStart{};
  // Where runtime assembly writes its warnings; standard error when null.
  std::ostream* Stderr = nullptr;
};

// The checkpoint rewind of a controller, each answer the JSON of a rewind
// plan or result. Unset operations answer that rewinding is unavailable.
struct RewindOps {
  // turn, scope (0 code, 1 conversation, 2 both).
  std::function<Result<std::string>(int64_t, int)> Prepare;
  std::function<Result<std::string>(std::string_view)> Commit;
  std::function<Result<std::string>(std::string_view)> Undo;
  std::function<Result<std::string>(std::string_view)> PrepareFile;
  // plan id, resolution ("", "keep_current" or "overwrite_checkpoint").
  std::function<Result<std::string>(std::string_view, std::string_view)> CommitFile;
};

// A load warning is told as a notice with this code; one that a later build
// no longer gives is taken back by a notice with the withdrawn code, whose
// text is the lead and the warning's own text.
inline constexpr std::string_view kLoadWarningCode = "config.load_warning";
inline constexpr std::string_view kWarningWithdrawnCode = "config.warning_withdrawn";
inline constexpr std::string_view kWarningWithdrawnLead = "no longer holds: ";

// One built runtime of a pane.
struct BuildResult {
  control::SessionAPIPtr Controller;
  std::function<void()> Close;  // after the controller's close; may be empty
  RewindOps Rewind;
  // The configuration's load warnings of this build, for GET /status.
  std::vector<std::string> LoadWarnings;
  // Runtime assembly's own result (its controller is Controller), which the
  // next rebuild starts from and carries the session out of; none for
  // runtimes made another way.
  std::shared_ptr<const boot::BuildResult> Runtime;
};

// Builds a pane's runtime; runtime assembly's BuildRuntime behind this seam.
using RuntimeFactory = std::function<Result<BuildResult>(const Context&, const RuntimeOptions&)>;

// The session folder of a workspace root: the project session folder when it
// has one, else the global one.
std::string SessionDirFor(std::string_view root);

}  // namespace qm::serve
