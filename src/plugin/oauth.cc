/*
 * Keeps the OAuth tokens of a remote MCP server in a private state folder and renews them at the
 * token endpoint. authorizationHeader() works from the copy in memory and goes through refresh()
 * when the token nears its expiry or the caller forces it. A refresh passes the folder's gate
 * inside the process, then takes the file lock, gives it up during the request and takes it again
 * to compare the files before writing. Removing a server changes the generation file under the
 * same lock, which voids a refresh still in flight.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <condition_variable>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "filelock/filelock.h"
#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "hash/base64.h"
#include "json/decode.h"
#include "json/encode.h"
#include "log/log.h"
#include "mcpdiag/auth_material.h"
#include "plugin/oauth_internal.h"
#include "platform/random.h"
#include "secrets/secrets.h"
#include "text/printf.h"
#include "text/rfc3339.h"
#include "text/strings.h"

namespace qm::plugin {

using Json = nlohmann::json;

namespace {

// A token that expires at 12:00:30 stops counting as usable at 12:00:00, so it does not run out on
// its way to the server.
constexpr Duration kOAuthExpiryLeeway = std::chrono::seconds(30);
constexpr Duration kOAuthTokenTimeout = std::chrono::seconds(30);
const char kNoStateDir[] = "private state directory is unavailable";

// Works on the text alone: /s/./a and /s/b/../a both become /s/a, but links are not resolved. The
// result serves as the key of the gate table.
std::string cleanDir(std::string_view dir) {
  std::string d = text::Trimmed(dir);
  if (d.empty()) return "";
  return std::filesystem::path(d).lexically_normal().string();
}

// Missing: none and no error. A link or another kind of file is refused.
Result<std::optional<std::string>> readPrivateFile(const std::string& path, size_t cap, std::string_view label) {
  // lstat looks at the link itself where stat would follow it, so a link fails the regular-file
  // check below.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(text::GoErrorf("read %s: %w", label, Error::New(std::strerror(errno))));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Error::New(text::Sprintf("read %s: refusing non-regular file", label)));
  if (static_cast<uint64_t>(st.st_size) > cap) {
    return Fail(Error::New(text::Sprintf("read %s: file is too large", label)));
  }
  // The file may have grown since lstat, so the size is checked again on what was read. Asking for
  // one byte more than allowed makes the excess visible: with a cap of 100, a result of 101 bytes
  // is refused.
  auto data = fileutil::osfile::ReadFileLimit(path, cap + 1);
  if (!data) return Fail(text::GoErrorf("read %s: %w", label, data.error()));
  if (data->size() > cap) return Fail(Error::New(text::Sprintf("read %s: file is too large", label)));
  return std::optional<std::string>(std::move(*data));
}

// Writing over a link or a non-regular file is refused.
Result<> writePrivateFile(const std::string& path, std::string_view data, std::string_view label) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Fail(Error::New(text::Sprintf("save %s: refusing non-regular file", label)));
  } else if (errno != ENOENT) {
    // A missing file is the normal first save; with other failures it is unknown what sits at the
    // path, so nothing is written.
    return Fail(text::GoErrorf("save %s: %w", label, Error::New(std::strerror(errno))));
  }
  auto ok = fileutil::AtomicWriteFileStrict(path, data, 0600);
  if (!ok) return Fail(text::GoErrorf("save %s: %w", label, ok.error()));
  return {};
}

// Makes unpadded URL-safe text from n random bytes: 24 bytes give 32 characters, 16 give 22 once
// the two padding signs are dropped.
Result<std::string> randomBase64URL(size_t n) {
  std::string raw(n, '\0');
  QM_TRY(platform::CryptoRandom(std::span<uint8_t>(reinterpret_cast<uint8_t*>(raw.data()), raw.size())));
  std::string out = hash::Base64Encode(raw);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// One holder at a time per state folder, for the whole refresh.
class oauthRefreshGate {
 public:
  // Waits until the gate is free or ctx ends, and returns the function that opens it again, which
  // the holder must call once. A free gate is taken even if ctx is already done; the error of ctx
  // comes back only while someone else holds it.
  Result<std::function<void()>> enter(const Context& ctx) {
    // Registered before the lock is taken: a context already done runs it at once.
    uint64_t hook = ctx.OnDone([this] {
      // Taking mu_ before notifying closes a gap: without it the signal could fall between a
      // waiter's check of ctx and its going to sleep, and be lost.
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_ || ctx.Done(); });
    bool got = !held_;
    if (got) held_ = true;
    // The hook locks mu_ itself, so mu_ is released before the hook is removed; otherwise a
    // removal that waits for a running hook could block for good.
    lock.unlock();
    ctx.RemoveOnDone(hook);
    if (!got) return Fail(ctx.Err());
    return std::function<void()>([this] {
      std::lock_guard l(mu_);
      held_ = false;
      cv_.notify_all();
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// Finds or makes the gate of a folder and enters it. The gate orders the threads of this process;
// the file lock taken after it covers the files themselves.
Result<std::function<void()>> acquireMCPOAuthRefreshGate(const Context& ctx, std::string_view dir) {
  std::string key = cleanDir(dir);
  if (key.empty() || key == ".") return Fail(Error::New(kNoStateDir));
  static std::mutex table_mu;
  // Entries are not erased, and each gate has its own allocation, so the pointer and the release
  // function stay valid after table_mu is let go. That mutex covers only the lookup, so waiting
  // for one folder does not hold up another.
  static std::map<std::string, std::unique_ptr<oauthRefreshGate>> gates;
  oauthRefreshGate* gate;
  {
    std::lock_guard lock(table_mu);
    auto& slot = gates[key];
    if (!slot) slot = std::make_unique<oauthRefreshGate>();
    gate = slot.get();
  }
  return gate->enter(ctx);
}

// The lock is a file of its own beside the state, so replacing or unlinking oauth.json leaves it
// in place.
Result<filelock::Lock> acquireMCPOAuthStateLock(const Context& ctx, std::string_view dir) {
  if (text::TrimSpace(dir).empty()) return Fail(Error::New(kNoStateDir));
  return filelock::Acquire(ctx, mcpOAuthStatePath(dir) + ".lock");
}

bool isTextField(const Json& v) { return v.is_string() || v.is_null(); }

}  // namespace

// Without a folder the path is empty. Loading takes that as nothing stored, while saving reports
// it as an error, since tokens would be lost.
std::string mcpOAuthStatePath(std::string_view dir) {
  if (text::TrimSpace(dir).empty()) return "";
  return (std::filesystem::path(std::string(dir)) / "oauth.json").string();
}

std::string mcpOAuthGenerationPath(std::string_view dir) {
  if (text::TrimSpace(dir).empty()) return "";
  return (std::filesystem::path(std::string(dir)) / "oauth.generation").string();
}

// The addresses and the client ID are written even when empty; the fields passed through opt are
// left out. The version written is 1 whatever the struct holds.
Result<std::string> encodeMCPOAuthState(const mcpOAuthState& s) {
  nlohmann::ordered_json j;
  j["version"] = 1;
  j["resource"] = s.Resource;
  j["issuer"] = s.Issuer;
  j["authorization_endpoint"] = s.AuthorizationEndpoint;
  j["token_endpoint"] = s.TokenEndpoint;
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  opt("registration_endpoint", s.RegistrationEndpoint);
  j["client_id"] = s.ClientID;
  opt("client_secret", s.ClientSecret);
  opt("token_endpoint_auth_method", s.TokenEndpointAuthMethod);
  opt("scope", s.Scope);
  opt("access_token", s.AccessToken);
  opt("refresh_token", s.RefreshToken);
  opt("token_type", s.TokenType);
  // A token without an expiry is written with the zero time, which decodeMCPOAuthState turns back
  // into no expiry.
  j["expiry"] = s.Expiry ? text::RFC3339UTC(*s.Expiry) : std::string("0001-01-01T00:00:00Z");
  auto out = json::Encode(j, json::FileOptions());
  if (!out) return Fail(text::GoErrorf("encode MCP OAuth state: %w", out.error()));
  return out;
}

// Missing or null fields keep their defaults and unknown keys are ignored, but a known key of the
// wrong type fails the whole state. Depth is checked on the raw text, before the parser runs.
Result<mcpOAuthState> decodeMCPOAuthState(std::string_view bytes) {
  auto fail = [](Error e) { return Fail(text::GoErrorf("decode MCP OAuth state: %w", e)); };
  if (!json::NestingWithin(bytes, 32)) return fail(Error::New("state nests too deeply"));
  auto v = json::Decode(bytes);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail(Error::New("state is not an object"));
  mcpOAuthState s;
  if (auto ver = v->find("version"); ver != v->end() && !ver->is_null()) {
    if (!ver->is_number_integer()) return fail(Error::New("version is not an integer"));
    s.Version = ver->get<int64_t>();
  }
  const std::pair<const char*, std::string*> fields[] = {
      {"resource", &s.Resource},
      {"issuer", &s.Issuer},
      {"authorization_endpoint", &s.AuthorizationEndpoint},
      {"token_endpoint", &s.TokenEndpoint},
      {"registration_endpoint", &s.RegistrationEndpoint},
      {"client_id", &s.ClientID},
      {"client_secret", &s.ClientSecret},
      {"token_endpoint_auth_method", &s.TokenEndpointAuthMethod},
      {"scope", &s.Scope},
      {"access_token", &s.AccessToken},
      {"refresh_token", &s.RefreshToken},
      {"token_type", &s.TokenType},
  };
  for (const auto& [key, out] : fields) {
    auto it = v->find(key);
    if (it == v->end() || it->is_null()) continue;
    if (!isTextField(*it)) return fail(Error::New(text::Sprintf("%s is not a string", key)));
    *out = it->get<std::string>();
  }
  if (auto e = v->find("expiry"); e != v->end() && !e->is_null()) {
    if (!e->is_string()) return fail(Error::New("expiry is not a string"));
    auto t = text::ParseRFC3339(e->get<std::string>());
    if (!t) return fail(t.error());
    // Kept as a real time, the zero date would make the token look long expired and force a
    // refresh on each use.
    if (!text::IsZeroTime(*t)) s.Expiry = *t;
  }
  if (s.Version != 1) return Fail(Error::New(text::Sprintf("decode MCP OAuth state: unsupported version %d", s.Version)));
  return s;
}

// No folder and no file both give an empty state without an error, so never having authorised is
// not a failure. A damaged or irregular file is one.
Result<mcpOAuthState> loadMCPOAuthState(std::string_view dir) {
  const std::string path = mcpOAuthStatePath(dir);
  if (path.empty()) return mcpOAuthState{};
  QM_ASSIGN_OR_RETURN(auto data, readPrivateFile(path, kMaxOAuthStateFile, "MCP OAuth state"));
  if (!data) return mcpOAuthState{};
  QM_ASSIGN_OR_RETURN(auto state, decodeMCPOAuthState(*data));
  // Tokens an earlier run saved are this run's secrets as soon as it holds them.
  secrets::RegisterSecretValue("mcp oauth access token", state.AccessToken);
  secrets::RegisterSecretValue("mcp oauth refresh token", state.RefreshToken);
  return state;
}

// Takes no lock itself: refresh() and flushUnsaved() call it while they hold the state lock,
// having just compared the file with what they expect.
Result<> saveMCPOAuthState(std::string_view dir, const mcpOAuthState& state) {
  const std::string path = mcpOAuthStatePath(dir);
  if (path.empty()) return Fail(Error::New(text::Sprintf("save MCP OAuth state: %s", kNoStateDir)));
  QM_ASSIGN_OR_RETURN(std::string data, encodeMCPOAuthState(state));
  return writePrivateFile(path, data, "MCP OAuth state");
}

// A missing file reads as the empty generation, so two reads of a folder that never had one
// compare equal. A blank file is an error, because it would otherwise pass for a missing one.
Result<std::string> loadMCPOAuthGeneration(std::string_view dir) {
  const std::string path = mcpOAuthGenerationPath(dir);
  if (path.empty()) return std::string();
  QM_ASSIGN_OR_RETURN(auto data, readPrivateFile(path, kMaxOAuthGenerationFile, "MCP OAuth generation"));
  if (!data) return std::string();
  std::string g = text::Trimmed(*data);
  if (g.empty()) return Fail(Error::New("read MCP OAuth generation: empty generation"));
  return g;
}

// The newline added here is trimmed off again on loading. A blank value is refused, as loading
// would reject it.
Result<> saveMCPOAuthGeneration(std::string_view dir, std::string_view generation) {
  const std::string path = mcpOAuthGenerationPath(dir);
  if (path.empty()) return Fail(Error::New(text::Sprintf("save MCP OAuth generation: %s", kNoStateDir)));
  if (text::TrimSpace(generation).empty()) return Fail(Error::New("save MCP OAuth generation: generation is empty"));
  return writePrivateFile(path, text::Trimmed(generation) + "\n", "MCP OAuth generation");
}

// Generations are compared only for equality, so a fresh random value is enough and the old one
// need not be readable.
Result<std::string> bumpMCPOAuthGeneration(std::string_view dir) {
  auto g = randomBase64URL(24);
  if (!g) return Fail(text::GoErrorf("create MCP OAuth generation: %w", g.error()));
  QM_TRY(saveMCPOAuthGeneration(dir, *g));
  return g;
}

// Scheme and host ignore case, while path and query must match exactly: /mcp and /mcp/ are two
// resources. An address that does not parse or carries user info matches nothing, not even itself.
bool sameCanonicalResource(std::string_view a, std::string_view b) {
  auto ua = url::Parse(text::TrimSpace(a));
  auto ub = url::Parse(text::TrimSpace(b));
  if (!ua || !ub || ua->user || ub->user) return false;
  return text::ToLower(ua->scheme) == text::ToLower(ub->scheme) && text::ToLower(ua->host) == text::ToLower(ub->host) &&
         ua->EscapedPath() == ub->EscapedPath() && ua->raw_query == ub->raw_query;
}

// No expiry means usable until the server objects. At 12:00:00 a token that ends at 12:00:31
// passes and one that ends at 12:00:30 does not.
bool oauthAccessTokenUsable(Time now, const mcpOAuthState& s) {
  if (text::TrimSpace(s.AccessToken).empty()) return false;
  return !s.Expiry || now + kOAuthExpiryLeeway < *s.Expiry;
}

// Merges the endpoint's answer into the state. An omitted refresh token or scope keeps the old
// one, whereas the token type falls back to Bearer.
void applyTokenResponse(mcpOAuthState& s, Time now, const oauthTokenResponse& a) {
  s.AccessToken = a.AccessToken;
  secrets::RegisterSecretValue("mcp oauth access token", a.AccessToken);
  secrets::RegisterSecretValue("mcp oauth refresh token", a.RefreshToken);
  if (!a.RefreshToken.empty()) s.RefreshToken = a.RefreshToken;
  s.TokenType = a.TokenType.empty() ? "Bearer" : a.TokenType;
  if (!a.Scope.empty()) s.Scope = a.Scope;
  // With 3600 at 12:00 the token ends at 13:00. Without a lifetime the old expiry is cleared,
  // because it belonged to the previous token.
  if (a.ExpiresIn > 0) {
    s.Expiry = now + std::chrono::seconds(a.ExpiresIn);
  } else {
    s.Expiry.reset();
  }
}

// ---- the client ----

Result<mcpOAuthClientPtr> mcpOAuthClient::load(std::string_view state_dir, mcpHTTPClientPtr client,
                                               Clock* clock) {
  // Gives a null client and no error when neither token is stored, so callers must check the
  // pointer. One of the two tokens is enough to make a client.
  QM_ASSIGN_OR_RETURN(mcpOAuthState s, loadMCPOAuthState(state_dir));
  if (text::TrimSpace(s.AccessToken).empty() && text::TrimSpace(s.RefreshToken).empty()) return mcpOAuthClientPtr();
  mcpOAuthClientPtr c(new mcpOAuthClient());
  c->stateDir_ = std::string(state_dir);
  c->client_ = client ? std::move(client) : newMCPHTTPClient();
  // The clock is held by plain pointer, so one passed in must outlive the client.
  c->clock_ = clock ? clock : &DefaultClock();
  c->state_ = std::move(s);
  return c;
}

// Returns a copy made under the mutex, so callers can do file and network work on a consistent
// state without holding it.
mcpOAuthState mcpOAuthClient::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void mcpOAuthClient::adopt(mcpOAuthState s) {
  std::lock_guard lock(mu_);
  state_ = std::move(s);
}

bool mcpOAuthClient::canRefresh() const {
  std::lock_guard lock(mu_);
  return !text::TrimSpace(state_.RefreshToken).empty() && !text::TrimSpace(state_.TokenEndpoint).empty();
}

// Gives no value when there is no access token, which means sending no header; a refresh that
// fails is an error, even if an old token is at hand.
Result<std::optional<std::string>> mcpOAuthClient::authorizationHeader(const Context& ctx, bool force) {
  mcpOAuthState s = state();
  // A token goes out only while its endpoint is one a grant may be posted to.
  if (!text::TrimSpace(s.TokenEndpoint).empty() && !mcpdiag::looksLikeNativeOAuthURL(s.TokenEndpoint)) {
    return Fail(Error::New(text::Sprintf(
        "MCP OAuth: token endpoint %s must be https, or http on a loopback host; authorize again",
        secrets::RedactCredentials(s.TokenEndpoint))));
  }
  // Without a refresh token or an expiry nothing falls due by time: the token is sent as it is and
  // the server decides.
  bool due = force || (!text::TrimSpace(s.RefreshToken).empty() && s.Expiry &&
                       clock_->Now() + kOAuthExpiryLeeway > *s.Expiry);
  if (due) {
    if (Error err = refresh(ctx)) return Fail(err);
    s = state();
  }
  if (text::TrimSpace(s.AccessToken).empty()) return std::optional<std::string>();
  std::string type(text::TrimSpace(s.TokenType));
  if (type.empty()) type = "Bearer";
  // The stored type is compared without regard to case, but the header is always spelled Bearer.
  if (text::ToLower(type) != "bearer") {
    return Fail(Error::New(text::Sprintf("MCP OAuth: unsupported token type %q", type)));
  }
  return std::optional<std::string>("Bearer " + s.AccessToken);
}

// Returns an empty error once the state in memory may be used. The gate stays closed throughout,
// request included, so a second thread that asks meanwhile waits and then finds the renewed token
// on disk.
Error mcpOAuthClient::refresh(const Context& ctx) {
  auto gate = acquireMCPOAuthRefreshGate(ctx, stateDir_);
  if (!gate) return text::GoErrorf("serialize MCP OAuth token refresh: %w", gate.error());
  // Opens the gate on every return path. It is declared ahead of the file locks, so those objects
  // are destroyed first and the gate opens last.
  struct leave {
    std::function<void()> f;
    ~leave() { f(); }
  } left{*gate};

  auto lock = acquireMCPOAuthStateLock(ctx, stateDir_);
  if (!lock) return text::GoErrorf("lock MCP OAuth token refresh: %w", lock.error());
  auto stored = loadMCPOAuthState(stateDir_);
  if (!stored) return stored.error();
  // The folder may by now hold tokens of another server address; adopting them would send them to
  // the wrong resource. A stored state without a resource passes.
  const std::string memory_resource = state().Resource;
  if (!text::TrimSpace(stored->Resource).empty() && !sameCanonicalResource(stored->Resource, memory_resource)) {
    return Error::New("MCP OAuth token refresh: stored token belongs to a different MCP resource");
  }
  auto generation = loadMCPOAuthGeneration(stateDir_);
  if (!generation) return generation.error();

  // Tokens adopted earlier but never written: write them now when nothing
  // else changed the files since.
  mcpOAuthState expected_on_disk = *stored;
  std::optional<mcpOAuthState> pending;
  {
    std::lock_guard l(mu_);
    pending = unsaved_;
  }
  if (pending) {
    // An unchanged file and generation show that nobody wrote since the failed save, so the state
    // in memory is the newer one. Otherwise the files win and the pending state is dropped.
    if (*stored == unsavedBase_ && *generation == unsavedGeneration_) {
      if (auto ok = saveMCPOAuthState(stateDir_, *pending); ok) {
        *stored = *pending;
        expected_on_disk = *pending;
        std::lock_guard l(mu_);
        unsaved_.reset();
      } else {
        // The file still holds the old content, so expected_on_disk keeps it while *stored moves
        // on to the pending tokens. The comparison after the request then still matches.
        log::Warn("plugin: MCP OAuth state still unsaved", {{"path", mcpOAuthStatePath(stateDir_)}, {"err", ok.error()}});
        *stored = *pending;
      }
    } else {
      std::lock_guard l(mu_);
      unsaved_.reset();
    }
  }
  adopt(*stored);
  // Someone else may have renewed the token while this call waited for the gate or the lock; their
  // result is used and no request goes out.
  if (oauthAccessTokenUsable(clock_->Now(), *stored)) return Error();
  if (!canRefresh()) return Error::New("MCP OAuth access token expired and no refresh token is available; authorize again");
  if (!mcpdiag::looksLikeNativeOAuthURL(stored->TokenEndpoint)) {
    return Error::New(text::Sprintf("MCP OAuth: token endpoint %s must be https, or http on a loopback host; authorize again",
                                    secrets::RedactCredentials(stored->TokenEndpoint)));
  }
  const mcpOAuthState snapshot = *stored;
  // The request can take up to 30 s, so others are not kept from the files meanwhile. The price is
  // that generation and state must be read again afterwards.
  lock->Release();

  auto answer = requestOAuthToken(ctx, snapshot);
  if (!answer) return text::GoErrorf("refresh MCP OAuth token: %w", answer.error());

  auto relock = acquireMCPOAuthStateLock(ctx, stateDir_);
  if (!relock) return text::GoErrorf("lock MCP OAuth token refresh result: %w", relock.error());
  auto generation_now = loadMCPOAuthGeneration(stateDir_);
  if (!generation_now) return generation_now.error();
  auto disk = loadMCPOAuthState(stateDir_);
  if (!disk) return disk.error();
  // A removal during the request changes the generation. Saving the answer now would bring back
  // the tokens it had just deleted.
  if (*generation_now != *generation) {
    return Error::New(
        "MCP OAuth token refresh was invalidated while contacting the token endpoint; authorize again");
  }
  if (*disk == expected_on_disk) {
    // Starts from the snapshot and not from the file, because after a failed save the snapshot
    // holds the newer tokens.
    mcpOAuthState next = snapshot;
    applyTokenResponse(next, clock_->Now(), *answer);
    if (auto ok = saveMCPOAuthState(stateDir_, next); !ok) {
      // The endpoint may have rotated the refresh token: losing it would
      // force a new authorisation, so it is kept and written later.
      log::Warn("plugin: save MCP OAuth state after refresh; kept in memory",
                {{"path", mcpOAuthStatePath(stateDir_)}, {"err", ok.error()}});
      std::lock_guard l(mu_);
      unsaved_ = next;
      // The content and generation on disk are recorded with the tokens, so a later write can tell
      // whether it would overwrite someone else's change.
      unsavedBase_ = expected_on_disk;
      unsavedGeneration_ = *generation;
    }
    // adopt() locks mu_, which is not recursive, so the guard above must have gone out of scope. A
    // failed save still ends in success, as the new token works from memory.
    adopt(std::move(next));
    return Error();
  }
  // Another writer changed the state during the request. Its token wins if it is usable, and the
  // answer just received is discarded.
  if (oauthAccessTokenUsable(clock_->Now(), *disk)) {
    adopt(*disk);
    return Error();
  }
  return Error::New("MCP OAuth token state changed while refreshing; authorize again");
}

// Posts the refresh grant and checks the answer without touching the stored state; refresh()
// decides what becomes of it.
Result<oauthTokenResponse> mcpOAuthClient::requestOAuthToken(const Context& ctx, const mcpOAuthState& s) {
  url::Values form;
  form.Set("grant_type", "refresh_token");
  form.Set("refresh_token", s.RefreshToken);
  form.Set("client_id", s.ClientID);
  form.Set("resource", s.Resource);
  if (!s.Scope.empty()) form.Set("scope", s.Scope);
  netclient::Request req;
  req.method = "POST";
  req.url = s.TokenEndpoint;
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.header.Set("Accept", "application/json");
  // The secret goes into the form for client_secret_post and nowhere for none. With other methods,
  // an unset one included, it goes into a Basic header if there is a secret.
  if (s.TokenEndpointAuthMethod == "client_secret_post") {
    form.Set("client_secret", s.ClientSecret);
  } else if (s.TokenEndpointAuthMethod != "none" && !s.ClientSecret.empty()) {
    // Both parts are escaped before they are joined, so a colon inside the ID, as in a:b, becomes
    // a%3Ab and cannot be taken for the separator.
    req.header.Set("Authorization",
                   "Basic " + hash::Base64Encode(url::QueryEscape(s.ClientID) + ":" + url::QueryEscape(s.ClientSecret)));
  }
  req.body = form.Encode();
  auto [rctx, cancel] = WithTimeout(ctx, kOAuthTokenTimeout);
  auto resp = client_->Do(rctx, std::move(req));
  if (!resp) {
    cancel();
    return Fail(resp.error());
  }
  // The timeout has to cover reading the body too, so cancelling waits until the function returns,
  // after the body is closed.
  struct closer {
    netclient::Body* b;
    CancelFunc* c;
    ~closer() {
      b->Close();
      (*c)();
    }
  } done{resp->body.get(), &cancel};
  if (resp->status_code < 200 || resp->status_code > 299) {
    // The body only explains the failure: it is read up to a cap, credentials are redacted, and if
    // it cannot be read the status is reported without it.
    auto raw = netclient::ReadAll(*resp->body, kMaxErrorBody);
    std::string body = raw ? text::Trimmed(*raw) : std::string();
    return Fail(Error::New(text::Sprintf("%s: HTTP %d: %s", "MCP OAuth token request", resp->status_code,
                                         secrets::RedactCredentials(body))));
  }
  // One byte above 1 MiB: a body of 1048576 bytes passes, while one that fills the limit of
  // 1048577 is refused as too large.
  constexpr int64_t kLimit = (1 << 20) + 1;
  QM_ASSIGN_OR_RETURN(std::string raw, netclient::ReadAll(*resp->body, kLimit));
  if (static_cast<int64_t>(raw.size()) >= kLimit) return Fail(Error::New("token response is too large"));
  if (!json::NestingWithin(raw, 32)) return Fail(Error::New("token response nests too deeply"));
  QM_ASSIGN_OR_RETURN(Json v, json::Decode(raw));
  if (!v.is_object()) return Fail(Error::New("token response is not an object"));
  oauthTokenResponse a;
  // A field that is absent or not a string is passed over without an error; the access token,
  // which must be there, is checked at the end.
  auto str = [&](const char* key, std::string& out) {
    if (auto it = v.find(key); it != v.end() && it->is_string()) out = it->get<std::string>();
  };
  str("access_token", a.AccessToken);
  str("refresh_token", a.RefreshToken);
  str("token_type", a.TokenType);
  str("scope", a.Scope);
  str("error", a.Error);
  str("error_description", a.Description);
  if (auto it = v.find("expires_in"); it != v.end() && it->is_number()) a.ExpiresIn = it->get<int64_t>();
  // An error field counts as a failure even under a 2xx status, and it is looked at first so that
  // the endpoint's own words are reported.
  if (!a.Error.empty()) {
    return Fail(Error::New(text::Sprintf("%s: %s", secrets::RedactCredentials(a.Error),
                                         secrets::RedactCredentials(a.Description))));
  }
  if (text::TrimSpace(a.AccessToken).empty()) return Fail(Error::New("token response has no access_token"));
  return a;
}

// Last attempt to write tokens that an earlier save could not. It reports no error to the caller,
// and without pending tokens it returns before waiting for the lock.
void mcpOAuthClient::flushUnsaved() {
  {
    std::lock_guard l(mu_);
    if (!unsaved_) return;
  }
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
  auto lock = acquireMCPOAuthStateLock(ctx, stateDir_);
  cancel();
  if (!lock) return;
  auto disk = loadMCPOAuthState(stateDir_);
  auto generation = loadMCPOAuthGeneration(stateDir_);
  // Taken after the file lock, in the same order as in refresh(), so the two cannot block each
  // other. The pending state is checked again, since a refresh may have written or dropped it in
  // between.
  std::lock_guard l(mu_);
  if (!unsaved_) return;
  // Files that changed or cannot be read are left alone and the pending tokens are given up; after
  // a removal, for example, the generation no longer matches.
  if (!disk || !generation || !(*disk == unsavedBase_) || *generation != unsavedGeneration_) {
    unsaved_.reset();
    return;
  }
  if (auto ok = saveMCPOAuthState(stateDir_, *unsaved_); ok) {
    unsaved_.reset();
  } else {
    log::Warn("plugin: MCP OAuth state still unsaved at close",
              {{"path", mcpOAuthStatePath(stateDir_)}, {"err", ok.error()}});
  }
}

// Deletes the stored tokens unless they belong to the given resource. True means a state file was
// removed; false means there was no folder or file, or that the state was kept.
Result<bool> ReconcileHTTPMCPOAuthAfterRemoval(std::string_view resource_raw, const Spec& spec) {
  const std::string resource = text::Trimmed(resource_raw);
  if (text::TrimSpace(spec.StateDir).empty()) return false;
  std::error_code ec;
  // The folder is made even if it never existed, because the lock and the new generation are files
  // inside it.
  std::filesystem::create_directories(spec.StateDir, ec);
  if (!ec) ::chmod(spec.StateDir.c_str(), 0700);
  if (ec) {
    return Fail(text::GoErrorf("clear MCP OAuth state: prepare private state directory: %w", Error::New(ec.message())));
  }
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
  auto lock = acquireMCPOAuthStateLock(ctx, spec.StateDir);
  cancel();
  if (!lock) return Fail(text::GoErrorf("clear MCP OAuth state: %w", lock.error()));
  // A blank resource matches nothing, so the state goes. A state that cannot be read does not stop
  // the removal either.
  if (!resource.empty()) {
    auto s = loadMCPOAuthState(spec.StateDir);
    if (s && sameCanonicalResource(s->Resource, resource)) return false;
  }
  // Comes before the unlink: if the generation cannot be written the tokens stay and the error is
  // returned, and if the unlink fails a refresh in flight is already void.
  if (auto g = bumpMCPOAuthGeneration(spec.StateDir); !g) return Fail(text::GoErrorf("clear MCP OAuth state: %w", g.error()));
  if (::unlink(mcpOAuthStatePath(spec.StateDir).c_str()) != 0) {
    if (errno == ENOENT) return false;
    return Fail(text::GoErrorf("clear MCP OAuth state: %w", Error::New(std::strerror(errno))));
  }
  return true;
}

}  // namespace qm::plugin
