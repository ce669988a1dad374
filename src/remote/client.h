// The supervised SSH client: one connection to one host, dialled directly or
// through jump hosts, host key checked before any authentication, watched
// with keepalive probes and dialled again with exponential back-off after a
// loss. Port forwards are re-attached to every new connection.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netclient/dialer.h"
#include "remote/auth.h"
#include "remote/errors.h"
#include "remote/forward/forward.h"
#include "remote/host.h"
#include "remote/knownhosts.h"
#include "remote/sftpfs/sftpfs.h"
#include "remote/sshconn.h"

namespace qm::remote {

enum class Status { Idle = 0, Connecting = 1, Connected = 2, Reconnecting = 3, Degraded = 4, Stopped = 5 };
std::string StatusString(Status s);

struct StatusEvent {
  std::string Host;
  Status status = Status::Idle;
  int Attempt = 0;
  Error Err;
  Time At{};
};

struct KeepalivePolicy {
  Duration Interval{0};  // 0: 30 s; negative: no probes
  int MaxMisses = 0;     // <= 0: 3
  Duration Timeout{0};   // <= 0: 10 s
};

struct BackoffPolicy {
  Duration Initial{0};  // <= 0: 1 s
  double Factor = 0;    // <= 1: 2
  Duration Max{0};      // <= 0: 60 s
};

// Draws the back-off jitter.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual uint64_t Uint64() = 0;
};

struct JumpHostOptions {
  ResolvedHost Host;
  AuthOptions Auth;
};

struct Options {
  ResolvedHost Host;
  AuthOptions Auth;
  std::vector<JumpHostOptions> JumpHosts;
  std::shared_ptr<HostKeyPolicy> HostKeys;
  std::shared_ptr<netclient::StreamDialer> Dialer;
  Duration DialTimeout{0};
  KeepalivePolicy Keepalive;
  BackoffPolicy Backoff;
  Clock* clock = nullptr;
  std::shared_ptr<RandomSource> Rand;
};

// min(Initial * Factor^k, Max) with the defaults filled in.
Duration backoffDelay(const BackoffPolicy& p, int k);

class Client {
 public:
  static Result<std::unique_ptr<Client>> New(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts supervision and waits for the first connection (ctx bounds only the wait).
  Result<> Start(const Context& ctx);
  void Close();
  StatusEvent CurrentStatus();
  // Called at once with the last event when there is one; the result unsubscribes.
  std::function<void()> Subscribe(std::function<void(const StatusEvent&)> fn);
  Result<std::shared_ptr<SSHConn>> SSH();
  Result<std::shared_ptr<sftpfs::FS>> SFTP();
  Result<ExecResult> Exec(const Context& ctx, const std::string& command);
  forward::Set& Forwards() { return forwards_; }

 private:
  explicit Client(Options opts);
  struct Dialed;
  struct Bridge;
  void supervise(std::shared_ptr<std::promise<Error>> first);
  Result<Dialed> dialSSH(const Context& ctx);
  Result<std::shared_ptr<SSHConn>> newSSHClient(const Context& ctx, platform::UniqueFd fd, const ResolvedHost& host,
                                                AuthOptions& auth);
  Result<platform::UniqueFd> openStream(const Context& ctx, SSHConn* via, const ResolvedHost& host,
                                        std::vector<std::unique_ptr<Bridge>>& bridges);
  Result<std::pair<ResolvedHost, AuthOptions*>> resolveHop(const std::string& entry);
  bool sleepBackoff(const Context& ctx, int k);
  // Waits for the connection's end or ctx; false when ctx ended.
  void watch(const Context& ctx, const std::shared_ptr<SSHConn>& conn);
  void publish(Status s, int attempt, Error err);
  void teardownConn();

  Options opts_;
  Clock* clock_;
  forward::Set forwards_;

  std::mutex hubMu_;
  StatusEvent last_;
  bool published_ = false;
  uint64_t nextSub_ = 0;
  std::map<uint64_t, std::function<void(const StatusEvent&)>> subs_;

  std::mutex mu_;
  std::shared_ptr<SSHConn> conn_;
  std::vector<std::shared_ptr<SSHConn>> hops_;
  std::vector<std::unique_ptr<Bridge>> bridges_;
  std::shared_ptr<sftpfs::FS> fs_;
  bool closed_ = false;
  bool started_ = false;
  CancelFunc cancel_;
  Context sctx_;
  std::map<std::string, ResolvedHost> hopHosts_;
  std::map<std::string, AuthOptions> hopRawAuths_;
  std::map<std::string, AuthOptions> hopAuths_;
  std::thread supervisor_;
};

}  // namespace qm::remote
