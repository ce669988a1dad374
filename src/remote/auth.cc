#include "remote/auth.h"

#include <libssh/libssh.h>
#include <openssl/crypto.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "hash/base64.h"
#include "platform/env.h"
#include "platform/sockets.h"
#include "platform/userdirs.h"
#include "remote/agent_filter.h"
#include "remote/errors.h"

namespace qm::remote {

namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

enum class ReadState { Ok, Missing, Failed };

ReadState readKeyFile(const std::string& path, std::string& out, Error& err) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return ReadState::Missing;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = Errorf("open {}: permission denied", path);
    return ReadState::Failed;
  }
  constexpr size_t kMax = 1 << 20;
  out.resize(kMax + 1);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<size_t>(in.gcount()));
  if (out.size() > kMax) {
    err = Errorf("read {}: key file too large", path);
    return ReadState::Failed;
  }
  return ReadState::Ok;
}

bool looksLikePublicKey(const std::string& text) {
  std::string t = trim(text);
  return t.starts_with("ssh-") || t.starts_with("ecdsa-") || t.starts_with("sk-");
}

ssh_key importKey(const std::string& text, const char* passphrase) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), passphrase, nullptr, nullptr, &key) != SSH_OK) return nullptr;
  return key;
}

struct Session {
  ssh_session s;
  const ResolvedHost& host;
  AuthOptions& opts;
  const Context& ctx;
  Error lastErr;
  std::vector<std::string> tried;

  bool allowed(int method) { return (ssh_userauth_list(s, nullptr) & method) != 0; }

  Result<std::string> resolvePassphrase(const std::string& file) {
    auto& cache = *opts.cache;
    if (auto it = cache.passphrases.find(file); it != cache.passphrases.end()) return it->second;
    if (opts.Passphrase) {
      QM_ASSIGN_OR_RETURN(std::string v, opts.Passphrase->Get());
      if (!v.empty()) {
        cache.passphrases[file] = v;
        return v;
      }
    }
    if (opts.Prompt) {
      QM_ASSIGN_OR_RETURN(std::string v, opts.Prompt->Ask(ctx, SecretKind::Passphrase, host.Label(), file));
      cache.passphrases[file] = v;
      return v;
    }
    return Fail(Error::New("remote: key passphrase required but no prompt available"));
  }

  void forgetPassphrase(const std::string& file) {
    auto& cache = *opts.cache;
    if (auto it = cache.passphrases.find(file); it != cache.passphrases.end()) {
      wipeSecret(it->second);
      cache.passphrases.erase(it);
    }
  }

  // A password not yet rejected: the remembered one, the source's, then the prompt's.
  Result<std::string> resolvePassword() {
    auto& cache = *opts.cache;
    if (cache.passwordKnown) return cache.password;
    if (opts.Password && !cache.sourceRejected) {
      QM_ASSIGN_OR_RETURN(std::string v, opts.Password->Get());
      if (!v.empty()) {
        cache.password = v;
        cache.passwordKnown = true;
        return v;
      }
    }
    if (opts.Prompt) {
      QM_ASSIGN_OR_RETURN(std::string v, opts.Prompt->Ask(ctx, SecretKind::Password, host.Label(), ""));
      cache.password = v;
      cache.passwordKnown = true;
      return v;
    }
    return Fail(Error::New("remote: password required but no prompt available"));
  }

  // The server refused the password: it is never offered again.
  void rejectPassword() {
    auto& cache = *opts.cache;
    if (opts.Password && !cache.sourceRejected) cache.sourceRejected = true;
    wipeSecret(cache.password);
    cache.passwordKnown = false;
    cache.passwordWorked = false;
  }

