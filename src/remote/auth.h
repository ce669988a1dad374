// SSH authentication: agent keys, key files (encrypted ones asked for their
// passphrase), a password and keyboard-interactive answers. Secrets come from
// the caller's sources or a prompt and are remembered for the life of the
// options; a password the server rejected is forgotten and never sent again.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "remote/host.h"

struct ssh_session_struct;

namespace qm::remote {

enum class SecretKind { Passphrase = 0, Password = 1 };
std::string SecretKindString(SecretKind k);

class SecretPrompt {
 public:
  virtual ~SecretPrompt() = default;
  // file is the key file for a passphrase, "" for a password.
  virtual Result<std::string> Ask(const Context& ctx, SecretKind kind, const std::string& hostLabel,
                                  const std::string& file) = 0;
};

// A credential the caller holds (the host's passphrase_env or password_env).
class SecretSource {
 public:
  virtual ~SecretSource() = default;
  virtual Result<std::string> Get() = 0;
};

// Held secrets, overwritten before they are dropped.
class secretCache {
 public:
  ~secretCache() { Wipe(); }
  void Wipe();
  std::map<std::string, std::string> passphrases;
  std::string password;
  bool passwordKnown = false;
  bool passwordWorked = false;
  bool sourceRejected = false;
};

struct AuthOptions {
  std::shared_ptr<SecretSource> Passphrase;
  std::shared_ptr<SecretSource> Password;
  std::shared_ptr<SecretPrompt> Prompt;
  bool DisableAgent = false;
  std::shared_ptr<secretCache> cache;
};

// Overwrites a secret's bytes and empties it.
void wipeSecret(std::string& s);

// The agent's address: SSH_AUTH_SOCK trimmed, else the Windows OpenSSH pipe.
std::string agentAddress(const std::string& authSock);
// Identity files in order: the host's list, its one file, else the defaults.
std::vector<std::string> identityFiles(const ResolvedHost& host);
// Whether a private key's text says it is encrypted.
bool keyNeedsPassphrase(const std::string& text);

// Authenticates a session whose handshake and host-key check are done.
Result<> authenticate(const Context& ctx, ssh_session_struct* session, AuthOptions& opts, const ResolvedHost& host);

}  // namespace qm::remote
