// One authenticated SSH connection and the thread that owns it. A libssh
// session is not safe from several threads, so every libssh call on a
// connection runs on its loop thread: callers post work and wait for it.
// The loop also carries tunnels (a local socket bridged to a direct-tcpip
// or forwarded-tcpip channel), the exec channels and keepalive probes.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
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
  // A listener the server keeps on its own machine for a remote forward:
  // the channels it opens for connections there wait here until taken.
  class ForwardListener {
   public:
    // The port the server bound (the one it picked when asked for 0).
    int Port() const { return port_; }
    // The next forwarded connection's channel; an error once closed.
    Result<ssh_channel_struct*> Accept();
    // Ends Accept and asks the server to stop listening (when still connected).
    void Close();

   private:
    friend class SSHConn;
    std::weak_ptr<SSHConn> conn_;
    std::string host_;
    int port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ssh_channel_struct*> pending_;
    bool closed_ = false;
    bool push(ssh_channel_struct* ch);
    void end();
  };
  // Asks the server to listen for TCP on host:port of its machine.
  Result<std::shared_ptr<ForwardListener>> ListenForward(const std::string& host, int port);
  // Bridges fd to a channel a ForwardListener gave; Discard closes one unused.
  Result<> Bridge(platform::UniqueFd fd, ssh_channel_struct* ch);
  void Discard(ssh_channel_struct* ch);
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
  void serviceForwards();
  void addTunnel(platform::UniqueFd fd, ssh_channel_struct* ch);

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
  std::map<int, std::shared_ptr<ForwardListener>> forwardListeners_;  // loop thread only
  std::atomic<int> tunnelCount_{0};
  std::thread thread_;
};

}  // namespace qm::remote
