/*
 * Keeps the tools, instructions and capabilities of each MCP server in a JSON file, so that they
 * are known before the server runs. A spec is hashed into a key that is stored in the file, and a
 * load matches only when the stored key equals the one asked for. Reading checks size, nesting,
 * version and tool schemas in turn; the facts path leaves the schemas out and goes through a memo
 * shared by the process under a mutex. Saving replaces the file atomically. The last functions
 * compare cached safety flags with a live tool's and word warnings about an unusable file.
 */
#include "plugin/schema_cache.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "config/storage.h"
#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "log/log.h"
#include "plugin/remote_tool_internal.h"
#include "text/printf.h"
#include "text/rfc3339.h"
#include "fileutil/encoding/encoding.h"
#include "platform/confined_root.h"
#include "hash/hash.h"
#include "json/decode.h"
#include "plugin/startup_stats.h"
#include "provider/schema.h"
#include "text/strings.h"
#include "url/url.h"

namespace qm::plugin {
namespace {

namespace fs = std::filesystem;

// This text is hashed into the keys, so changing it changes the key of each URL that carries user
// info or a credential parameter.
constexpr std::string_view kRedacted = "__redacted__";

// Drops the default port, so https on 443 and https with no port give one identity. A host with a
// colon is an IPv6 address and needs its brackets, or the port could not be told from it: ::1 with
// 8080 gives [::1]:8080.
std::string hostWithPort(const url::URL& u) {
  std::string host = u.Hostname();
  std::string port = u.Port();
  if ((u.scheme == "https" && port == "443") || (u.scheme == "http" && port == "80")) port.clear();
  const bool v6 = host.find(':') != std::string::npos;
  if (port.empty()) return v6 ? "[" + host + "]" : host;
  return v6 ? "[" + host + "]:" + port : host + ":" + port;
}

// Text that does not parse to a scheme and a host is returned merely trimmed. The legacy form
// normalises host and fragment only and keeps user info and query as written.
std::string identityForm(std::string_view raw, bool legacy) {
  const std::string trimmed = text::Trimmed(raw);
  auto parsed = url::Parse(trimmed);
  if (!parsed || parsed->scheme.empty() || parsed->Hostname().empty()) return trimmed;
  url::URL u = *parsed;
  u.host = hostWithPort(u);
  // A fragment is not sent to the server, so it makes no difference to which server is meant.
  u.fragment.clear();
  u.raw_fragment.clear();
  if (!legacy) {
    if (u.user) {
      // Whether a password is set stays visible in the identity: adding one changes the key,
      // replacing one does not.
      const bool password = u.user->password_set;
      u.user = url::Userinfo{std::string(kRedacted), password ? std::string(kRedacted) : "", password};
    }
    if (!u.raw_query.empty()) {
      const url::Values q = u.Query();
      url::Values out;
      // A repeated key is listed once, because GetAll below already returns all its values;
      // listing it twice would add each value twice.
      std::vector<std::string> keys;
      for (const auto& [k, v] : q.entries())
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
      for (const std::string& k : keys) {
        std::vector<std::string> values = q.GetAll(k);
        // Credential values are masked but not merged, so two tokens leave two masked entries.
        // Other values are sorted, so x=2&x=1 and x=1&x=2 give the same identity.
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

// The two separator bytes keep label and value apart, so that ab with c does not hash like a with
// bc. The length is passed explicitly because a view made from the bare literal would end at the
// zero byte and be empty.
void field(hash::Sha256Hasher& h, std::string_view label, std::string_view value) {
  h.Update(label);
  h.Update(std::string_view("\0", 1));
  h.Update(value);
  h.Update(std::string_view("\1", 1));
}

// Only the names go into the hash. A rotated token in the environment or a header keeps the cached
// entry valid, while a variable added or removed makes it miss.
void namesField(hash::Sha256Hasher& h, std::string_view label, const std::map<std::string, std::string>& m) {
  if (m.empty()) {
    field(h, label, "");
    return;
  }
  // std::map keeps its keys in byte order.
  for (const auto& [k, v] : m) field(h, std::string(label) + "." + k, "present");
}

// A missing member and one of another type both read as false, so a hand-edited file cannot make
// this throw.
bool boolMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string stringMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// The name is trimmed, lowered in ASCII and stripped of hyphens and underscores, so X-Api_Key
// becomes xapikey and matches the ending apikey. Short words such as key and sig must match whole,
// or a name like monkey would be masked too.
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
std::string legacyNormalizeIdentityURL(std::string_view raw) { return identityForm(raw, true); }

namespace {

// Labels, their order and the order of the arguments are all part of the key. Changing any of them
// here makes the files already saved miss.
std::string schemaCacheKeyWithURL(const Spec& spec, const std::string& identityURL) {
  hash::Sha256Hasher h;
  field(h, "name", spec.Name);
  field(h, "type", spec.Type);
  field(h, "command", spec.Command);
  field(h, "url", identityURL);
  field(h, "dir", spec.Dir);
  for (const std::string& a : spec.Args) field(h, "arg", a);
  namesField(h, "env", spec.Env);
  namesField(h, "headers", spec.Headers);
  return h.SumHex();
}

// Deeper than the cap anywhere in the text, strings skipped.
bool nestedTooDeep(std::string_view text) {
  // Only brackets outside strings count: {"a":"[["} reaches depth 1.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character, so that an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') {
      if (++depth > kMaxSchemaCacheDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::string SchemaCacheKey(const Spec& spec) { return schemaCacheKeyWithURL(spec, normalizeIdentityURL(spec.URL)); }

// Returns nothing for a blank URL or when both forms agree, since the second key would then equal
// the first and a second lookup could find nothing new.
std::optional<std::string> legacySchemaCacheKey(const Spec& spec) {
  if (text::TrimSpace(spec.URL).empty()) return std::nullopt;
  const std::string legacy = legacyNormalizeIdentityURL(spec.URL);
  if (legacy == normalizeIdentityURL(spec.URL)) return std::nullopt;
  return schemaCacheKeyWithURL(spec, legacy);
}

// An empty path means that there is no cache, and callers test for it. Names that slug turns into
// the same text share one file; the server name inside the key still tells their entries apart.
std::string schemaCachePath(std::string_view cache_root, std::string_view server) {
  if (text::TrimSpace(cache_root).empty()) return "";
  return (fs::path(cache_root) / "mcp" / (slug(server) + ".json")).string();
}

namespace {

// With check_schemas false the tools' schemas are skipped, not compiled.
std::optional<CachedSchema> parseCachedSchemaText(std::string_view text, bool check_schemas) {
  // Both limits are checked on the plain text, before the parser builds a tree from it.
  if (text.size() > kMaxSchemaCacheBytes || nestedTooDeep(text)) return std::nullopt;
  auto doc = json::Decode(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto version = doc->find("version");
  // A file of another version counts as no cache at all; nothing is converted.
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
  // Without a tool list the entry still loads, with its capabilities and instructions and no
  // tools.
  if (tools == doc->end() || !tools->is_array()) return out;
  for (const auto& t : *tools) {
    if (!t.is_object()) continue;
    auto schema = t.find("schema");
    if (schema == t.end()) continue;
    CachedTool c;
    // A tool whose schema fails validation is left out alone and the rest still load. When the
    // check is off such a tool stays in the list with an empty schema, so the two modes can return
    // different numbers of tools.
    if (check_schemas) {
      c.Schema = provider::CanonicalizeSchema(schema->dump());
      if (!provider::ValidateToolSchema(c.Schema)) continue;
      if (auto os = t.find("output_schema"); os != t.end() && !os->is_null()) c.OutputSchema = os->dump();
    }
    c.Name = stringMember(t, "name");
    c.Description = stringMember(t, "description");
    c.ReadOnly = boolMember(t, "read_only");
    c.Destructive = boolMember(t, "destructive");
    out.Tools.push_back(std::move(c));
  }
  return out;
}

CachedSchemaLookup loadCachedSchemaAnyWith(std::string_view cache_root, std::string_view server, std::string_view key,
                                           bool check_schemas) {
  CachedSchemaLookup out;
  const std::string path = schemaCachePath(cache_root, server);
  if (path.empty()) return out;
  // The bytes came from an MCP server: a regular file, bounded, never waited on.
  auto raw = platform::ReadRegularFile(path, static_cast<size_t>(kMaxSchemaCacheBytes));
  if (!raw) return out;
  auto schema = parseCachedSchemaText(fileutil::encoding::DecodeToUTF8(*raw), check_schemas);
  if (!schema) return out;
  out.found = true;
  // An entry with another key is still handed back as found; the caller decides whether a stale
  // one is of use.
  out.keyMatches = schema->CacheKey == key;
  out.schema = std::move(schema);
  return out;
}

}  // namespace

std::optional<CachedSchema> parseCachedSchema(std::string_view text) { return parseCachedSchemaText(text, true); }

CachedSchemaLookup LoadCachedSchemaAnyIn(std::string_view cache_root, std::string_view server,
                                         std::string_view key) {
  return loadCachedSchemaAnyWith(cache_root, server, key, true);
}

CachedSchemaLookup LoadCachedSchemaAny(std::string_view server, std::string_view key) {
  return LoadCachedSchemaAnyIn(config::storageRootDir("cache"), server, key);
}

namespace {

// The settings list asks for every server's facts on each view; a file whose
// identity, size and time are unchanged is not read and parsed again.
class factsMemo {
 public:
  // The file's stamp is taken before its content is read. If the file is replaced in between, the
  // new content is stored under the old stamp, and the next call sees a difference and reads
  // again.
  CachedSchemaLookup Load(std::string_view cache_root, std::string_view server, std::string_view key) {
    const std::string path = schemaCachePath(cache_root, server);
    auto info = path.empty() ? Result<fileutil::osfile::FileInfo>(Fail(Error::New("no cache root")))
                             : fileutil::osfile::Lstat(path);
    // A missing file or one that is not regular bypasses the memo, so nothing is remembered about
    // it.
    if (!info || !info->is_regular) return loadCachedSchemaAnyWith(cache_root, server, key, false);
    const stamp now{info->volume, info->file_id, info->size, info->mod_time.time_since_epoch().count()};
    {
      std::lock_guard lock(mu_);
      if (auto it = entries_.find(path); it != entries_.end() && it->second.first == now) {
        // The entry may have been stored by a call with another key, so the match is worked out
        // afresh.
        return withKey(it->second.second, key);
      }
    }
    // The lock is not held while reading, so a slow disk does not hold up other servers. Two
    // threads may read the same file at once; the later one overwrites the entry.
    CachedSchemaLookup got = loadCachedSchemaAnyWith(cache_root, server, key, false);
    std::lock_guard lock(mu_);
    // At 512 entries the whole memo is emptied, which costs only fresh reads and keeps its size
    // bounded.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[path] = {now, got};
    return got;
  }

 private:
  static constexpr size_t kMaxEntries = 512;
  struct stamp {
    uint64_t volume = 0, file = 0;
    int64_t size = 0, modNs = 0;
    bool operator==(const stamp&) const = default;
  };
  static CachedSchemaLookup withKey(CachedSchemaLookup got, std::string_view key) {
    got.keyMatches = got.found && got.schema && got.schema->CacheKey == key;
    return got;
  }
  std::mutex mu_;
  std::map<std::string, std::pair<stamp, CachedSchemaLookup>> entries_;
};

factsMemo& theFactsMemo() {
  // Because it is not destroyed, threads still running at exit can go on using it.
  static factsMemo* memo = new factsMemo;  // kept to the process's end
  return *memo;
}

}  // namespace

CachedSchemaLookup LoadCachedSchemaFactsAny(std::string_view server, std::string_view key) {
  return theFactsMemo().Load(config::storageRootDir("cache"), server, key);
}

namespace {

std::optional<CachedSchema> loadMatching(std::string_view root, std::string_view server, std::string_view key) {
  CachedSchemaLookup got = LoadCachedSchemaAnyIn(root, server, key);
  if (!got.found || !got.keyMatches) return std::nullopt;
  return std::move(got.schema);
}

}  // namespace

std::optional<CachedSchema> LoadCachedSchema(std::string_view server, std::string_view key) {
  return loadMatching(config::storageRootDir("cache"), server, key);
}

// Tries the current key, then the legacy one. A legacy hit is saved again under the current key,
// so the next load succeeds at the first step. If that save fails the result is dropped, since the
// entry in hand is good either way.
std::optional<CachedSchema> LoadCachedSchemaForSpecIn(std::string_view root, const Spec& spec) {
  const std::string key = SchemaCacheKey(spec);
  if (auto found = loadMatching(root, spec.Name, key)) return found;
  auto legacy = legacySchemaCacheKey(spec);
  if (!legacy) return std::nullopt;
  auto old = loadMatching(root, spec.Name, *legacy);
  if (!old) return std::nullopt;
  // This has to come before the save, or the file would be written back with the legacy key.
  old->CacheKey = key;
  (void)SaveCachedSchemaIn(root, spec.Name, *old);
  return old;
}

std::optional<CachedSchema> LoadCachedSchemaForSpec(const Spec& spec) {
  return LoadCachedSchemaForSpecIn(config::storageRootDir("cache"), spec);
}

// The ordered JSON type writes members in the order they are added here and keeps the order inside
// each schema.
std::string encodeCachedSchema(const CachedSchema& entry) {
  using OJ = nlohmann::ordered_json;
  OJ out = OJ::object();
  out["version"] = entry.Version;
  out["spec_hash"] = entry.CacheKey;
  OJ caps = OJ::object();
  for (const auto& [k, v] : entry.Capabilities) caps[k] = v;
  out["capabilities"] = std::move(caps);
  if (!entry.Instructions.empty()) out["instructions"] = entry.Instructions;
  OJ tools = OJ::array();
  for (const CachedTool& t : entry.Tools) {
    OJ o = OJ::object();
    o["name"] = t.Name;
    o["description"] = t.Description;
    auto schema = json::DecodeOrdered(t.Schema.empty() ? std::string_view("{}") : std::string_view(t.Schema));
    // A schema that is empty or does not decode is written as an empty object, because the reader
    // skips a tool with no schema member.
    o["schema"] = schema ? std::move(*schema) : OJ::object();
    if (!t.OutputSchema.empty()) {
      if (auto os = json::DecodeOrdered(t.OutputSchema)) o["output_schema"] = std::move(*os);
    }
    o["read_only"] = t.ReadOnly;
    // Written only when true; the reader takes a missing member as false.
    if (t.Destructive) o["destructive"] = true;
    tools.push_back(std::move(o));
  }
  out["tools"] = std::move(tools);
  out["last_validated"] = entry.LastValidated;
  // Text from a server may hold invalid UTF-8. The replace handler substitutes those bytes, where
  // the default one would throw.
  return out.dump(2, ' ', false, OJ::error_handler_t::replace);
}

// With no cache root nothing is written and the call still succeeds.
Result<> SaveCachedSchemaIn(std::string_view root, std::string_view server, CachedSchema entry) {
  const std::string path = schemaCachePath(root, server);
  if (path.empty()) return {};
  // The reader refuses other versions, so the caller's value is overwritten. A validation time
  // already set is kept, as when a legacy entry is saved again.
  entry.Version = kSchemaCacheVersion;
  if (entry.LastValidated.empty()) entry.LastValidated = text::RFC3339UTC(DefaultClock().Now());
  const std::string body = encodeCachedSchema(entry);
  // Mode 0600 lets only the owner read or write the file.
  auto written = fileutil::AtomicWriteFileStrict(path, body, 0600);
  if (!written) {
    log::Debug("plugin cache: atomic write", {{"name", std::string(server)}, {"err", written.error()}});
    return Fail(written.error());
  }
  return {};
}

Result<> SaveCachedSchema(std::string_view server, CachedSchema entry) {
  return SaveCachedSchemaIn(config::storageRootDir("cache"), server, std::move(entry));
}

std::vector<CachedTool> cacheableToolsOf(const std::vector<tool::ToolPtr>& tools) {
  std::vector<CachedTool> out;
  for (const tool::ToolPtr& t : tools) {
    auto* remote = dynamic_cast<const remoteToolAccess*>(t.get());
    // Tools that do not come from an MCP server have no raw name or schema to store and are
    // skipped.
    if (!remote) continue;
    const remoteToolFields& f = remote->fields();
    out.push_back({f.rawName, f.desc, f.schema, f.outputSchema, f.readOnly, f.destructive});
  }
  return out;
}

// The outcome of the save is ignored: a failed write means only that the next start lacks fresh
// cached tools.
void saveLazyCachedSchema(const std::vector<tool::ToolPtr>& tools, const std::string& instructions, const Spec& spec) {
  CachedSchema entry;
  entry.CacheKey = SchemaCacheKey(spec);
  entry.Capabilities["tools"] = !tools.empty();
  entry.Instructions = instructions;
  entry.Tools = cacheableToolsOf(tools);
  (void)SaveCachedSchema(spec.Name, std::move(entry));
}

// A remote tool answers with the flags held in its own fields; another kind counts as destructive
// only if it carries the MCP annotation and that says so.
CachedToolSafety LiveToolSafety(const tool::ToolPtr& t) {
  if (!t) return {};
  if (auto* remote = dynamic_cast<const remoteToolAccess*>(t.get())) {
    return {remote->fields().readOnly, remote->fields().destructive};
  }
  auto* ann = dynamic_cast<const tool::MCPAnnotations*>(t.get());
  return {t->ReadOnly(), ann && ann->MCPDestructiveHint()};
}

// Compares the flags a call was planned with against the live ones. Only a tightening stops the
// call: read-only lost or destructive gained. If cached read-only meets live destructive, the
// read-only message wins because it is tested first. The live flags are returned beside the error,
// so the caller can take them over before retrying.
std::pair<CachedToolSafety, Error> ReconcileCachedToolSafety(std::string_view server, std::string_view raw,
                                                             bool cached_read_only, bool cached_destructive,
                                                             const tool::ToolPtr& live) {
  const CachedToolSafety now = LiveToolSafety(live);
  // With no live tool there is nothing to compare, so no error is raised.
  if (!live) return {now, Error()};
  if (cached_read_only && !now.ReadOnly) {
    return {now, Error::New(text::Sprintf(
                     "MCP server %q no longer marks tool %q as read-only; the current call was blocked before "
                     "execution — retry so Quillmot can apply the current Plan/read-only safety boundary",
                     server, raw))};
  }
  if (!cached_destructive && now.Destructive) {
    return {now, Error::New(text::Sprintf("MCP server %q now marks tool %q as destructive; retry so Quillmot can "
                                          "apply the current Plan/read-only safety boundary before execution",
                                          server, raw))};
  }
  return {now, Error()};
}

// No value means that nothing is known about the tool, which differs from both flags being false.
// The load may also rewrite a file stored under the legacy key.
std::optional<CachedToolSafety> CachedToolSafetyForSpec(std::string_view raw, const Spec& spec) {
  auto entry = LoadCachedSchemaForSpec(spec);
  if (!entry) return std::nullopt;
  for (const CachedTool& t : entry->Tools)
    if (t.Name == raw) return CachedToolSafety{t.ReadOnly, t.Destructive};
  return std::nullopt;
}

// An empty result means there is nothing to report. Missing files are ruled out first, then excess
// size, then other read errors, and last the content.
std::string SchemaCacheFileWarningIn(std::string_view cache_root, std::string_view server) {
  const std::string path = schemaCachePath(cache_root, server);
  if (path.empty()) return "";
  // Read as the cache itself is read: a regular file, bounded, never waited on.
  auto raw = platform::ReadRegularFile(path, static_cast<size_t>(kMaxSchemaCacheBytes));
  if (!raw && platform::IsMissing(raw.error())) return "";  // nothing to tell
  const std::string then =
      text::Sprintf("MCP server %q offers its connect tool until it starts, which writes the file anew", server);
  if (!raw && Is(raw.error(), platform::ErrFileTooLarge)) {
    // The shift by 20 bits turns bytes into MiB.
    return text::Sprintf("MCP schema cache %s is larger than %d MiB and was not read; %s", path,
                         kMaxSchemaCacheBytes >> 20, then);
  }
  if (!raw) return text::Sprintf("MCP schema cache %s could not be read (%v); %s", path, raw.error(), then);
  const std::string data = fileutil::encoding::DecodeToUTF8(*raw);
  // Another version is an older program's file, replaced without a word.
  if (!nestedTooDeep(data)) {
    auto doc = json::Decode(data);
    // Being a JSON object is enough here, so a file whose tools were dropped for bad schemas
    // raises no warning.
    if (doc && doc->is_object()) return "";
  }
  return text::Sprintf("MCP schema cache %s is damaged and was not used; %s", path, then);
}

std::string SchemaCacheFileWarning(std::string_view server) {
  return SchemaCacheFileWarningIn(config::storageRootDir("cache"), server);
}

}  // namespace qm::plugin
