// The client of the maker's identity service: a device-code sign-in (the
// service hands out a short code the user confirms in a browser while the
// program polls), the signed-in user, sign-out, and the session token kept
// as the credential QUILLMOT_ACCOUNT_TOKEN. Every operation is one request
// for one call; nothing runs in the background.
//
//   auto c = account::New(base, "quillmot-serve", http);
//   QM_ASSIGN_OR_RETURN(auto grant, c.StartDevice(ctx));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"

namespace qm::account {

inline constexpr std::string_view kTokenCredential = "QUILLMOT_ACCOUNT_TOKEN";
// The identity service when no base address is given; a setting of the build.
inline constexpr std::string_view kDefaultBaseURL = "https://accounts.quillmot.app/api";
inline constexpr size_t kAnswerLimit = 1 << 20;

struct DeviceGrant {
  std::string deviceCode, userCode, verificationUri, verificationUriComplete;
  int64_t interval = 0, expiresIn = 0;
};

struct User {
  int64_t id = 0;
  std::string handle, email;
  bool emailVerified = false;
  std::string displayName, role, status;
  // The display name trimmed, else the handle.
  std::string Label() const;
};

// A failed request: the status and the service's own code and message.
struct RequestError {
  int Status = 0;
  std::string Code, Message;
  std::string Text() const;
};

extern const Error ErrAuthorizationPending;
extern const Error ErrSlowDown;
extern const Error ErrAccessDenied;
extern const Error ErrExpiredToken;
extern const Error ErrInvalidGrant;
extern const Error ErrNotSignedIn;

class Client {
 public:
  const std::string& BaseURL() const { return base_; }
  Result<DeviceGrant> StartDevice(const Context& ctx) const;
  // The session token and the user (which the service may leave out).
  Result<std::pair<std::string, std::optional<User>>> PollDevice(const Context& ctx, std::string_view device_code) const;
  Result<User> Me(const Context& ctx, std::string_view token) const;
  Error Logout(const Context& ctx, std::string_view token) const;

 private:
  friend Client New(std::string_view base_url, std::string_view user_agent, std::shared_ptr<netclient::Client> http);
  Error do_(const Context& ctx, std::string_view method, std::string_view path, std::string_view token,
            const nlohmann::json* body, nlohmann::json* out) const;

  std::string base_, agent_;
  std::shared_ptr<netclient::Client> http_;
  Duration timeout_{0};  // the overall bound of a client New made itself
};

// A blank base address is the default one; trailing "/" go. Without an HTTP
// client, one bounded to 30 s per request.
Client New(std::string_view base_url, std::string_view user_agent, std::shared_ptr<netclient::Client> http);

// The stored token (the current folder's resolution), trimmed; "" when none.
std::string Token();
// Stores the trimmed token; the credential file's path.
Result<std::string> SaveToken(std::string_view token);

nlohmann::ordered_json DeviceGrantJSON(const DeviceGrant& g);

}  // namespace qm::account
