// The [remote] table with its [[remote.hosts]] and their forwards. Keys
// appear only as key-file paths, passphrases and passwords only as the names
// of the variables that hold them.
#include <fmt/format.h>

#include "config/render/render_internal.h"

namespace qm::config {

// Appends the remote table, then each host in list order with its forwards directly under it. With
// no hosts and the import flag off it returns before writing, so not even the table header
// appears. The order inside a host matters: TOML attaches a forwards entry to the latest host
// entry above it, and a key written after that header would belong to the forward instead of the
// host.
void renderRemoteSection(std::string& out, bool importSSHConfig, const std::vector<RemoteHostEntry>& hosts) {
  if (!importSSHConfig && hosts.empty()) return;
  out += "[remote]   # SSH remote hosts; user/global only, ./quillmot.toml cannot override\n";
  if (importSSHConfig) {
    out += "import_ssh_config = true   # offer ~/.ssh/config aliases as remote hosts\n";
  }
  for (const RemoteHostEntry& h : hosts) {
    out += "\n[[remote.hosts]]\n";
    out += "name = " + tomlQuote(h.Name) + "\n";
    out += "host = " + tomlQuote(h.Host) + "\n";
    // A port of 0 or below counts as unset and leaves no line; name and host are written even when
    // empty.
    if (h.Port > 0) out += fmt::format("port = {}\n", h.Port);
    if (!h.User.empty()) out += "user = " + tomlQuote(h.User) + "\n";
    if (!h.IdentityFile.empty()) {
      out += "identity_file = " + tomlQuote(h.IdentityFile) + "   # key file path; Quillmot never stores key material\n";
    }
    if (!h.PassphraseEnv.empty()) {
      out += "passphrase_env = " + tomlQuote(h.PassphraseEnv) + "   # env var name; value lives in Quillmot's global .env\n";
    }
    if (!h.PasswordEnv.empty()) {
      out += "password_env = " + tomlQuote(h.PasswordEnv) + "   # env var name; value lives in Quillmot's global .env\n";
    }
    if (!h.ProxyJump.empty()) out += "proxy_jump = " + tomlQuote(h.ProxyJump) + "   # OpenSSH ProxyJump chain\n";
    if (!h.Workspace.empty()) out += "workspace = " + tomlQuote(h.Workspace) + "   # default remote workspace dir\n";
    if (!h.Workspaces.empty()) {
      out += "workspaces = " + renderStringArray(h.Workspaces) + "   # the other projects on this machine\n";
    }
    if (!h.ServeInstall.empty()) out += "serve_install = " + tomlQuote(h.ServeInstall) + "   # auto|npm|upload|never\n";
    if (h.UseSSHConfig) out += "use_ssh_config = true   # layer ~/.ssh/config values under unset fields\n";
    // Must stay the last step of a host, after its own keys. Type is quoted as given, without a
    // check against the two kinds named in the remark.
    for (const RemoteForwardEntry& f : h.Forwards) {
      out += "\n[[remote.hosts.forwards]]\n";
      out += "type = " + tomlQuote(f.Type) + "   # local (-L) | remote (-R)\n";
      out += "bind = " + tomlQuote(f.Bind) + "\n";
      out += "target = " + tomlQuote(f.Target) + "\n";
    }
  }
  out += "\n";
}

}  // namespace qm::config
