// A provider card's edits in place: models, default, address, vision,
// context window, headers, reasoning protocol, extra body and a new key; and
// the web-search and thinking switches. Each works on the user file under
// its edit lock and refuses before anything is written.
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "config/catalog/catalog_capability.h"
#include "config/catalog/catalog_effort.h"
#include "config/catalog/catalog_protocol.h"
#include "config/credentials.h"
#include "config/edit/mutate.h"
#include "serve/provider_routes.h"
#include "serve/reply.h"
#include "serve/settings.h"
#include "serve/settings_body.h"
#include "text/quote.h"

namespace qm::serve {

namespace {

// Turns small JSON requests into changes of one provider in the user's config, saved as a whole
// and answered with 204. A handler decodes the body, refuses wrong types, opens a userConfigEdit,
// finds the provider by its exact name, changes it in that edit's config and calls save. A key
// that is missing and a key that is null are read alike, as not sent. The full edit prepares a
// copy and assigns it back at the end, while the two switches share one routine and change the
// entry directly once the protocol check has passed.
const nlohmann::json* member(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() || it->is_null() ? nullptr : &*it;
}

// A missing, null or non-string value comes back as an empty string, so a caller that must refuse
// wrong types has to check them first.
std::string textMember(const nlohmann::json& body, const char* key) {
  const auto* v = member(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// An absent list succeeds and leaves out as it was. On false, out may already hold the strings
// before the bad element, so the caller must drop it.
bool stringList(const nlohmann::json* v, std::vector<std::string>& out) {
  if (!v) return true;
  if (!v->is_array()) return false;
  for (const auto& e : *v) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

// The result points into cfg.Providers and dangles once that vector reallocates or cfg is gone.
// Among duplicate names the first wins.
config::ProviderEntry* userProvider(config::Config& cfg, std::string_view name) {
  for (auto& p : cfg.Providers) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

void editProvider(ResponseWriter& w, const Request& r) {
  nlohmann::json body;
  if (!decodeBody(w, r,
                  {"name", "baseUrl", "apiKey", "models", "default", "vision", "contextWindow", "headers", "extraBody",
                   "reasoningProtocol"},
                  body)) {
    return;
  }
  std::vector<std::string> models, vision;
  if (!body.is_object() || !stringList(member(body, "models"), models) || !stringList(member(body, "vision"), vision)) {
    return refuseBadBody(w);
  }
  // Without this check textMember would read a numeric baseUrl as empty, and the edit would
  // succeed while ignoring what was sent.
  for (const char* key : {"name", "baseUrl", "apiKey", "default", "reasoningProtocol"}) {
    if (const auto* v = member(body, key); v && !v->is_string()) return refuseBadBody(w);
  }
  const auto* window = member(body, "contextWindow");
  const auto* headers = member(body, "headers");
  const auto* extra = member(body, "extraBody");
  const auto* protocol = member(body, "reasoningProtocol");
  if ((window && !window->is_number_integer()) || (headers && !headers->is_object()) ||
      (extra && !extra->is_object())) {
    return refuseBadBody(w);
  }
  // Header values are checked here because the later get<std::string>() throws on any other type.
  if (headers) {
    for (const auto& [k, v] : headers->items()) {
      if (!v.is_string()) return refuseBadBody(w);
    }
  }
  const std::string name(ascii::TrimSpace(textMember(body, "name")));

  userConfigEdit edit;
  if (Error err = edit.pathError()) return writeErr(w, 500, err);
  config::ProviderEntry* entry = userProvider(edit.config(), name);
  if (!entry) return refuseNotFound(w, "provider", name);
  // Unlike the optional fields, models must be sent: a missing list ends up empty and is refused.
  // The list replaces the stored one, it is not merged.
  models = trimmedNonEmpty(models);
  if (models.empty()) return refuse(w, 400, "provider.no_models_picked", "pick at least one model");
  const std::string def(ascii::TrimSpace(textMember(body, "default")));
  // Both sides are trimmed by now, so " m1" matches "m1". An empty default passes and clears the
  // stored one.
  if (!def.empty() && std::find(models.begin(), models.end(), def) == models.end()) {
    return refuse(w, 400, "provider.default_not_selected", "the default is not one of the selected models",
                  {{"model", def}});
  }
  // Every check runs on a copy: a refusal leaves the entry as it was loaded.
  config::ProviderEntry next = *entry;
  // A blank address keeps the stored one, whereas a blank default above is written through.
  if (std::string base(ascii::TrimSpace(textMember(body, "baseUrl"))); !base.empty()) next.BaseURL = base;
  next.Models = models;
  next.Model.clear();
  next.Default = def;
  // This reads next.Models, so it must follow the assignment of the new list. A body without
  // vision clears the selection.
  applyVisionSelection(next, trimmedNonEmpty(vision));
  if (window) {
    const int64_t n = window->get<int64_t>();
    if (n < 0) return refuse(w, 400, "provider.bad_context_window", "context window cannot be negative");
    next.ContextWindow = n;
  }
  // An empty object removes all headers, while leaving the key out keeps them.
  if (headers) {
    std::map<std::string, std::string> raw;
    for (const auto& [k, v] : headers->items()) raw[k] = v.get<std::string>();
    next.Headers = trimmedHeaders(raw);
  }
  if (protocol) {
    const std::string sent = protocol->get<std::string>();
    auto stored = config::StoredReasoningProtocol(sent);
    if (!stored.valid) {
      return refuse(w, 400, "provider.bad_reasoning_protocol", text::Quote(sent) + " is not a reasoning protocol",
                    {{"protocol", sent}});
    }
    next.ReasoningProtocol = stored.protocol;
  }
  if (extra) {
    // The whole tree is searched before anything is replaced. Afterwards the sent object takes the
    // place of the stored one, so {} empties it.
    if (auto path = firstNullPath(*extra, ""); path) {
      return refuse(w, 400, "provider.extra_body_null", "extra body field " + text::Quote(*path) + " cannot be null",
                    {{"path", *path}});
    }
    next.ExtraBody.clear();
    for (const auto& [k, v] : extra->items()) next.ExtraBody[k] = v;
  }
  // The key is stored through SetCredential, not in the entry, so this waits until the refusals
  // above are past. A blank key leaves the stored one in use.
  if (std::string key(ascii::TrimSpace(textMember(body, "apiKey"))); !key.empty()) {
    if (auto stored = config::SetCredential(next.APIKeyEnv, key); !stored) return writeErr(w, 500, stored.error());
  }
  *entry = std::move(next);
  if (auto saved = edit.save(); !saved) return writeErr(w, 500, saved.error());
  w.WriteHeader(204);
}

// The shared steps of the two switches: the body, the provider, the
// protocol's capability, the change and the save.
void switchProvider(ResponseWriter& w, const Request& r, bool (*capable)(const config::Protocol&),
                    std::string_view code, std::string_view message, void (*apply)(config::ProviderEntry&, bool)) {
  nlohmann::json body;
  if (!decodeBody(w, r, {"name", "on"}, body)) return;
  const auto* on = member(body, "on");
  const auto* nameV = member(body, "name");
  if (!body.is_object() || (on && !on->is_boolean()) || (nameV && !nameV->is_string())) return refuseBadBody(w);
  const std::string sent = textMember(body, "name");
  userConfigEdit edit;
  if (Error err = edit.pathError()) return writeErr(w, 500, err);
  config::ProviderEntry* entry = userProvider(edit.config(), ascii::TrimSpace(sent));
  if (!entry) return refuseNotFound(w, "provider", sent);
  auto proto = config::ProtocolFor(entry->Kind);
  // The capability is required for switching off as well as on.
  if (!proto || !capable(*proto)) return refuse(w, 400, code, message);
  // An absent or null "on" counts as off.
  apply(*entry, on && on->get<bool>());
  if (auto saved = edit.save(); !saved) return writeErr(w, 500, saved.error());
  w.WriteHeader(204);
}

// Both lambdas must stay without captures, since switchProvider takes plain function pointers.
void setProviderWebSearch(ResponseWriter& w, const Request& r) {
  switchProvider(
      w, r, [](const config::Protocol& p) { return p.ServerWebSearch; }, "provider.no_websearch_wire",
      "this protocol has no wire format for a provider-executed web search",
      [](config::ProviderEntry& e, bool on) { e.WebSearch = on; });
}

void setProviderThinking(ResponseWriter& w, const Request& r) {
  switchProvider(
      w, r, [](const config::Protocol& p) { return p.ReasoningParams; }, "provider.no_thinking_param",
      "this protocol never sends thinking parameters",
      [](config::ProviderEntry& e, bool on) { config::SetThinkingParams(&e, on); });
}

}  // namespace

// Keeps the first of equal items and the order of the rest: {" a ", "b", "a", ""} gives {"a",
// "b"}.
std::vector<std::string> trimmedNonEmpty(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    std::string t(ascii::TrimSpace(item));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// The entry-wide flag is dropped in favour of the list. A model's override that already sets
// Vision is brought into line with the selection; one that does not is left alone, as are
// overrides of models outside entry.Models.
void applyVisionSelection(config::ProviderEntry& entry, const std::vector<std::string>& selection) {
  entry.VisionModels = selection;
  entry.Vision = false;
  for (const auto& m : entry.Models) {
    auto it = entry.ModelOverrides.find(m);
    if (it == entry.ModelOverrides.end() || !it->second.Vision) continue;
    it->second.Vision = std::find(selection.begin(), selection.end(), m) != selection.end();
  }
}

// A header with a blank name or value is dropped. Names that become equal by trimming collapse,
// the later in map order winning: {" A": "1", "A": "2"} gives {"A": "2"}.
std::map<std::string, std::string> trimmedHeaders(const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : headers) {
    std::string name(ascii::TrimSpace(k)), value(ascii::TrimSpace(v));
    if (!name.empty() && !value.empty()) out[std::move(name)] = std::move(value);
  }
  return out;
}

// Searches depth first and builds the path on the way down: {"a": {"b": [1, null]}} goes through
// "a" and "a.b" to "a.b[1]". A null at the root returns the path it was given, possibly empty, so
// test the optional and not the string.
std::optional<std::string> firstNullPath(const nlohmann::json& value, const std::string& path) {
  if (value.is_null()) return path;
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      if (auto hit = firstNullPath(v, path.empty() ? k : path + "." + k)) return hit;
    }
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      if (auto hit = firstNullPath(value[i], path + "[" + std::to_string(i) + "]")) return hit;
    }
  }
  return std::nullopt;
}

// All three routes are registered with the same refusal, so they are gated alike.
void registerProviderEditRoutes(settingsRoutes& rt) {
  rt.gated("POST /providers/edit", providerEditRefusal(), editProvider);
  rt.gated("POST /providers/websearch", providerEditRefusal(), setProviderWebSearch);
  rt.gated("POST /providers/thinking", providerEditRefusal(), setProviderThinking);
}

}  // namespace qm::serve
