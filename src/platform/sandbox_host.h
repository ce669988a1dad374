// Long-lived sandboxes: one per distinct confinement (in practice per pane),
// started at its first confined command, into which every later command with
// the same confinement starts without a bubblewrap of its own. The confined
// command is then the small client of the helper program, an ordinary child
// of this program as before: waited for, timed out and killed the same way.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

// The private folder (0700) that holds the hosts' sockets, made on first
// use; "" when it cannot be had. Confined commands must never see it.
std::string SandboxHostFolder();

// The helper program: beside this program, else where the build put it;
// "" when neither is there and safe to run.
std::string SandboxHelperPath();

// The argument vector that runs command in the long-lived sandbox of
// confinement (bubblewrap's vector up to its "--", whose "--seccomp 3"
// reads the file filter names), starting that sandbox when none runs. fallback is the same
// command under a bubblewrap of its own: the client runs it when no host
// answers. None when no host can be had here (no helper, no private folder,
// a host that would not start): the caller runs fallback itself.
std::optional<std::vector<std::string>> HostedArgv(const std::vector<std::string>& confinement,
                                                   const std::string& filter,
                                                   const std::vector<std::string>& command,
                                                   const std::vector<std::string>& fallback);

// Ends the hosts whose confinement binds a folder that is gone (a closed
// pane's session folder): at once when idle, else once their commands end.
void EndStaleSandboxHosts();

// The hosts' process ids (bubblewrap's, as this program started them).
std::vector<int> SandboxHostPids();

}  // namespace qm::platform
