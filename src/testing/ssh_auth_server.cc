/*
 * Runs one libssh listener on a background thread that serves clients one after another until the
 * destructor stops it. The constructor binds before starting the thread, so a client can connect
 * as soon as it returns. Each session records the passwords it is offered in offered_, which the
 * test's thread reads through Offered() under the same mutex.
 */
#include "testing/ssh_auth_server.h"

#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "testing/sshd.h"

// The message-based server API is the one libssh 0.10 offers for password checks.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qm::testing {

SSHAuthServer::SSHAuthServer(const std::filesystem::path& dir, std::string password, Mode mode)
    : password_(std::move(password)), mode_(mode), port_(FreeLoopbackPort()) {
  std::filesystem::create_directories(dir);
  GenerateKey(dir / "auth_host_ed25519");
  ssh_bind b = ssh_bind_new();
  std::string key = (dir / "auth_host_ed25519").string();
  unsigned int port = static_cast<unsigned int>(port_);
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_BINDPORT, &port);
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_HOSTKEY, key.c_str());
  // A constructor that throws never gets its destructor run, so the listener must be freed here.
  if (ssh_bind_listen(b) != SSH_OK) {
    ssh_bind_free(b);
    throw std::runtime_error("ssh_bind_listen failed");
  }
  // Set before the thread starts, because serve() reads bind_ without a lock.
  bind_ = b;
  thread_ = std::thread([this] { serve(); });
}

SSHAuthServer::~SSHAuthServer() {
  // Must come before the wake-up connection, or serve() could take that for a client and block in
  // accept again.
  stop_ = true;
  // Wakes the blocking accept with one last connection.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(fd);
  // serve() uses the listener until it returns, so it may be freed only after the join.
  thread_.join();
  ssh_bind_free(static_cast<ssh_bind>(bind_));
}

std::vector<std::string> SSHAuthServer::Offered() {
  std::lock_guard lock(mu_);
  return offered_;
}

void SSHAuthServer::serve() {
  while (!stop_) {
    ssh_session s = ssh_new();
    // stop_ is tested again after accept because the connection that arrives may be the
    // destructor's.
    if (ssh_bind_accept(static_cast<ssh_bind>(bind_), s) != SSH_OK || stop_) {
      ssh_free(s);
      continue;
    }
    session(s);
    ssh_disconnect(s);
    ssh_free(s);
  }
}

// Handles one client: key exchange, then login attempts until one succeeds or the client leaves,
// which makes ssh_message_get return null.
void SSHAuthServer::session(void* raw) {
  auto s = static_cast<ssh_session>(raw);
  if (ssh_handle_key_exchange(s) != SSH_OK) return;
  int methods = mode_ == Mode::Password ? SSH_AUTH_METHOD_PASSWORD : SSH_AUTH_METHOD_INTERACTIVE;
  ssh_set_auth_methods(s, methods);
  while (ssh_message m = ssh_message_get(s)) {
    bool done = false;
    if (ssh_message_type(m) == SSH_REQUEST_AUTH) {
      std::string offered;
      bool answered = false;
      if (ssh_message_subtype(m) == SSH_AUTH_METHOD_PASSWORD && mode_ == Mode::Password) {
        offered = ssh_message_auth_password(m);
        answered = true;
      } else if (ssh_message_subtype(m) == SSH_AUTH_METHOD_INTERACTIVE && mode_ == Mode::KeyboardInteractive) {
        // A keyboard-interactive login takes two messages. The first holds no answer and gets one
        // prompt with echo off; the password comes in the next. The continue skips the free at the
        // end of the loop, so the message is freed here.
        if (ssh_message_auth_kbdint_is_response(m) == 0) {
          const char* prompts[] = {"Password: "};
          char echo[] = {0};
          ssh_message_auth_interactive_request(m, "", "", 1, prompts, echo);
          ssh_message_free(m);
          continue;
        }
        // With any other number of answers, offered stays empty and is recorded as an empty
        // attempt.
        if (ssh_userauth_kbdint_getnanswers(s) == 1) offered = ssh_userauth_kbdint_getanswer(s, 0);
        answered = true;
      }
      if (answered) {
        std::lock_guard lock(mu_);
        offered_.push_back(offered);
      }
      if (answered && offered == password_) {
        ssh_message_auth_reply_success(m, 0);
        done = true;
      } else {
        // The refusal names the accepted method again, so the client may try another password on
        // this connection.
        ssh_message_auth_set_methods(m, methods);
        ssh_message_reply_default(m);
      }
    } else {
      ssh_message_reply_default(m);
    }
    ssh_message_free(m);
    if (done) break;
  }
  // Logged in: serve nothing more, wait for the client to leave.
  while (ssh_message m = ssh_message_get(s)) {
    ssh_message_reply_default(m);
    ssh_message_free(m);
  }
}

}  // namespace qm::testing
