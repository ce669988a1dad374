// What one bootstrap of a far kernel server shares with its callers: the
// caller's options, the result, the state file kept on the far machine, the
// paths of one workspace's far files and the connection it works through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "remote/sshconn.h"

namespace qm::remote {
class Client;
}
namespace qm::remote::sftpfs {
class FS;
}

namespace qm::remote::bootstrap {

using FetchBinaryFunc = std::function<Result<std::string>(const Context& ctx, const std::string& version,
                                                          const std::string& os, const std::string& arch)>;
using ProgressFunc = std::function<void(const std::string& step, const std::string& detail)>;

struct Options {
  std::string Workspace;
  std::string Install;  // "auto" (also when empty), "never", "upload", "npm"
  std::string LocalBinary;
  std::string LocalOS;
  std::string LocalArch;
  std::string Version;
  FetchBinaryFunc FetchBinary;
  std::string MinVersion;
  ProgressFunc Progress;
  Clock* Now = nullptr;  // the system clock when absent
};

// The state file of one workspace's server; the field list drives both
// MarshalState and UnmarshalState.
struct ServeState {
  int64_t PID = 0;
  std::string Addr;
  std::string Workspace;
  std::string Version;
  std::string TokenFile;
  std::string LogFile;
  int64_t StartedAt = 0;
};

struct ServeResult {
  ServeState State;
  std::string Token;
  std::string Workspace;  // in the far machine's own notation
};

// The far files of one workspace, in SFTP notation.
struct StatePaths {
  std::string Dir;
  std::string StateJSON;
  std::string TokenFile;
  std::string LogFile;
  std::string PortFile;
  std::string PidFile;
  std::string LockDir;
  std::string LockOwner;
};

// The bootstrap's view of one SSH connection.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<ExecResult> Exec(const Context& ctx, const std::string& command) = 0;
  virtual Result<std::shared_ptr<sftpfs::FS>> SFTP() = 0;
};

// The supervised SSH client as the bootstrap's connection.
class ClientConn final : public Conn {
 public:
  explicit ClientConn(Client& c) : c_(c) {}
  Result<ExecResult> Exec(const Context& ctx, const std::string& command) override;
  Result<std::shared_ptr<sftpfs::FS>> SFTP() override;

 private:
  Client& c_;
};

// The largest state file read back; longer ones are not state files.
inline constexpr size_t kMostStateBytes = 1 << 20;

// Two-space indentation, keys in field order, no final newline.
Result<std::string> MarshalState(const ServeState& s);
// The decoding error for text that is not a state record (bounded in size and depth).
Result<ServeState> UnmarshalState(std::string_view text);

StatePaths pathsFor(std::string_view home, std::string_view workspace);
// 32 random bytes as 64 lowercase hex digits.
Result<std::string> generateToken();

}  // namespace qm::remote::bootstrap
