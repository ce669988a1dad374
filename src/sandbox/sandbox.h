// The request for operating-system confinement of shell commands and confined
// servers, and the one-time escape approval asked when confinement is asked
// for but the host cannot give it. Confinement itself is the platform's
// (bubblewrap on Linux): a confined command sees the file system read-only
// except its write roots and session temporary folder, cannot see its forbidden
// read roots, and reaches the network only when its Spec allows it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/confine.h"
#include "sandbox/shell.h"

namespace qm::sandbox {

struct Spec {
  // "enforce" asks for confinement; anything else does not.
  std::string Mode;
  std::vector<std::string> WriteRoots;
  std::vector<std::string> ReadRoots;
  std::vector<std::string> AppContainerWriteRoots;
  bool DirectWrites = false;
  std::vector<std::string> ForbidReadRoots;
  bool Network = false;
  // The write roots were narrowed to the workspace's real roots.
  bool MinimalWrites = false;
  // The shell that runs the commands; an empty path means the automatic choice.
  sandbox::Shell Shell;
  // The per-session temporary folder, or empty.
  std::string SessionTemp;
  // WriteRoots as opened when the pane was built (OpenWriteRoots); when set,
  // a launch binds these and never resolves WriteRoots again.
  std::vector<platform::WriteRoot> OpenedWriteRoots;
  // Read-only inside a confined command's write roots: the repositories'
  // configuration, hooks and info folders. A path under a hidden one stays hidden.
  std::vector<std::string> ProtectedPaths;
  // Shown read-only even inside a hidden folder: the skill and plugin folders
  // whose scripts commands run.
  std::vector<std::string> ReadOnlyPaths;

  // Exactly "enforce", case included.
  bool Enforce() const { return Mode == "enforce"; }
};

struct PreparedLaunch {
  std::vector<std::string> Argv;
  bool Confined = false;
  std::string SessionTemp;
  // NAME=value entries added to the child's environment, over inherited ones.
  std::vector<std::string> Env;
};

struct EscapeRequest {
  std::string Command;
  std::string Args;  // the tool call's raw JSON arguments
  std::string Reason;
};

struct EscapeDecision {
  bool Allow = false;
  // With Allow false, a non-empty reason is the refusal text to report.
  std::string Reason;
};

// Asks whether a command may run unconfined this one time.
class EscapeApprover {
 public:
  virtual ~EscapeApprover() = default;
  virtual Result<EscapeDecision> ApproveSandboxEscape(const Context& ctx, const EscapeRequest& req) = 0;
};

// Optional second interface of an approver: the user already allowed
// unconfined runs for the whole session.
class EscapeSessionChecker {
 public:
  virtual ~EscapeSessionChecker() = default;
  virtual bool SandboxEscapeSessionAllowed(const Context& ctx, const EscapeRequest& req) = 0;
};

// The approver's session check, or null when it has none.
EscapeSessionChecker* AsEscapeSessionChecker(EscapeApprover* approver);

// The sentence callers put in front of UnavailableMessage when they refuse to
// run a command unconfined.
inline constexpr std::string_view kRefuseUnconfined =
    "bash sandbox requested but unavailable on this host; refusing to run unconfined. ";

// Why confinement is unavailable on this host.
std::string UnavailableMessage();

// Whether a launch prepared from this Spec runs confined: confinement is asked for
// and the host can give it now. The one answer to "will this command run in
// the sandbox?" for everything that decides on it (approvals included).
bool RunsConfined(const Spec& spec);
// Whether this system has an OS-level sandbox at all (it may still be
// unavailable now, bubblewrap missing say).
bool HostSupportsConfinement();

struct ConfinedCommand {
  std::vector<std::string> Argv;
  bool Confined = false;
};

// The argument vector that runs command in the shell the request names,
// confined when RunsConfined(spec); otherwise the shell's own vector.
ConfinedCommand Command(const sandbox::Shell& shell, std::string_view command, const Spec& spec);

// For a program that is not a shell command (ripgrep): argv confined as
// Command does, with the session temporary variables.
PreparedLaunch PrepareArgs(std::vector<std::string> argv, std::string_view session_temp, const Spec& spec);

// The session temporary variables, in this order.
inline constexpr std::string_view kSessionTempVars[] = {"TMPDIR", "TMP", "TEMP"};

// NAME=folder for each session temporary variable; empty for an empty folder.
std::vector<std::string> SessionTempEnv(std::string_view folder);
// The same pairs as a map; empty for an empty folder.
std::map<std::string, std::string> SessionTempEnvMap(std::string_view folder);

// Opens spec.WriteRoots once (relative entries against workspace, whose own
// links are resolved first: the user chose it), following no link; returns a
// notice for each root that stays read-only.
std::vector<std::string> OpenWriteRoots(Spec& spec, std::string_view workspace);

// The configuration, hooks and info folders of the repository at workspace
// and of the repositories found below it (submodules' included), which a
// confined command may read but not change.
std::vector<std::string> ProtectedGitPaths(std::string_view workspace);

// Files the server uses as credentials wherever they live (a token file named
// on the command line, say): hidden from every confined command from now on.
void HideFromCommands(std::string path);
std::vector<std::string> HiddenFromCommands();

// What a pane's confined commands get, as the sandbox settings view shows it.
struct PaneConfinement {
  std::vector<std::string> Hidden;
  std::vector<std::string> ReadOnly;
  // Each write root as it stands now: still the folder opened, or why not.
  std::vector<platform::WriteRoot> WriteRoots;
  platform::ConfinementFloor Floor;
};
// Remembered when a pane of workspace is built; the latest build wins.
void RecordPane(std::string_view workspace, const Spec& spec);
// The pane built last for workspace (empty lists when none was).
PaneConfinement PaneConfinementOf(std::string_view workspace);

// The environment of a confined command: the variables naming the user's
// session sockets (ssh agent, D-Bus, display) dropped.
std::vector<std::string> ConfinedEnv(std::vector<std::string> env);
// Those variables' names.
const std::vector<std::string>& SessionSocketVars();

Context WithEscapeApprover(const Context& ctx, std::shared_ptr<EscapeApprover> approver);
// The approver carried by ctx, or null.
std::shared_ptr<EscapeApprover> EscapeApproverFrom(const Context& ctx);

}  // namespace qm::sandbox
