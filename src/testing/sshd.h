// Debian's OpenSSH server for tests: /usr/sbin/sshd -D -e on 127.0.0.1 with
// its own configuration, host key and authorized key in a temporary folder,
// started as the test's own user and stopped by its process group, so no
// system configuration or real home is touched.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>
#include <string>

namespace qm::testing {

// Runs a program with arguments, no shell; throws on a failed exit.
std::string RunProgram(const std::vector<std::string>& argv);
// An ed25519 key pair at path (and path.pub), with an optional passphrase.
void GenerateKey(const std::filesystem::path& path, const std::string& passphrase = "");
// A free loopback TCP port (bound and released).
int FreeLoopbackPort();

class Sshd {
 public:
  // Everything lives in dir; port 0 picks a free one. The client key
  // dir/id_ed25519 is authorized. extraEnv ("NAME=VALUE ...") joins the
  // sessions' environment beside HOME (sshd keeps only its first SetEnv line).
  explicit Sshd(const std::filesystem::path& dir, int port = 0, const std::string& extraConfig = "",
                const std::string& extraEnv = "");
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& Dir() const { return dir_; }
  // The SFTP and login home of the server's side.
  std::filesystem::path Home() const { return dir_ / "home"; }
  std::filesystem::path ClientKey() const { return dir_ / "id_ed25519"; }
  // Authorizes another public key file.
  void Authorize(const std::filesystem::path& pub);
  // A fresh host key: the server presents a different key after Restart.
  void RotateHostKey();
  // SIGKILLs the server and every connection it serves.
  void Kill();
  // SIGSTOPs the server and its connections: a peer that keeps its sockets
  // open and answers nothing, until Resume.
  void Pause();
  void Resume();
  // Starts again on the same port.
  void Start();
  bool Running() const { return pid_ > 0; }

 private:
  void writeConfig();
  std::filesystem::path dir_;
  int port_;
  std::string extra_;
  std::string env_;
  pid_t pid_ = -1;
};

}  // namespace qm::testing
