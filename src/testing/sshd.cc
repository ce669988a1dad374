/*
 * Starts a private sshd from a folder of generated keys and configuration, and controls it through
 * signals. The constructor writes the files first, then Start() forks the server and polls its
 * port until it accepts. pid_ tells whether a server is running: Start() sets it, Kill() clears
 * it, and the other controls do nothing without it.
 */
#include "testing/sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qm::testing {

namespace {

bool portOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Forks and runs argv[0], which must be a path since execv doesn't search PATH. A program that
// can't be run shows up as exit status 127.
pid_t spawn(const std::vector<std::string>& argv, bool ownGroup) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Parent and child both set the group, so it exists whichever runs first and Kill() can signal
    // it at once.
    if (ownGroup) setpgid(0, 0);
    // A test that dies takes its server along.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    // sshd -e logs to standard error, so setting this variable lets its log through.
    if (std::getenv("QM_SSHD_LOG") == nullptr) dup2(null, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  if (ownGroup) setpgid(pid, pid);
  return pid;
}

}  // namespace

// Waits for the program to end. Its output went to /dev/null, so the returned string is always
// empty.
std::string RunProgram(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv, false);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("program failed: " + argv[0]);
  return "";
}

void GenerateKey(const std::filesystem::path& path, const std::string& passphrase) {
  // ssh-keygen asks before overwriting a key, and with /dev/null as its input nobody could answer.
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + ".pub");
  RunProgram({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", "test", "-f", path.string()});
}

// Binding to port 0 makes the kernel choose a port, which getsockname then reads back. Nothing
// holds the port once the socket is closed.
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

Sshd::Sshd(const std::filesystem::path& dir, int port, const std::string& extraConfig, const std::string& extraEnv)
    : dir_(dir), port_(port != 0 ? port : FreeLoopbackPort()), extra_(extraConfig), env_(extraEnv) {
  std::filesystem::create_directories(dir_);
  std::filesystem::create_directories(Home());
  GenerateKey(dir_ / "host_ed25519");
  GenerateKey(ClientKey());
  std::filesystem::copy_file(ClientKey().string() + ".pub", dir_ / "authorized_keys",
                             std::filesystem::copy_options::overwrite_existing);
  // A root sshd needs its privilege-separation folder; a non-root one ignores it.
  if (geteuid() == 0) std::filesystem::create_directories("/run/sshd");
  writeConfig();
  Start();
}

Sshd::~Sshd() { Kill(); }

// sshd keeps the first value of most keywords, so extra_ at the end can add settings but mostly
// not override those above.
void Sshd::writeConfig() {
  std::ofstream cfg(dir_ / "sshd_config");
  cfg << "Port " << port_ << "\n"
      << "ListenAddress 127.0.0.1\n"
      << "HostKey " << (dir_ / "host_ed25519").string() << "\n"
      << "PidFile " << (dir_ / "sshd.pid").string() << "\n"
      << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\n"
      << "StrictModes no\n"
      << "UsePAM no\n"
      << "PermitRootLogin prohibit-password\n"
      << "PasswordAuthentication no\n"
      << "KbdInteractiveAuthentication no\n"
      << "AllowTcpForwarding yes\n"
      << "PermitUserEnvironment no\n"
      << "Subsystem sftp internal-sftp -d " << Home().string() << "\n"
      << "SetEnv HOME=" << Home().string() << (env_.empty() ? "" : " ") << env_ << "\n"
      << "LogLevel ERROR\n"
      << extra_;
}

// Copies only the first line of pub. sshd reads authorized_keys at each login, so a running server
// accepts the new key without a restart.
void Sshd::Authorize(const std::filesystem::path& pub) {
  std::ifstream in(pub);
  std::string line;
  std::getline(in, line);
  std::ofstream out(dir_ / "authorized_keys", std::ios::app);
  out << line << "\n";
}

void Sshd::RotateHostKey() { GenerateKey(dir_ / "host_ed25519"); }

void Sshd::Start() {
  if (pid_ > 0) return;
  pid_ = spawn({"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()}, true);
  // Waits up to 500 times 10 ms, about 5 seconds, for the port to accept.
  for (int i = 0; i < 500; ++i) {
    if (portOpen(port_)) return;
    int status = 0;
    // This waitpid has reaped the child, so pid_ is cleared to keep Kill() from signalling a pid
    // that may be reused.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("sshd exited at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // When the constructor calls Start(), a throw means no destructor, so the server must be stopped
  // here.
  Kill();
  throw std::runtime_error("sshd did not listen");
}

namespace {
// Signals every process below root (the per-connection children), deepest first.
void signalDescendants(pid_t root, int sig) {
  std::vector<pid_t> kids;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are read after the last one: "12 (a) b) S 7" gives state S and parent 7.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == root) kids.push_back(std::stoi(name));
  }
  for (pid_t k : kids) {
    // Goes down before signalling k: once k is killed, its children get another parent and
    // couldn't be found below it.
    signalDescendants(k, sig);
    ::kill(k, sig);
  }
}
}  // namespace

void Sshd::Kill() {
  if (pid_ <= 0) return;
  // Descendants come first, while the parent links still lead to them; those that left the
  // server's process group would escape the group signal. SIGKILL also ends a paused server.
  signalDescendants(pid_, SIGKILL);
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Stops the server before looking for its children, so it can't fork another one during the
// search. The kernel may still complete new TCP connections, but nothing answers on them.
void Sshd::Pause() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  signalDescendants(pid_, SIGSTOP);
}

void Sshd::Resume() {
  if (pid_ <= 0) return;
  signalDescendants(pid_, SIGCONT);
  ::kill(pid_, SIGCONT);
}

}  // namespace qm::testing
