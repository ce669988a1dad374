// The far operating systems: how the platform is detected, and the command
// texts that launch, probe, stop and locate a server on a POSIX shell or in
// PowerShell. Every value placed in a command is quoted, so no path, host or
// version can change what a command does.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "remote/bootstrap/records.h"

namespace qm::remote::bootstrap {

extern const Error ErrUnsupportedRemote;  // "bootstrap: unsupported remote"

class remoteOS {
 public:
  virtual ~remoteOS() = default;
  virtual std::string Alive(int64_t pid, const StatePaths& p) const = 0;
  virtual std::string Executable() const = 0;
  virtual Result<std::string> Home(const Context& ctx, Conn& conn, sftpfs::FS& fs) const = 0;
  virtual std::string Launch(const std::string& program, const std::string& workspace, const StatePaths& p) const = 0;
  virtual std::string Locate(const std::string& extra) const = 0;
  virtual std::string Logs(const std::string& path, int lines) const = 0;
  virtual std::string NativePath(const std::string& path) const = 0;
  virtual StatePaths Paths(const std::string& home, const std::string& workspace) const = 0;
  virtual std::string Stop(int64_t pid, const StatePaths& p) const = 0;
};

std::unique_ptr<remoteOS> posixAdapter();
std::unique_ptr<remoteOS> windowsAdapter();
// windowsShell for "windows", posixShell for anything else.
std::unique_ptr<remoteOS> osFor(std::string_view os);

struct Platform {
  std::unique_ptr<remoteOS> adapter;
  std::string OS;
  std::string Arch;
  std::string Home;  // SFTP notation
};
Result<Platform> remoteFor(const Context& ctx, Conn& conn, sftpfs::FS& fs);

struct OSArch {
  std::string OS;
  std::string Arch;
};
Result<OSArch> ParseUname(std::string_view text);
Result<OSArch> ParseWindowsEnv(std::string_view text);

std::string shellQuote(std::string_view v);
std::string psQuote(std::string_view v);
// UTF-16LE, then standard Base64 with padding (PowerShell's -EncodedCommand).
std::string encodePS(std::string_view script);
std::string psCommand(std::string_view script);
std::string toSFTPPath(std::string_view p);
std::string toShellPath(std::string_view p);

std::string LaunchCommand(const std::string& program, const std::string& workspace, const StatePaths& p);
std::string ServeAliveCommand(int64_t pid, const StatePaths& p);
std::string StopCommand(int64_t pid, const StatePaths& p);
std::string LogsCommand(const std::string& path, int lines);
std::string LocateCommand(const std::string& extra);

Result<std::string> ParseVersion(std::string_view text);
bool looksLikeSemver(std::string_view text);
int CompareVersions(std::string_view a, std::string_view b);
bool meetsMinVersion(std::string_view version, std::string_view minimum);

}  // namespace qm::remote::bootstrap
