// Host resolution: the target syntax, configured [[remote.hosts]] entries and
// the user's OpenSSH client configuration, turned into one ResolvedHost that a
// Client dials.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace qm::remote {

class SSHConfigSource;

struct ResolvedHost {
  std::string Name;
  std::string HostName;
  int Port = 0;
  std::string User;
  std::string IdentityFile;
  std::vector<std::string> IdentityFiles;
  bool IdentityFileNone = false;
  bool IdentitiesOnly = false;
  std::string PassphraseEnv;
  std::string PasswordEnv;
  std::vector<std::string> ProxyJump;
  std::string Workspace;
  std::string ServeInstall;
  std::vector<config::RemoteForwardEntry> Forwards;

  // host:port, the host in brackets when it holds ':'.
  std::string Addr() const;
  // [user@]host[:port] (the port only when neither 0 nor 22).
  std::string Label() const;
};

struct ParsedTarget {
  std::string User;
  std::string Host;
  int Port = 0;
};

Result<ParsedTarget> ParseTarget(std::string_view text);
std::vector<std::string> splitJumpChain(std::string_view chain);
void applyHostDefaults(ResolvedHost& h);
// A leading "~" or "~/" becomes the home folder; anything else is unchanged.
std::string expandHome(std::string_view path);

Result<ResolvedHost> ResolveHost(const config::Config* cfg, std::string_view name, SSHConfigSource* source);
Result<std::vector<ResolvedHost>> ResolveJumpHosts(const config::Config* cfg, const std::vector<std::string>& names,
                                                   SSHConfigSource* source);

}  // namespace qm::remote
