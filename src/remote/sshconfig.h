// The effective OpenSSH client settings of an alias: `ssh -G` first, a small
// first-match parser of the user's file when ssh is not installed, and the
// aliases the file and its includes name.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qm::remote {

struct EffectiveSSHConfig {
  std::string HostName;
  std::string User;
  int Port = 0;
  std::vector<std::string> IdentityFiles;
  bool IdentityFileNone = false;
  std::string ProxyJump;
  bool IdentitiesOnly = false;
};

struct ImportedHost {
  std::string Alias;
  std::string HostName;
  std::string User;
  int Port = 0;
  std::string IdentityFile;
  std::string ProxyJump;
};

// One Host block of a parsed file: its patterns and its settings in order.
struct SSHConfigBlock {
  std::vector<std::string> Patterns;
  std::vector<std::pair<std::string, std::string>> Settings;  // key lower-cased
};

struct ParsedSSHConfig {
  std::vector<SSHConfigBlock> Blocks;  // the first has no patterns (settings before any Host)
  // The first value of key for alias; "" when none.
  std::string Get(std::string_view alias, std::string_view key) const;
  std::vector<std::string> GetAll(std::string_view alias, std::string_view key) const;
};

// Bounds on what is read from outside: lines, files and include depth.
inline constexpr size_t kSSHConfigMaxLine = 64 * 1024;
inline constexpr size_t kSSHConfigMaxBytes = 4 * 1024 * 1024;
inline constexpr int kSSHConfigMaxDepth = 5;

// `ssh -G` output (key value lines) to settings; alias fills an empty HostName.
Result<EffectiveSSHConfig> parseOpenSSHEffectiveConfig(std::string_view output, std::string_view alias);
// The Host blocks of a file's text (Include is not followed here).
ParsedSSHConfig parseSSHConfigText(std::string_view text);
// Aliases named by the Host lines of one file's text; include is given each
// Include pattern and answers the aliases of the files it names.
Result<std::vector<std::string>> aliasesOfText(
    std::string_view text, const std::function<std::vector<std::string>(const std::string&)>& include);
// Aliases named by Host lines, following Include up to kSSHConfigMaxDepth.
Result<std::vector<std::string>> discoverSSHAliases(const std::string& path, int depth,
                                                   std::vector<std::string>& visited);
// OpenSSH pattern matching: "*", "?" and comma lists with "!" negation.
bool matchSSHPattern(std::string_view pattern, std::string_view name);

class SSHConfigSource {
 public:
  using Resolver = std::function<Result<std::string>(const Context&, const std::string& alias)>;

  std::optional<ParsedSSHConfig> parsed;
  std::string path;
  std::string sshGPath;  // handed to `ssh -G -F`; "" lets ssh read its own files
  std::vector<std::string> aliases;
  Resolver resolver;  // runs `ssh -G`

  Result<EffectiveSSHConfig> EffectiveWithError(std::string_view alias);
  std::vector<ImportedHost> Aliases() const;

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<EffectiveSSHConfig, Error>> cache_;
};

// `ssh -G [-F path] -- alias`, no shell, bounded by ctx; "ssh -G %q: %w".
Result<std::string> runOpenSSHEffectiveConfig(const Context& ctx, const std::string& configPath,
                                              const std::string& alias);
// The marker of a failure to find the ssh program.
extern const Error ErrSSHNotFound;

Result<std::unique_ptr<SSHConfigSource>> LoadUserSSHConfig();
Result<std::unique_ptr<SSHConfigSource>> LoadSSHConfig(const std::string& path);

}  // namespace qm::remote
