#include "plugin/schema_cache.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "config/storage.h"
#include "fileutil/encoding/encoding.h"
#include "hash/hash.h"
#include "json/decode.h"
#include "plugin/startup_stats.h"
#include "provider/schema.h"
#include "text/strings.h"
#include "url/url.h"

namespace qm::plugin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRedacted = "__redacted__";

std::string hostWithPort(const url::URL& u) {
  std::string host = u.Hostname();
  std::string port = u.Port();
  if ((u.scheme == "https" && port == "443") || (u.scheme == "http" && port == "80")) port.clear();
  const bool v6 = host.find(':') != std::string::npos;
  if (port.empty()) return v6 ? "[" + host + "]" : host;
  return v6 ? "[" + host + "]:" + port : host + ":" + port;
}

std::string identityForm(std::string_view raw, bool legacy) {
  const std::string trimmed = text::Trimmed(raw);
  auto parsed = url::Parse(trimmed);
  if (!parsed || parsed->scheme.empty() || parsed->Hostname().empty()) return trimmed;
  url::URL u = *parsed;
  u.host = hostWithPort(u);
  u.fragment.clear();
  u.raw_fragment.clear();
  if (!legacy) {
    if (u.user) {
      const bool password = u.user->password_set;
      u.user = url::Userinfo{std::string(kRedacted), password ? std::string(kRedacted) : "", password};
    }
    if (!u.raw_query.empty()) {
      const url::Values q = u.Query();
      url::Values out;
      std::vector<std::string> keys;
      for (const auto& [k, v] : q.entries())
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
      for (const std::string& k : keys) {
        std::vector<std::string> values = q.GetAll(k);
        if (credentialURLQueryKey(k)) {
          for (auto& v : values) v = kRedacted;
        } else {
          std::sort(values.begin(), values.end());
        }
        for (const auto& v : values) out.Add(k, v);
      }
      u.raw_query = out.Encode();
    }
  }
  return u.String();
}

void field(hash::Sha256Hasher& h, std::string_view label, std::string_view value) {
  h.Update(label);
  h.Update(std::string_view("\0", 1));
  h.Update(value);
  h.Update(std::string_view("\1", 1));
}

void namesField(hash::Sha256Hasher& h, std::string_view label, const std::map<std::string, std::string>& m) {
  if (m.empty()) {
    field(h, label, "");
    return;
  }
  // std::map keeps its keys in byte order.
  for (const auto& [k, v] : m) field(h, std::string(label) + "." + k, "present");
}

bool boolMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string stringMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

bool credentialURLQueryKey(std::string_view key) {
  std::string k;
  for (char c : text::Trimmed(key)) {
    if (c == '-' || c == '_') continue;
    k += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  static constexpr std::string_view kNames[] = {"auth",      "authorization", "bearer",     "credential",
                                                "credentials", "sig",         "key",        "accesskey",
                                                "secretkey", "privatekey",    "authkey",    "appkey",
                                                "clientkey", "subscriptionkey", "sharedkey"};
  static constexpr std::string_view kEndings[] = {"token", "secret", "password", "passwd", "apikey", "signature"};
  for (std::string_view n : kNames)
    if (k == n) return true;
  for (std::string_view e : kEndings)
    if (k.ends_with(e)) return true;
  return false;
}

std::string normalizeIdentityURL(std::string_view raw) { return identityForm(raw, false); }

std::string SchemaCacheKey(const Spec& spec) {
  hash::Sha256Hasher h;
  field(h, "name", spec.Name);
  field(h, "type", spec.Type);
  field(h, "command", spec.Command);
  field(h, "url", normalizeIdentityURL(spec.URL));
  field(h, "dir", spec.Dir);
  for (const std::string& a : spec.Args) field(h, "arg", a);
  namesField(h, "env", spec.Env);
  namesField(h, "headers", spec.Headers);
  return h.SumHex();
}

std::string schemaCachePath(std::string_view cache_root, std::string_view server) {
  if (text::TrimSpace(cache_root).empty()) return "";
  return (fs::path(cache_root) / "mcp" / (slug(server) + ".json")).string();
}

std::optional<CachedSchema> parseCachedSchema(std::string_view text) {
  auto doc = json::Decode(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto version = doc->find("version");
  if (version == doc->end() || !version->is_number_integer() || version->get<int64_t>() != kSchemaCacheVersion)
    return std::nullopt;
  CachedSchema out;
  out.CacheKey = stringMember(*doc, "spec_hash");
  out.Instructions = stringMember(*doc, "instructions");
  out.LastValidated = stringMember(*doc, "last_validated");
  if (auto caps = doc->find("capabilities"); caps != doc->end() && caps->is_object())
    for (const auto& [k, v] : caps->items())
      if (v.is_boolean()) out.Capabilities[k] = v.get<bool>();
  auto tools = doc->find("tools");
  if (tools == doc->end() || !tools->is_array()) return out;
  for (const auto& t : *tools) {
    if (!t.is_object()) continue;
    auto schema = t.find("schema");
    if (schema == t.end()) continue;
    const std::string canonical = provider::CanonicalizeSchema(schema->dump());
    if (!provider::ValidateToolSchema(canonical)) continue;
    CachedTool c;
    c.Name = stringMember(t, "name");
    c.Description = stringMember(t, "description");
    c.Schema = canonical;
    if (auto os = t.find("output_schema"); os != t.end() && !os->is_null()) c.OutputSchema = os->dump();
    c.ReadOnly = boolMember(t, "read_only");
    c.Destructive = boolMember(t, "destructive");
    out.Tools.push_back(std::move(c));
  }
  return out;
}

CachedSchemaLookup LoadCachedSchemaAnyIn(std::string_view cache_root, std::string_view server,
                                         std::string_view key) {
  CachedSchemaLookup out;
  const std::string path = schemaCachePath(cache_root, server);
  if (path.empty()) return out;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kMaxSchemaCacheBytes) return out;
  auto text = fileutil::encoding::ReadFileUTF8(path);
  if (!text) return out;
  auto schema = parseCachedSchema(*text);
  if (!schema) return out;
  out.found = true;
  out.keyMatches = schema->CacheKey == key;
  out.schema = std::move(schema);
  return out;
}

CachedSchemaLookup LoadCachedSchemaAny(std::string_view server, std::string_view key) {
  return LoadCachedSchemaAnyIn(config::storageRootDir("cache"), server, key);
}

}  // namespace qm::plugin
