// The first-run provider setup: its state per pane, the refresh that decides
// whether the current model still needs a key, the save flow (key written at
// the revision the state saw, then the model switched) and the two routes.
#include "serve/routes/provider_setup.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "config/credential_source.h"
#include "config/credentials.h"
#include "config/load.h"
#include "config/model_selection.h"
#include "config/well_known.h"
#include "json/decode.h"
#include "log/log.h"
#include "serve/http/reply.h"
#include "serve/routes/provider_routes.h"
#include "serve/routes/server.h"
#include "serve/routes/session_routes.h"
#include "serve/routes/settings.h"

namespace qm::serve {

const Error errProviderSetupDone =
    Refusal(409, "provider.setup_done", Error::Sentinel("provider setup is no longer required"));
const Error errProviderKeyRequired = Refusal(400, "provider.key_required", Error::Sentinel("API key is required"));

namespace {

constexpr std::string_view kSetupCredentialsUnreadable = "Unable to inspect the remote Quillmot credentials.";
constexpr std::string_view kSetupConfigUnreadable = "Unable to load the remote Quillmot configuration.";
constexpr std::string_view kSetupActivationFailed =
    "The credential was saved, but the Provider could not be activated. Retry or restart Quillmot Serve.";
// Inline style and script must stay allowed because the page carries its own. Its requests may go
// to this origin only, and no other page may frame it.
constexpr std::string_view kSetupCSP =
    "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self'; form-action 'self'; frame-ancestors 'none'";

}  // namespace

const std::string_view kSampleUserConfig =
    "default_model = \"myprovider/mymodel\"\n"
    "\n"
    "[[providers]]\n"
    "name = \"myprovider\"\n"
    "kind = \"openai\"            # or \"anthropic\", \"responses\"\n"
    "base_url = \"https://api.example.com/v1\"\n"
    "model = \"mymodel\"\n"
    "api_key_env = \"MYPROVIDER_API_KEY\"\n"
    "context_window = 128000    # tokens: the context meter and context folding need it\n"
    "price = { input = 0.5, output = 1.5, cache_hit = 0.05, currency = \"USD\" }   # per million tokens: the cost "
    "meter\n";

namespace {

// The key is tried against the provider before it is stored: a key the
// provider refuses (or an endpoint that does not answer) is told now, not as
// the first turn's failure, and nothing is written.
Error probeSetupKey(const Context& ctx, const providerSetupState& state, std::string_view key) {
  // The state holds a model reference but no address, so the configuration is loaded here to find
  // the endpoint to probe.
  auto cfg = config::loadForRoot(".", false);
  if (!cfg) return Wrap(cfg.error(), "load configuration to check the key");
  auto entry = config::ResolveModel(*cfg, state.ModelRef);
  if (!entry) return Errorf("{} names no configured model to check the key with", state.ModelRef);
  // The way the turns go: through the configured proxy only.
  auto probed = runProbe(ctx, entry->BaseURL, key, false);
  // An Error without content means success; callers test it as a condition that is true on
  // failure.
  if (probed) return Error();
  // The cast gives null when the failure is of another kind. The refusal then carries no reason
  // and uses the general wording.
  const auto* pe = As<config::ProbeError>(probed.error());
  nlohmann::ordered_json params = {{"provider", state.Provider}, {"baseUrl", entry->BaseURL}};
  if (pe) params["reason"] = pe->Reason;
  // For a provider "acme", the reason "unauthorized" reads "acme refused this key"; other failures
  // name the address, since the key may not be what is wrong.
  const std::string why = pe && pe->Reason == "unauthorized"
                              ? fmt::format("{} refused this key", state.Provider)
                              : fmt::format("checking this key against {} failed", entry->BaseURL);
  // This is neither of the two shared errors, so providerSetupHTTPStatus maps it to 500.
  // providerSetupSave then recognises it as a refusal and lets its own 422 through.
  return Refusal(422, "provider.key_unverified",
                 Errorf("The key was not saved: {} ({}). Check the key and try again.", why,
                        probed.error().Message()),
                 std::move(params));
}

}  // namespace

// The 500 is a catch-all and not always the status sent: a caller must first look for a coded
// refusal inside the error.
int providerSetupHTTPStatus(const Error& err) {
  if (Is(err, errProviderKeyRequired)) return 400;
  if (Is(err, errProviderSetupDone)) return 409;
  return 500;
}

// Apart from required, a field is left out when it is false or empty, so a client must read
// absence as "not set".
nlohmann::ordered_json providerSetupJSON(const providerSetupState& s) {
  nlohmann::ordered_json o;
  o["required"] = s.Required;
  if (s.ActivationPending) o["activationPending"] = true;
  if (!s.Provider.empty()) o["provider"] = s.Provider;
  if (!s.Model.empty()) o["model"] = s.Model;
  if (!s.ModelRef.empty()) o["modelRef"] = s.ModelRef;
  if (!s.KeyEnv.empty()) o["keyEnv"] = s.KeyEnv;
  if (!s.Error.empty()) o["error"] = s.Error;
  // ConfigFile doubles as the sign that no configuration exists yet. refreshProviderSetup fills it
  // together with CredentialsFile, so one test covers both.
  if (!s.ConfigFile.empty()) {
    o["configFile"] = s.ConfigFile;
    o["credentialsFile"] = s.CredentialsFile;
    o["sample"] = std::string(kSampleUserConfig);
  }
  return o;
}

std::string missingKeyText(const providerSetupState& s) {
  return fmt::format("the provider {} (model {}) has no API key on this machine: put the line {}=<your key> into {} "
                     "(readable by you only), or open the page and save the key there",
                     s.Provider, s.ModelRef, s.KeyEnv, config::UserCredentialsPath());
}

void Server::EnableProviderSetup() {
  {
    // The lock must be gone before the refresh below, which takes the same non-recursive mutex.
    // Enabled has to be set first, because a refresh of a disabled setup returns without doing
    // anything.
    std::unique_lock lock(providerSetupMu_);
    setup_->Enabled = true;
  }
  refreshProviderSetup(currentModelRef(*ctl()));
}

// For an address that is not loopback the state is left as it was, and false tells the caller that
// setup was not enabled.
bool Server::EnableProviderSetupForListener(std::string_view addr) {
  if (!isLoopbackHost(addr)) return false;
  EnableProviderSetup();
  return true;
}

// The state is copied under the lock, so callers can read it at leisure, but it may be out of date
// by the time they act. configureProviderCredential therefore checks the current model again.
std::pair<providerSetupState, bool> Server::providerSetupSnapshot() const {
  std::shared_lock lock(providerSetupMu_);
  return {*setup_, setup_->Enabled};
}

// Builds a fresh state without holding the state lock during file reads, then swaps it in whole,
// so readers never see a half-filled one. Nothing carries over from the old state except being
// enabled: an earlier error or pending activation is dropped. A reference that resolves to no
// model leaves Required false.
void Server::refreshProviderSetup(std::string_view ref) {
  {
    std::shared_lock lock(providerSetupMu_);
    if (!setup_->Enabled) return;
  }
  providerSetupState next;
  next.Enabled = true;
  // The edit lock is held until the key check and the revision are both read, so the two describe
  // the same credential store. Without it, a key saved in between could be overwritten by a later
  // save that trusts the newer revision.
  if (auto release = config::LockUserCredentialEdits(); !release) {
    next.Error = kSetupCredentialsUnreadable;
  } else {
    auto cfg = config::loadForRoot(".", false);
    if (!cfg) {
      next.Error = kSetupConfigUnreadable;
    } else if (auto entry = config::ResolveModel(*cfg, ascii::TrimSpace(ref))) {
      const std::string keyEnv(ascii::TrimSpace(entry->APIKeyEnv));
      // A provider that needs a key but names an invalid variable does not set Required, because
      // the store could not take a key under that name.
      if (config::RequiresAPIKey(&*entry) && config::APIKey(&*entry).empty() &&
          config::IsValidCredentialKey(keyEnv)) {
        next.Required = true;
        next.Provider = entry->Name;
        next.Model = entry->Model;
        next.ModelRef = entry->Name + "/" + entry->Model;
        next.KeyEnv = keyEnv;
        next.CredentialRevision = config::CredentialStoreRevision();
        if (!cfg->NoConfigProblem().empty()) {
          next.ConfigFile = config::userConfigPath();
          next.CredentialsFile = config::UserCredentialsPath();
        }
      }
    }
    (*release)();
  }
  std::unique_lock lock(providerSetupMu_);
  *setup_ = std::move(next);
}

// A configuration written since the pane was built is taken up first, as the
// next turn would take it up, so the card never asks for a key the next turn
// no longer needs (nor misses one it does).
void Server::rejudgeProviderSetup(const Context& ctx) {
  {
    std::shared_lock lock(providerSetupMu_);
    if (!setup_->Enabled) return;
  }
  // Taken after the state lock is released, and needed by pickUpConfigChangeLocked. closed_ is
  // read under it, so a pane being closed is not rebuilt.
  std::lock_guard bind(bindMu_);
  if (closed_) return;
  pickUpConfigChangeLocked(ctx);
  // The controller is fetched after the pickup, which may have replaced it.
  if (auto c = ctl()) refreshProviderSetup(currentModelRef(*c));
}

// Under the bind lock, so a save never interleaves with another save or a
// model switch; the key is written only at the revision the state saw.
Error Server::configureProviderCredential(const Context& ctx, std::string_view key) {
  std::lock_guard bind(bindMu_);
  auto [state, enabled] = providerSetupSnapshot();
  // An empty revision is acceptable only while activation is pending, since that path writes no
  // key.
  if (!enabled || !state.Required || state.KeyEnv.empty() || state.ModelRef.empty() ||
      (!state.ActivationPending && state.CredentialRevision.empty())) {
    return errProviderSetupDone;
  }
  // The model may have been switched since the state was built. Going on would store the key for a
  // provider the pane has left, so the state is judged anew and the save refused.
  if (const std::string current = currentModelRef(*ctl()); current != state.ModelRef) {
    refreshProviderSetup(current);
    return errProviderSetupDone;
  }
  // The key was stored by an earlier save, so the one in this request is ignored and may be empty.
  // If the stored key has since vanished, the refresh drops the pending state and the user is
  // asked for a key again.
  if (state.ActivationPending) {
    if (!config::CredentialStored(state.KeyEnv)) {
      refreshProviderSetup(state.ModelRef);
      return errProviderKeyRequired;
    }
  } else {
    if (key.empty()) return errProviderKeyRequired;
    // Probing comes before the write, so a refused key leaves the store and the state untouched
    // and another can be tried at once.
    if (Error refused = probeSetupKey(ctx, state, key)) return refused;
    auto written = config::SetCredentialIfRevision(state.KeyEnv, key, state.CredentialRevision);
    if (!written) return Wrap(written.error(), "save remote provider credential");
    // No error but nothing written means the store had moved past the revision. The other edit
    // wins, and the state is rebuilt from it.
    if (!written->written) {
      refreshProviderSetup(state.ModelRef);
      return errProviderSetupDone;
    }
  }
  if (Error err = switchModelLocked(ctx, state.ModelRef)) {
    {
      // The key stays stored although the switch failed. While this state stands, the next save
      // takes the pending branch above and goes straight to the switch, without probing or writing
      // again.
      std::unique_lock lock(providerSetupMu_);
      setup_->ActivationPending = true;
      setup_->Error = kSetupActivationFailed;
    }
    return Wrap(err, "activate remote provider");
  }
  return Error();
}

void Server::providerSetupIndex(ResponseWriter& w) {
  // "auto" stays when the configuration cannot be loaded or names no language, so the page is
  // served even without a usable configuration.
  std::string lang = "auto";
  if (auto cfg = config::Load()) {
    if (std::string l = cfg->DesktopLanguage(); !l.empty()) lang = l;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Referrer-Policy", "no-referrer");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Security-Policy", kSetupCSP);
  w.WriteHeader(200);
  w.Write(providerSetupPage(lang));
}

namespace {

void providerSetupStatus(Server& s, ResponseWriter& w, const Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  // Judging comes before the snapshot, so the answer reflects the files on disk now. With setup
  // disabled it does nothing, and the route answers like an unknown path.
  s.rejudgeProviderSetup(r.Ctx);
  auto [state, enabled] = s.providerSetupSnapshot();
  if (!enabled) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    w.Write("404 page not found\n");
    return;
  }
  writeJSON(w, providerSetupJSON(state));
}

// One JSON object {apiKey} within 20 KiB; the whole-text decode refuses
// anything but white space after it.
std::optional<std::string> setupKeyFrom(std::string_view body) {
  // The size is checked before decoding, so an oversized body is never parsed.
  if (body.size() > kProviderSetupBodyLimit) return std::nullopt;
  auto v = json::Decode(body);
  if (!v || !v->is_object()) return std::nullopt;
  std::string key;
  for (const auto& [k, val] : v->items()) {
    if (k != "apiKey") return std::nullopt;
    // A null counts as an empty key, as does a missing one: {} and {"apiKey":null} both give "",
    // which is enough to retry a pending activation. A field with another name refuses the whole
    // body.
    if (val.is_null()) continue;
    if (!val.is_string()) return std::nullopt;
    key = val.get<std::string>();
  }
  return key;
}

void providerSetupSave(Server& s, ResponseWriter& w, const Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  auto key = setupKeyFrom(r.Body);
  if (!key) return refuse(w, 400, "request.bad_body", "the request body could not be read");
  // Trimming comes before the length check, so surrounding white space counts towards the body
  // limit but not towards the key limit.
  const std::string trimmed(ascii::TrimSpace(*key));
  if (trimmed.size() > kProviderKeyLimit) return refuse(w, 400, "provider.key_too_large", "API key is too large");
  Error err = s.configureProviderCredential(r.Ctx, trimmed);
  if (!err) {
    w.WriteHeader(204);
    return;
  }
  switch (providerSetupHTTPStatus(err)) {
    case 400:
      return refuse(w, 400, "provider.key_required", "API key is required");
    case 409:
      return refuse(w, 409, "provider.setup_done", "provider setup is no longer required");
    default:
      // A refused probe arrives here and is sent with its own code and status. Other failures are
      // logged in full, while the client gets a general message without the inner error text.
      if (refusalOf(err)) return writeErr(w, 500, err);
      log::Warn("serve: remote provider setup failed", {{"err", err}});
      return refuse(w, 500, "provider.setup_failed", "unable to complete remote Provider setup");
  }
}

}  // namespace

void registerProviderSetupRoutes(settingsRoutes& rt) {
  // The handlers keep this raw pointer, so the server must outlive the route table.
  Server* s = &rt.server();
  rt.open("GET /provider-setup", [s](ResponseWriter& w, const Request& r) { providerSetupStatus(*s, w, r); });
  rt.open("POST /provider-setup", [s](ResponseWriter& w, const Request& r) { providerSetupSave(*s, w, r); });
}

}  // namespace qm::serve