  // keyAuth: true when the key file authenticated; an error only for a lone file.
  Result<bool> keyAuth(const std::string& rawPath, bool several) {
    std::string path = expandHome(rawPath);
    std::string text;
    Error err;
    switch (readKeyFile(path, text, err)) {
      case ReadState::Missing:
        return false;
      case ReadState::Failed:
        return Fail(err);
      case ReadState::Ok:
        break;
    }
    ssh_key key = nullptr;
    if (!keyNeedsPassphrase(text)) {
      key = importKey(text, nullptr);
      bool isPublic = key == nullptr && looksLikePublicKey(text);
      wipeSecret(text);
      if (key == nullptr) {
        if (isPublic) return false;
        return Fail(Errorf("parse key {}: ssh: cannot decode private key", path));
      }
    } else {
      auto pass = resolvePassphrase(path);
      if (!pass) {
        wipeSecret(text);
        lastErr = pass.error();
        return false;
      }
      std::string p = *pass;
      key = importKey(text, p.c_str());
      wipeSecret(p);
      if (key == nullptr && opts.Prompt) {
        forgetPassphrase(path);
        auto answer = opts.Prompt->Ask(ctx, SecretKind::Passphrase, host.Label(), path);
        if (!answer) {
          wipeSecret(text);
          lastErr = answer.error();
          return false;
        }
        opts.cache->passphrases[path] = *answer;
        key = importKey(text, answer->c_str());
      }
      wipeSecret(text);
      if (key == nullptr) {
        forgetPassphrase(path);
        if (several) return false;
        return Fail(Errorf("decrypt key {}: x509: decryption password incorrect", path));
      }
    }
    tried.push_back("publickey");
    int rc = ssh_userauth_publickey(s, nullptr, key);
    ssh_key_free(key);
    return rc == SSH_AUTH_SUCCESS;
  }

  Result<bool> passwordAuth() {
    tried.push_back("password");
    for (int i = 0; i < 3; ++i) {
      auto pw = resolvePassword();
      if (!pw) {
        lastErr = pw.error();
        return false;
      }
      std::string p = *pw;
      int rc = ssh_userauth_password(s, nullptr, p.c_str());
      wipeSecret(p);
      if (rc == SSH_AUTH_SUCCESS) {
        opts.cache->passwordWorked = true;
        return true;
      }
      if (rc == SSH_AUTH_ERROR) return Fail(Errorf("ssh: {}", ssh_get_error(s)));
      rejectPassword();
      if (!allowed(SSH_AUTH_METHOD_PASSWORD)) break;
    }
    return false;
  }

  Result<bool> kbdintAuth() {
    tried.push_back("keyboard-interactive");
    for (int attempt = 0; attempt < 3; ++attempt) {
      int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
      bool answered = false;
      while (rc == SSH_AUTH_INFO) {
        int n = ssh_userauth_kbdint_getnprompts(s);
        if (n == 0) {
          rc = ssh_userauth_kbdint(s, nullptr, nullptr);
          continue;
        }
        char echo = 0;
        if (n == 1) ssh_userauth_kbdint_getprompt(s, 0, &echo);
        if (n != 1 || echo != 0) {
          lastErr = Errorf("remote: unsupported keyboard-interactive challenge from {}", host.Label());
          return false;
        }
        auto pw = resolvePassword();
        if (!pw) {
          lastErr = pw.error();
          return false;
        }
        std::string p = *pw;
        ssh_userauth_kbdint_setanswer(s, 0, p.c_str());
        wipeSecret(p);
        answered = true;
        rc = ssh_userauth_kbdint(s, nullptr, nullptr);
      }
      if (rc == SSH_AUTH_SUCCESS) {
        if (answered) opts.cache->passwordWorked = true;
        return true;
      }
      if (rc == SSH_AUTH_ERROR) return Fail(Errorf("ssh: {}", ssh_get_error(s)));
      if (answered) rejectPassword();
      if (!allowed(SSH_AUTH_METHOD_INTERACTIVE)) break;
    }
    return false;
  }
};

}  // namespace

std::string SecretKindString(SecretKind k) { return k == SecretKind::Password ? "password" : "passphrase"; }

