// The listening server mode (`quillmot serve`): builds the current folder's
// runtime through a factory, puts one pane's Server in front of it on a
// loopback listener behind the token, writes the port and pid files and
// serves until the context ends; then saves, closes and releases the lease.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/session_api.h"
#include "extension/runtime.h"
#include "event/sink.h"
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

// Removes what killed runs of the program left untouched for an hour in the
// folders of the given files (the port, pid and token files), in the repair
// records and in the system's temporary folder: only names of its own.
void SweepStartupTemporaries(const std::vector<std::string>& beside);

struct ServeFlags {
  std::string Addr = "127.0.0.1:0";
  std::string Auth;       // empty: serve.auth_mode, else "token"
  std::string TokenFile;  // empty: serve.token, else the home root's "serve-token"
  std::string PortFile;
  std::string PidFile;
};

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

// The path of the token file used when neither --token-file nor serve.token names one.
std::string DefaultTokenFile();

// Closes the process-wide history catalog without waiting for its queued
// work, within two seconds.
void CloseProcessCatalogs();

// The address to listen on: a bare port ("46799") is 127.0.0.1:46799, like
// the default; anything else as given.
std::string ListenAddress(std::string_view addr);
// Whether a listen address is this machine's only; a server on any other is
// reachable from elsewhere and warns so.
bool LoopbackAddress(std::string_view addr);

// What the server prints once it listens: the address to open and where the
// token is kept (never the token itself).
std::string OpenAddressLine(std::string_view addr, std::string_view authMode, std::string_view tokenFile);

// Serves until ctx ends; the error says what stopped the start.
Error RunServe(const Context& ctx, const ServeFlags& flags, const RuntimeFactory& factory, std::string_view version);

}  // namespace qm::serve
