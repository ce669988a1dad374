// One authenticated SSH connection and the thread that owns it. A libssh
// session is not safe from several threads, so every libssh call on a
// connection runs on its loop thread: callers post work and wait for it.
// The loop also carries tunnels (a local socket bridged to a direct-tcpip
// channel), the exec channels and keepalive probes.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "platform/unique_fd.h"

struct ssh_session_struct;
struct ssh_channel_struct;

namespace qm::remote {

struct ExecResult {
  std::string Stdout;
  std::string Stderr;
  int ExitCode = 0;
};

class SSHConn : public std::enable_shared_from_this<SSHConn> {
 public:
  // Takes a connected, authenticated session (and the socket it runs on).
  static Result<std::shared_ptr<SSHConn>> Start(ssh_session_struct* session);
  ~SSHConn();
  SSHConn(const SSHConn&) = delete;
  SSHConn& operator=(const SSHConn&) = delete;

  // Runs fn on the loop thread with the session; fails with "remote: not
  // connected" once the connection is gone.
  Result<> Run(std::function<void(ssh_session_struct*)> fn);
  // Runs fn on the loop thread before the session goes (SFTP sessions free themselves here).
  void AtClose(std::function<void(ssh_session_struct*)> fn);
  // The same without waiting; false once the connection is gone.
  bool Submit(std::function<void(ssh_session_struct*)> fn);
  // Bridges fd to a direct-tcpip channel to host:port through the server.
  // The channel is open when this returns; fd is closed on failure.
  Result<> Tunnel(platform::UniqueFd fd, const std::string& host, int port);
  // Runs a command; done is called on the loop thread (or with an error from the caller's).
  void Exec(const std::string& command, std::function<void(Result<ExecResult>)> done);
  // Sends an OpenSSH keepalive request and waits for its answer on the loop.
  void Keepalive(std::function<void(bool)> done);
  // Blocks until the connection is lost or closed.
  void WaitClosed();
  bool Closed();
  // Disconnects and joins the loop; safe to repeat.
  void Close();
  int OpenTunnels();

 private:
  explicit SSHConn(ssh_session_struct* session);
  struct TunnelState;
  struct ExecState;
  void loop();
  void serviceTunnels(const std::vector<int>& readableFds);
  void serviceExecs();

  ssh_session_struct* session_;
  platform::UniqueFd wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::function<void(ssh_session_struct*)>> atClose_;
  bool stop_ = false;
  bool closed_ = false;
  std::list<std::unique_ptr<TunnelState>> tunnels_;  // loop thread only
  std::list<std::unique_ptr<ExecState>> execs_;      // loop thread only
  std::atomic<int> tunnelCount_{0};
  std::thread thread_;
};

}  // namespace qm::remote