void wipeSecret(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void secretCache::Wipe() {
  for (auto& [file, pass] : passphrases) wipeSecret(pass);
  passphrases.clear();
  wipeSecret(password);
  passwordKnown = false;
}

std::string agentAddress(const std::string& authSock) {
  std::string t = trim(authSock);
  return t.empty() ? std::string(R"(\\.\pipe\openssh-ssh-agent)") : t;
}

std::vector<std::string> identityFiles(const ResolvedHost& host) {
  if (!host.IdentityFiles.empty()) return host.IdentityFiles;
  if (!host.IdentityFile.empty()) return {host.IdentityFile};
  if (host.IdentityFileNone) return {};
  auto home = platform::UserHomeDir();
  if (!home || home->empty()) return {};
  return {*home + "/.ssh/id_ed25519", *home + "/.ssh/id_ecdsa", *home + "/.ssh/id_rsa"};
}

bool keyNeedsPassphrase(const std::string& text) {
  static constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  static constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
  size_t b = text.find(kBegin);
  if (b == std::string::npos) {
    return text.find("ENCRYPTED") != std::string::npos;
  }
  size_t e = text.find(kEnd, b);
  if (e == std::string::npos) return false;
  std::string body;
  for (size_t i = b + kBegin.size(); i < e; ++i) {
    char c = text[i];
    if (c != '\n' && c != '\r' && c != ' ') body += c;
  }
  auto raw = hash::Base64Decode(body);
  if (!raw) return false;
  static constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (raw->size() < kMagic.size() + 4 || raw->compare(0, kMagic.size(), kMagic) != 0) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(raw->data()) + kMagic.size();
  uint32_t n = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  if (n > raw->size() - kMagic.size() - 4) return false;
  std::string cipher = raw->substr(kMagic.size() + 4, n);
  wipeSecret(*raw);
  return cipher != "none";
}

Result<> authenticate(const Context& ctx, ssh_session_struct* s, AuthOptions& opts, const ResolvedHost& host) {
  if (!opts.cache) opts.cache = std::make_shared<secretCache>();
  int rc = ssh_userauth_none(s, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return Ok();
  if (rc == SSH_AUTH_ERROR) return Fail(Errorf("ssh: {}", ssh_get_error(s)));
  Session a{s, host, opts, ctx, Error(), {}};
  std::vector<std::string> files = identityFiles(host);
  bool several = files.size() > 1;
  if (a.allowed(SSH_AUTH_METHOD_PUBLICKEY)) {
    if (!opts.DisableAgent) {
      std::string sock = agentAddress(platform::Getenv("SSH_AUTH_SOCK"));
      // With IdentitiesOnly the agent offers only the keys of the identity
      // files, through a filter of its own for this handshake.
      std::unique_ptr<FilteringAgent> filter;
      bool offer = platform::UnixSocketReachable(sock);
      if (offer && host.IdentitiesOnly) {
        std::set<std::string> keys = identityPublicKeys(files);
        auto started = keys.empty() ? Result<std::unique_ptr<FilteringAgent>>(nullptr)
                                    : FilteringAgent::Start(sock, std::move(keys));
        offer = started && *started;
        if (offer) {
          filter = std::move(*started);
          sock = filter->Path();
        }
      }
      if (offer) {
        ssh_options_set(s, SSH_OPTIONS_IDENTITY_AGENT, sock.c_str());
        a.tried.push_back("publickey");
        if (ssh_userauth_agent(s, nullptr) == SSH_AUTH_SUCCESS) return Ok();
      }
    }
    for (const auto& f : files) {
      if (!a.allowed(SSH_AUTH_METHOD_PUBLICKEY)) break;
      auto ok = a.keyAuth(f, several);
      if (!ok) return Fail(ok.error());
      if (*ok) return Ok();
    }
  }
  if (opts.Password || opts.Prompt) {
    if (a.allowed(SSH_AUTH_METHOD_PASSWORD)) {
      QM_ASSIGN_OR_RETURN(bool ok, a.passwordAuth());
      if (ok) return Ok();
    }
    if (a.allowed(SSH_AUTH_METHOD_INTERACTIVE)) {
      QM_ASSIGN_OR_RETURN(bool ok, a.kbdintAuth());
      if (ok) return Ok();
    }
  }
  std::string methods;
  for (size_t i = 0; i < a.tried.size(); ++i) methods += (i ? " " : "") + a.tried[i];
  std::string msg = fmt::format("ssh: handshake failed: ssh: unable to authenticate, attempted methods [none{}{}], no supported methods remain",
                                methods.empty() ? "" : " ", methods);
  if (a.lastErr) msg += ": " + a.lastErr.Message();
  return Fail(Error::WithCause(msg, ErrAuthFailed));
}

}  // namespace qm::remote
