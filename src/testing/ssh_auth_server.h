// A small SSH server on loopback over libssh's server API, for what a
// non-root sshd cannot do: password and keyboard-interactive logins. It
// records every password it is offered and accepts only the one it was given.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing {

class SSHAuthServer {
 public:
  enum class Mode { Password, KeyboardInteractive };
  SSHAuthServer(const std::filesystem::path& dir, std::string password, Mode mode);
  ~SSHAuthServer();
  SSHAuthServer(const SSHAuthServer&) = delete;
  SSHAuthServer& operator=(const SSHAuthServer&) = delete;

  int Port() const { return port_; }
  std::vector<std::string> Offered();

 private:
  void serve();
  void session(void* s);
  std::string password_;
  Mode mode_;
  int port_ = 0;
  void* bind_ = nullptr;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> offered_;
  std::thread thread_;
};

}  // namespace qm::testing
