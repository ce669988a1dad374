// The access check of every handler chain: "none" lets everything through,
// "token" admits a shared token (the page sends it as "Authorization: Bearer",
// programs as the cookie "quillmot_token" or in the URL; /auth/token checks
// one and sets nothing), "password" shows a login page and admits a signed session
// cookie. An unusable mode shuts everything out. Also the origin guard that
// runs before it, and the login rate limit.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "serve/http/http.h"

namespace qm::serve {

// "none", "token" or "password" (trimmed, lower-cased, empty as "none"); else
// "auth mode must be none, token, or password, got %q".
Result<std::string> NormalizeAuthMode(std::string_view text);

// Whether the address (host, host:port, [v6]:port) names this machine.
bool isLoopbackHost(std::string_view address);

// 32 random bytes in URL-safe base64 without padding.
std::string GenerateToken();

class rateLimit {
 public:
  explicit rateLimit(Clock* clock = nullptr);
  ~rateLimit();
  // At most 5 attempts per client in a 60 s window that starts at its first attempt.
  bool allow(const std::string& client);
  // Drops windows older than 60 s (the cleanup task's step).
  void cleanup();

 private:
  struct window {
    int count = 0;
    Time start{};
  };
  Clock& clock() const;
  Clock* clock_;
  std::mutex mu_;
  std::map<std::string, window> attempts_;
  std::jthread cleanup_;
};

struct AuthOptions {
  std::string Mode;
  std::string Token;
  std::string PasswordHash;
  bool BehindProxy = false;
  // The secret under which the session-cookie key is derived from the
  // password hash; empty: a random one (cookies end with the process).
  std::string CookieSecret;
  ::qm::Clock* Clock = nullptr;
};

class authGate {
 public:
  enum class Mode { Invalid = 0, None = 1, Token = 2, Password = 3 };
  explicit authGate(AuthOptions o);

  const std::string& Token() const { return token_; }
  std::string ModeName() const;
  Mode mode() const { return mode_; }
  Handler middleware(Handler next) const;

  // Session cookie values (exposed for tests).
  std::string signSession() const;
  bool verifySession(std::string_view value) const;
  std::string clientIP(const Request& r) const;
  bool isTLS(const Request& r) const;

 private:
  void deny(ResponseWriter& w) const;
  void checkToken(ResponseWriter& w, const Request& r, const Handler& next) const;
  void handleTokenBootstrap(ResponseWriter& w, const Request& r) const;
  void checkSession(ResponseWriter& w, const Request& r, const Handler& next) const;
  void handleLogin(ResponseWriter& w, const Request& r) const;
  void loginSubmit(ResponseWriter& w, const Request& r) const;

  Mode mode_ = Mode::Invalid;
  std::string token_;
  std::string passwordHash_;
  std::string sessKey_;
  bool behindProxy_ = false;
  Clock* clock_ = nullptr;
  std::unique_ptr<rateLimit> rateLimit_;
};

// The path on this server to return to; "/" for anything else.
std::string safeRedirectTarget(std::string_view text);
void redirectToSafeTarget(ResponseWriter& w, const Request& r, std::string_view target, int status);
// The login page; with a message, its error block (status 401).
void loginPage(ResponseWriter& w, std::string_view error_message = "");

// Refuses (403) a Host other than a loopback name on a loopback listener
// ("request.bad_host") and an Origin other than the request's own
// ("request.bad_origin").
Handler originGuard(Handler next, bool loopback_listener);

// The key that signs session cookies: HMAC-SHA256 of the hash under the secret.
std::string sessionKeyFor(std::string_view password_hash, std::string_view secret);
// The 32-byte secret kept 0600 at the path, created when missing.
Result<std::string> LoadOrCreateCookieSecret(const std::string& path);
// bcrypt check of a password against a "$2b$" hash.
bool bcryptMatches(std::string_view password, std::string_view hash);

}  // namespace qm::serve
