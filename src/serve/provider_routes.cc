// The provider page: list, protocols, add or replace, probe, check and
// remove. Keys go only to the user credential file; answers tell whether a
// key resolves and under which variable, never the key.
#include "serve/provider_routes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "config/catalog/catalog_capability.h"
#include "config/catalog/catalog_probe.h"
#include "config/catalog/catalog_protocol.h"
#include "config/credentials.h"
#include "config/edit/mutate.h"
#include "config/load.h"
#include "config/model_selection.h"
#include "json/encode.h"
#include "netclient/http.h"
#include "serve/config_answer_cache.h"
#include "serve/reply.h"
#include "serve/session_routes.h"
#include "serve/settings.h"
#include "text/printf.h"
#include "text/quote.h"
#include "url/url.h"

namespace qm::serve {

namespace {

// One budget for a whole probe: runProbe puts it on a single context, so the proxied and the
// direct client share these 20 seconds instead of getting 20 each.
constexpr auto kProbeDeadline = std::chrono::seconds(20);

// Plain ASCII ranges, free of the locale. Bytes of UTF-8 text, which may be negative as char, are
// simply no match, while std::isdigit would be undefined for them.
constexpr bool digitChar(char c) { return c >= '0' && c <= '9'; }
constexpr bool alnumChar(char c) { return digitChar(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Accepts 1 to 64 characters, the first a letter or digit: "my.llm-2" passes, "-x" and "a/b" do
// not. Barring the slash matters because a model reference is provider/model and providerOfRef
// cuts it at the first slash.
bool validProviderName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto alnum = [](char c) { return alnumChar(c); };
  if (!alnum(name.front())) return false;
  for (char c : name) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// A missing key or a value that is no array gives an empty list, and elements that are no strings
// are skipped. saveProvider calls typedFields first, so there a wrong element has already been
// refused.
std::vector<std::string> jsonStrings(const nlohmann::json& body, const char* key) {
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Missing, null and wrongly typed values all read as the empty string; a caller that must tell a
// wrong type from an absent field has to run typedFields before this.
std::string jsonText(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool jsonFlag(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

// The typed fields of a strict body must hold their types; a wrong one is an unreadable body.
bool typedFields(const nlohmann::json& body, std::initializer_list<std::string_view> texts,
                 std::initializer_list<std::string_view> lists, std::initializer_list<std::string_view> flags) {
  // The object test comes first because items() on an array would walk its indexes as if they were
  // field names.
  if (!body.is_object()) return false;
  for (const auto& [k, v] : body.items()) {
    // Null counts as not given, in step with jsonText, jsonFlag and jsonStrings, which read it as
    // empty, false and no elements.
    if (v.is_null()) continue;
    auto in = [&k](std::initializer_list<std::string_view> names) {
      for (auto n : names) {
        if (n == k) return true;
      }
      return false;
    };
    // A key in none of the three lists passes without a check. saveProvider relies on this for
    // contextWindow, a number it has tested by itself.
    if (in(texts) && !v.is_string()) return false;
    if (in(flags) && !v.is_boolean()) return false;
    if (in(lists)) {
      if (!v.is_array()) return false;
      for (const auto& e : v) {
        if (!e.is_string()) return false;
      }
    }
  }
  return true;
}

// Cuts at the first slash only, since a model name may hold more of them: "acme/org/large" gives
// "acme". A reference without a slash is returned whole.
std::string providerOfRef(std::string_view ref) {
  const size_t slash = ref.find('/');
  return std::string(slash == std::string_view::npos ? ref : ref.substr(0, slash));
}

// Builds the object the page gets for one provider. The key itself stays out: hasKey says whether
// it resolves and keyEnv names the variable. Optional fields are left out rather than sent empty.
nlohmann::ordered_json providerViewJSON(const config::Config& cfg, const config::ProviderEntry& p,
                                        std::string_view inUse) {
  auto models = config::ChatModelList(p);
  auto vision = visionModelsOf(cfg, p), settable = visionSettableOf(cfg, p);
  nlohmann::ordered_json o;
  o["name"] = p.Name;
  // An entry in the config may be spelled " OpenAI "; the view gives "openai", the same folded
  // form that providerEntryFrom stores.
  o["kind"] = ascii::ToLower(ascii::TrimSpace(p.Kind));
  o["baseUrl"] = p.BaseURL;
  o["models"] = models;
  o["visionModels"] = vision;
  o["canSetVision"] = !settable.empty() || config::CanConfigureVision(&p);
  o["visionSettable"] = settable;
  o["canWebSearch"] = config::HasServerWebSearchCapability(&p);
  o["webSearch"] = config::EffectiveWebSearch(&p);
  auto proto = config::ProtocolFor(p.Kind);
  o["canSetThinking"] = proto && proto->ReasoningParams;
  o["sendsThinking"] = config::SendsThinkingParams(&p);
  // Falls back in order: the named default, the first of Models, then the single Model field. An
  // entry saved without a default and with models a and b therefore shows a.
  o["default"] = !p.Default.empty() ? p.Default : !p.Models.empty() ? p.Models.front() : p.Model;
  o["hasKey"] = !config::APIKey(&p).empty();
  if (!p.APIKeyEnv.empty()) o["keyEnv"] = p.APIKeyEnv;
  // Without the test for empty, an entry with an empty name would count as in use whenever no
  // model is current.
  o["inUse"] = !inUse.empty() && p.Name == inUse;
  o["preset"] = !ascii::TrimSpace(p.PresetID).empty();
  // Zero stands for not set, which matches saveProvider: it copies the number into the entry only
  // when it is above 0.
  if (p.ContextWindow != 0) o["contextWindow"] = p.ContextWindow;
  if (!p.Headers.empty()) o["headers"] = p.Headers;
  if (!p.ExtraBody.empty()) {
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    // Each value goes over as text, dumped and parsed again, to become an ordered_json whatever
    // JSON type the entry holds it in.
    for (const auto& [k, v] : p.ExtraBody) extra[k] = nlohmann::ordered_json::parse(v.dump());
    o["extraBody"] = std::move(extra);
  }
  if (std::string rp = ascii::ToLower(ascii::TrimSpace(p.ReasoningProtocol)); !rp.empty()) o["reasoningProtocol"] = rp;
  return o;
}

// Answers from the encoded list kept for the same config inputs and the same current model, and
// otherwise loads, encodes and keeps it. Errors are not kept, so the next request tries again.
void providers(Server& s, ResponseWriter& w) {
  static configAnswerCache cache;
  const std::string current = currentModelRef(*s.ctl());
  // The current reference belongs in the key because inUse depends on it. The stamp is taken
  // before the load: if the config changes in between, the newer list is filed under the older
  // stamp, and the next request, with a new stamp, loads again. The zero byte keeps the two parts
  // apart.
  std::string key = configInputsStamp() + '\0' + current;
  if (auto kept = cache.get(key)) return writeJSONBytes(w, 200, std::string_view(*kept));
  auto cfg = config::Load();
  if (!cfg) return writeErr(w, 500, cfg.error());
  auto body = json::Encode(providerListJSON(*cfg, current));
  if (!body) return writeErr(w, 500, body.error());
  // The body is not moved here, since the write after it still needs the text.
  cache.put(std::move(key), *body);
  writeJSONBytes(w, 200, std::move(*body));
}

void providerProtocols(ResponseWriter& w) {
  auto list = nlohmann::ordered_json::array();
  for (const std::string_view kind : {"openai", "responses", "anthropic"}) {
    auto p = config::ProtocolFor(kind);
    // ProtocolFor may know no such kind, so the result is tested before it is read; an unknown
    // kind just drops out of the list.
    if (!p) continue;
    list.push_back({{"kind", p->Kind},
                    {"discovery", p->Discovery},
                    {"serverWebSearch", p->ServerWebSearch},
                    {"reasoningParams", p->ReasoningParams}});
  }
  writeJSON(w, list);
}

// The limit is inclusive, in tokens: 100000000 is accepted and 100000001 refused.
constexpr int64_t kMaxContextWindow = 100'000'000;

// Checks the whole body before it stores anything, then writes the key, then the config. The entry
// is built afresh from the body and not merged here with a stored one of that name.
void saveProvider(ResponseWriter& w, const Request& r) {
  nlohmann::json body;
  if (!decodeBody(w, r,
                  {"name", "kind", "baseUrl", "apiKey", "models", "default", "authHeader", "noProxy", "effort", "vision",
                   "contextWindow"},
                  body)) {
    return;
  }
  // The context window, in tokens: the context meter and folding need it, and
  // an endpoint's model list does not say it.
  int64_t contextWindow = 0;
  // This may run ahead of typedFields, as contains() is false for a body that is no object. Null
  // is treated like an absent field.
  if (body.contains("contextWindow") && !body["contextWindow"].is_null()) {
    const auto& v = body["contextWindow"];
    // The type test must come first, as get would throw on a string. 128000.0 is refused as a
    // float. An unsigned value beyond the int64 range turns negative in the conversion, so
    // 18446744073709551615 reads as -1 and is refused by the lower bound.
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > kMaxContextWindow) {
      return refuse(w, 400, "provider.bad_context_window",
                    fmt::format("the context window is a whole number of tokens from 0 to {}", kMaxContextWindow));
    }
    contextWindow = v.get<int64_t>();
  }
  if (!typedFields(body, {"name", "kind", "baseUrl", "apiKey", "default", "effort"}, {"models", "vision"},
                   {"authHeader", "noProxy"})) {
    return refuse(w, 400, "request.bad_body", "the request body could not be read");
  }
  const std::string name = jsonText(body, "name"), baseURL = jsonText(body, "baseUrl"),
                    apiKey = jsonText(body, "apiKey");
  auto entry = providerEntryFrom(name, jsonText(body, "kind"), baseURL, jsonText(body, "default"),
                                 jsonFlag(body, "authHeader"), jsonText(body, "effort"), jsonStrings(body, "models"),
                                 jsonStrings(body, "vision"), jsonFlag(body, "noProxy"));
  if (!entry) return writeErr(w, 422, entry.error());
  if (contextWindow > 0) entry->ContextWindow = contextWindow;
  // Uses the trimmed name from the entry, so the variable agrees with the one providerEntryFrom
  // derived. It stays that one when a key was sent; without a key it may become the variable of
  // another provider on the same origin.
  const newSourceKey keyed = keyEnvForNewSource(entry->Name, baseURL, apiKey);
  entry->APIKeyEnv = keyed.env;
  // A key of blanks counts as none. keyEnvForNewSource gives the provider's own variable whenever
  // a key was sent, so this write cannot replace a key borrowed from another entry.
  if (std::string key(ascii::TrimSpace(apiKey)); !key.empty()) {
    // The key goes first: it stays stored when a later step fails.
    if (auto stored = config::SetCredential(entry->APIKeyEnv, key); !stored) return writeErr(w, 500, stored.error());
  }
  userConfigEdit edit;
  // The path error is asked for before the config is touched. The upsert then works on the edit's
  // config, and only save() follows it, so a refused entry returns before the save.
  if (Error err = edit.pathError()) return writeErr(w, 500, err);
  if (auto up = config::UpsertProvider(edit.config(), *entry); !up) return writeErr(w, 400, up.error());
  if (auto saved = edit.save(); !saved) return writeErr(w, 500, saved.error());
  // The user hears whose key the new entry sends, or that it sends none.
  std::string key = "uses its own key";
  // The borrowed case is tested first. The last test also asks the credential store, because a
  // request without a key may still name a variable whose key was saved earlier; that one keeps
  // "uses its own key".
  if (!keyed.from.empty()) {
    key = "uses the key of " + keyed.from;
  } else if (ascii::TrimSpace(apiKey).empty() && !config::CredentialStored(entry->APIKeyEnv)) {
    key = "has no key";
  }
  writeJSON(w, {{"name", entry->Name}, {"models", entry->Models}, {"key", key}});
}

void writeProbeAnswer(ResponseWriter& w, const config::EndpointProbeResult& p) {
  writeJSON(w, {{"kind", p.Kind},
                {"kinds", p.Kinds},
                {"authHeader", p.AuthHeader},
                {"models", p.Models},
                {"default", p.Default},
                {"efforts", p.Efforts},
                {"effort", p.Effort},
                {"vision", p.Vision},
                {"ambiguous", p.Ambiguous},
                {"noProxy", p.NoProxy}});
}

// Tries an address and key straight from the body and stores neither. A failed probe becomes an
// HTTP error here, unlike in checkProvider.
void probeProvider(ResponseWriter& w, const Request& r) {
  nlohmann::json body;
  if (!decodeBody(w, r, {"baseUrl", "apiKey"}, body)) return;
  if (!typedFields(body, {"baseUrl", "apiKey"}, {}, {})) {
    return refuse(w, 400, "request.bad_body", "the request body could not be read");
  }
  auto probed = runProbe(r.Ctx, jsonText(body, "baseUrl"), jsonText(body, "apiKey"), true);
  if (!probed) return writeProbeFailure(w, probed.error());
  writeProbeAnswer(w, *probed);
}

// Probes a configured provider with its stored address and resolved key. A failed probe is a
// regular answer with ok false and the message, because the question was whether the provider
// works; error statuses are left for a bad body, an unreadable config or an unknown name.
void checkProvider(ResponseWriter& w, const Request& r) {
  nlohmann::json body;
  if (!decodeBody(w, r, {"name"}, body)) return;
  if (!typedFields(body, {"name"}, {}, {})) return refuse(w, 400, "request.bad_body", "the request body could not be read");
  auto cfg = config::Load();
  if (!cfg) return writeErr(w, 500, cfg.error());
  const std::string sent = jsonText(body, "name");
  const std::string name(ascii::TrimSpace(sent));
  // Points into cfg->Providers, so cfg has to stay alive and unchanged until the answer is
  // written.
  const config::ProviderEntry* entry = nullptr;
  for (const auto& p : cfg->Providers) {
    if (p.Name == name) {
      entry = &p;
      break;
    }
  }
  if (!entry) return refuseNotFound(w, "provider", sent);
  auto probed = runProbe(r.Ctx, entry->BaseURL, config::APIKey(entry), true);
  if (!probed) {
    writeJSON(w, {{"ok", false}, {"matches", false}, {"error", probed.error().Message()}});
    return;
  }
  nlohmann::ordered_json o;
  o["ok"] = true;
  // From here on a field is present only when it says something; a missing ambiguous or noProxy
  // means false.
  if (!probed->Kind.empty()) o["kind"] = probed->Kind;
  o["matches"] = config::ProtocolAnswerMatches(entry->Kind, probed->Kind);
  if (!probed->Models.empty()) o["models"] = probed->Models;
  if (probed->Ambiguous) o["ambiguous"] = true;
  if (probed->NoProxy) o["noProxy"] = true;
  writeJSON(w, o);
}

// Removes an entry from the user config. The provider behind the current model is refused with 409
// before the edit starts, so the running session keeps its provider.
void removeProvider(Server& s, ResponseWriter& w, const Request& r) {
  nlohmann::json body;
  if (!decodeBody(w, r, {"name"}, body)) return;
  if (!typedFields(body, {"name"}, {}, {})) return refuse(w, 400, "request.bad_body", "the request body could not be read");
  const std::string name(ascii::TrimSpace(jsonText(body, "name")));
  if (name.empty()) return refuse(w, 400, "provider.name_required", "a provider name is required");
  // The current reference names a model too, so only its provider part is compared: "acme/large"
  // blocks the removal of "acme".
  if (name == providerOfRef(currentModelRef(*s.ctl()))) {
    return refuse(w, 409, "provider.model_in_use", "switch to another model before removing the one in use");
  }
  // An empty Error tells editUserConfig that the change went well. When it returns false the
  // handler leaves without writing, as the refusal has been answered there.
  if (!editUserConfig(w, 400, [&name](config::Config& cfg) {
        auto removed = config::RemoveProvider(cfg, name);
        return removed ? Error() : removed.error();
      })) {
    return;
  }
  w.WriteHeader(204);
}

}  // namespace

// Keeps the order of the config. The reference is cut to its provider name once, and each entry is
// compared with that.
nlohmann::ordered_json providerListJSON(const config::Config& cfg, std::string_view current_ref) {
  const std::string inUse = providerOfRef(current_ref);
  auto list = nlohmann::ordered_json::array();
  for (const auto& p : cfg.Providers) list.push_back(providerViewJSON(cfg, p, inUse));
  return list;
}

// Turns the raw form fields into an entry, or into a 422 refusal with a code for the first field
// that fails, in the order name, kind, address, models, default. It trims for itself, so callers
// pass the text as it came, and it reads no config and stores nothing.
Result<config::ProviderEntry> providerEntryFrom(std::string_view name, std::string_view kind, std::string_view baseURL,
                                                std::string_view def, bool authHeader, std::string_view effort,
                                                const std::vector<std::string>& models,
                                                const std::vector<std::string>& vision, bool noProxy) {
  // The nullptr default becomes a JSON null, which stands for a refusal without parameters.
  auto fail = [](std::string_view code, const Error& cause, nlohmann::ordered_json params = nullptr) {
    return std::unexpected(Refusal(422, code, cause, std::move(params)));
  };
  const std::string n(ascii::TrimSpace(name));
  if (!validProviderName(n)) {
    return fail("provider.name_invalid", Errorf("provider name must be letters, digits, dot, dash or underscore"));
  }
  const std::string k = ascii::ToLower(ascii::TrimSpace(kind));
  if (!config::ProtocolFor(k)) {
    return fail("provider.kind_unsupported", text::GoErrorf("unsupported provider kind %q", k), {{"kind", k}});
  }
  const std::string base(ascii::TrimSpace(baseURL));
  if (base.empty()) return fail("provider.endpoint_required", Errorf("an endpoint address is required"));
  // Blank names are dropped and the order is kept: " a ", "" and "b" leave a and b. The order
  // matters, as the first one shows as the default when none is named.
  std::vector<std::string> kept;
  for (const auto& m : models) {
    if (std::string t(ascii::TrimSpace(m)); !t.empty()) kept.push_back(std::move(t));
  }
  if (kept.empty()) return fail("provider.no_models_picked", Errorf("pick at least one model"));
  const std::string d(ascii::TrimSpace(def));
  // Both sides are trimmed by now, so stray blanks cannot cause a mismatch. An empty default is
  // allowed and stored as such.
  if (!d.empty() && std::find(kept.begin(), kept.end(), d) == kept.end()) {
    return fail("provider.default_not_selected",
                text::GoErrorf("default model %q is not one of the selected models", d), {{"model", d}});
  }
  config::ProviderEntry e;
  e.Name = n;
  e.Kind = k;
  e.BaseURL = base;
  e.Models = std::move(kept);
  e.Default = d;
  e.APIKeyEnv = providerKeyEnv(n);
  e.AuthHeader = authHeader;
  e.NoProxy = noProxy;
  e.Effort = std::string(ascii::TrimSpace(effort));
  e.VisionModels = vision;
  return e;
}

// A name that begins with a digit would give a variable no credential store
// takes; a leading "_" keeps it a valid name.
std::string providerKeyEnv(std::string_view name) {
  std::string out;
  // The 9 is the eight characters of "_API_KEY" plus one for a possible leading underscore.
  out.reserve(name.size() + 9);
  for (char c : name) {
    const char u = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    // Anything but a letter or digit becomes an underscore: "my.llm-2" gives MY_LLM_2_API_KEY, and
    // "3cats" gives _3CATS_API_KEY through the step below.
    out.push_back((u >= 'A' && u <= 'Z') || digitChar(u) ? u : '_');
  }
  if (!out.empty() && digitChar(out.front())) out.insert(out.begin(), '_');
  return out + "_API_KEY";
}

// Picks the variable a new entry reads its key from. The from field is filled only when the
// variable is borrowed, and saveProvider words its answer by that. The first matching provider in
// config order wins.
newSourceKey keyEnvForNewSource(std::string_view name, std::string_view baseURL, std::string_view apiKey) {
  newSourceKey own{providerKeyEnv(name), ""};
  if (!ascii::TrimSpace(apiKey).empty()) return own;
  auto cfg = config::Load();
  if (!cfg) return own;
  // Another service on the same host (another port, another scheme) is not
  // the same vendor: its key must not travel there.
  const std::string origin = originOf(baseURL);
  // Addresses that cannot be parsed all give an empty origin; without this return two of them
  // would count as the same place and share a key.
  if (origin.empty()) return own;
  for (const auto& p : cfg->Providers) {
    // An entry that names no variable has nothing to lend, so the search goes on to later ones of
    // the same origin.
    if (originOf(p.BaseURL) == origin && !ascii::TrimSpace(p.APIKeyEnv).empty()) return {p.APIKeyEnv, p.Name};
  }
  return own;
}

// Reduces an address to scheme, lower-case host and port, dropping the path, so that two spellings
// of one endpoint compare equal. Host LLM.Local under https without a port ends in llm.local:443.
// Empty means there is no usable host.
std::string originOf(std::string_view address) {
  auto u = url::Parse(ascii::TrimSpace(address));
  if (!u || u->Hostname().empty()) return "";
  std::string port = u->Port();
  // The usual port is written out so that an address with an explicit 443 under https equals one
  // without it. Other schemes keep an empty port.
  if (port.empty()) port = u->scheme == "https" ? "443" : u->scheme == "http" ? "80" : "";
  return u->scheme + "://" + ascii::ToLower(u->Hostname()) + ":" + port;
}

std::string vendorOf(std::string_view address) { return url::HostOf(address); }

std::vector<std::string> visionModelsOf(const config::Config& cfg, const config::ProviderEntry& entry) {
  std::vector<std::string> out;
  for (const auto& m : config::ChatModelList(entry)) {
    // Vision is decided per model, so each is resolved under its full provider/model reference;
    // one that does not resolve is left out instead of failing the list.
    auto resolved = config::ResolveModel(cfg, entry.Name + "/" + m);
    if (resolved && config::EffectiveVision(&*resolved)) out.push_back(m);
  }
  return out;
}

// Walks the models as visionModelsOf does, but asks whether the setting can be configured, not
// whether vision is in effect.
std::vector<std::string> visionSettableOf(const config::Config& cfg, const config::ProviderEntry& entry) {
  std::vector<std::string> out;
  for (const auto& m : config::ChatModelList(entry)) {
    auto resolved = config::ResolveModel(cfg, entry.Name + "/" + m);
    if (resolved && config::CanConfigureVision(&*resolved)) out.push_back(m);
  }
  return out;
}

Result<config::EndpointProbeResult> runProbe(const Context& parent, std::string_view baseURL, std::string_view key,
                                             bool direct_too) {
  auto clients = probeClients();
  if (!clients) return std::unexpected(clients.error());
  auto [ctx, cancel] = WithTimeout(parent, kProbeDeadline);
  // The probe gets bare pointers, so the pair in clients must live until it returns. A null second
  // client means that no direct attempt is offered.
  auto result = config::ProbeEndpoint(ctx, baseURL, key, clients->first.get(),
                                      direct_too ? clients->second.get() : nullptr);
  cancel();
  return result;
}

Result<std::pair<std::shared_ptr<netclient::Client>, std::shared_ptr<netclient::Client>>> probeClients() {
  // The "auto" mode stays in force when the config cannot be loaded, so an endpoint can be probed
  // even then.
  netclient::ProxySpec spec{.mode = "auto"};
  if (auto cfg = config::Load()) spec = cfg->NetworkProxySpec();
  auto proxied = netclient::NewHTTPClient({}, {}, {}, {}, false, spec);
  if (!proxied) return std::unexpected(proxied.error());
  auto direct = netclient::NewHTTPClient({}, {}, {}, {}, false, netclient::ProxySpec{.mode = "off"});
  if (!direct) return std::unexpected(direct.error());
  return std::make_pair(std::move(*proxied), std::move(*direct));
}

// Maps the reason of a ProbeError to a status and a code; an error of another type goes out as a
// plain 502.
void writeProbeFailure(ResponseWriter& w, const Error& err) {
  const auto* pe = As<config::ProbeError>(err);
  if (!pe) return writeErr(w, 502, err);
  struct row {
    std::string_view reason;
    int status;
    std::string_view code;
  };
  static constexpr row kRows[] = {
      {"unreachable", 502, "provider.probe.unreachable"},
      {"rate_limited", 429, "provider.probe.rate_limited"},
      {"unauthorized", 401, "provider.probe.unauthorized"},
      {"no_chat_models", 422, "provider.probe.no_chat_models"},
      {"path_not_found", 404, "provider.probe.path_not_found"},
      {"upstream_error", 502, "provider.probe.upstream_error"},
      {"address_missing", 400, "provider.probe.address_missing"},
      {"payment_required", 402, "provider.probe.payment_required"},
  };
  // These two values stand for a reason without a row in the table. A reason that needs its own
  // status, as rate_limited has 429, needs a row there.
  int status = 502;
  std::string_view code = "provider.probe.not_compatible";
  for (const row& rw : kRows) {
    if (rw.reason == pe->Reason) {
      status = rw.status;
      code = rw.code;
    }
  }
  // Stays null when the error carries no parameters, and becomes an object, possibly an empty one,
  // when it does.
  nlohmann::ordered_json params = nullptr;
  if (pe->Params) {
    params = nlohmann::ordered_json::object();
    for (const auto& [k, v] : *pe->Params) params[k] = v;
  }
  refuse(w, status, code, pe->Message(), params);
}

// The two reading routes are open; the others pass the gate with providerEditRefusal. Probe and
// check are among these although they save nothing: they make the server send a request, with a
// key if there is one, to a provider's address.
void registerProviderRoutes(settingsRoutes& rt) {
  Server* s = &rt.server();
  rt.open("GET /providers", [s](ResponseWriter& w, const Request&) { providers(*s, w); });
  rt.open("GET /providers/protocols", [](ResponseWriter& w, const Request&) { providerProtocols(w); });
  rt.gated("POST /providers", providerEditRefusal(), saveProvider);
  rt.gated("POST /providers/probe", providerEditRefusal(), probeProvider);
  rt.gated("POST /providers/remove", providerEditRefusal(),
           [s](ResponseWriter& w, const Request& r) { removeProvider(*s, w, r); });
  registerProviderEditRoutes(rt);
  rt.gated("POST /providers/check", providerEditRefusal(), checkProvider);
}

}  // namespace qm::serve
