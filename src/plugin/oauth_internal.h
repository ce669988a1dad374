// The stored OAuth tokens of a remote MCP server ("oauth.json" in its private
// state folder, with "oauth.generation" beside it) and their renewal by the
// refresh-token grant. The system never obtains a first token: the state comes
// from an authorisation done elsewhere and is only refreshed and cleared here.
// Refreshes of one folder are serialised in-process by a gate for their whole
// length and across processes by a file lock around each read-modify-write;
// the generation changes only when the state is cleared.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"
#include "plugin/http_internal.h"
#include "plugin/oauth_removal.h"
#include "plugin/spec.h"

namespace qm::plugin {

inline constexpr size_t kMaxOAuthStateFile = 1 << 20;
inline constexpr size_t kMaxOAuthGenerationFile = 256;

struct mcpOAuthState {
  int64_t Version = 0;
  std::string Resource;
  std::string Issuer;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string RegistrationEndpoint;
  std::string ClientID;
  std::string ClientSecret;
  std::string TokenEndpointAuthMethod;
  std::string Scope;
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenType;
  std::optional<Time> Expiry;  // none: unknown

  friend bool operator==(const mcpOAuthState&, const mcpOAuthState&) = default;
};

struct oauthTokenResponse {
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;
  std::string Scope;
  std::string Error;
  std::string Description;
};

std::string mcpOAuthStatePath(std::string_view dir);
std::string mcpOAuthGenerationPath(std::string_view dir);
// A missing file (or a blank folder) is the empty state.
Result<mcpOAuthState> loadMCPOAuthState(std::string_view dir);
Result<> saveMCPOAuthState(std::string_view dir, const mcpOAuthState& state);
Result<std::string> encodeMCPOAuthState(const mcpOAuthState& state);
Result<mcpOAuthState> decodeMCPOAuthState(std::string_view bytes);
// A missing file is the empty generation.
Result<std::string> loadMCPOAuthGeneration(std::string_view dir);
Result<> saveMCPOAuthGeneration(std::string_view dir, std::string_view generation);
Result<std::string> bumpMCPOAuthGeneration(std::string_view dir);

// Both parse without user information, with the same scheme and host (case
// aside, the port part of the host), escaped path and raw query.
bool sameCanonicalResource(std::string_view a, std::string_view b);
bool oauthAccessTokenUsable(Time now, const mcpOAuthState& state);
void applyTokenResponse(mcpOAuthState& state, Time now, const oauthTokenResponse& answer);

class mcpOAuthClient {
 public:
  // None (and no error) when the stored state holds neither an access nor a
  // refresh token.
  static Result<mcpOAuthClientPtr> load(std::string_view state_dir, mcpHTTPClientPtr client,
                                        Clock* clock = nullptr);

  // "Bearer <token>", none when there is no access token; refreshes first
  // when forced or when the token expires within 30 s.
  Result<std::optional<std::string>> authorizationHeader(const Context& ctx, bool force);
  bool canRefresh() const;
  Error refresh(const Context& ctx);
  mcpOAuthState state() const;
  // Writes tokens that a refresh adopted but could not save.
  void flushUnsaved();

 private:
  mcpOAuthClient() = default;
  Result<oauthTokenResponse> requestOAuthToken(const Context& ctx, const mcpOAuthState& snapshot);
  void adopt(mcpOAuthState s);

  std::string stateDir_;
  mcpHTTPClientPtr client_;
  Clock* clock_ = nullptr;
  mutable std::mutex mu_;
  mcpOAuthState state_;
  // Tokens the endpoint gave that could not be written: saved at the next
  // refresh or at close, so a rotated refresh token is not lost.
  std::optional<mcpOAuthState> unsaved_;
  mcpOAuthState unsavedBase_;  // what the file held when they were made
  std::string unsavedGeneration_;
};


}  // namespace qm::plugin
