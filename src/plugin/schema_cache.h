// The schema cache as its readers see it: per server, the tool list the
// server last reported, in <cache root>/mcp/<slug>.json, with the key of the
// launch record it was taken from. An entry counts for a record only when
// the keys agree; readers that only show facts take any entry and learn
// whether it is current.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "plugin/spec.h"

namespace qm::plugin {

inline constexpr int kSchemaCacheVersion = 2;

struct CachedSchema {
  int Version = kSchemaCacheVersion;
  std::string CacheKey;  // "spec_hash"
  std::map<std::string, bool> Capabilities;
  std::string Instructions;
  std::vector<CachedTool> Tools;
  std::string LastValidated;
};

// The URL as one comparable form: scheme and host lower-cased, default
// ports and the fragment dropped, user information and credential-like query
// values replaced by "__redacted__", other query values sorted. A text that
// does not parse as a URL with scheme and host comes back trimmed.
std::string normalizeIdentityURL(std::string_view raw);
// The older form: user information and query stay as written.
std::string legacyNormalizeIdentityURL(std::string_view raw);
// A query key such as "api_key" or "X-Token" that carries a credential.
bool credentialURLQueryKey(std::string_view key);

// The SHA-256 (hex) over the record's identifying fields; environment and
// header values never enter it, only their names.
std::string SchemaCacheKey(const Spec& spec);

// <cache root>/mcp/<slug>.json; "" without a cache root.
std::string schemaCachePath(std::string_view cache_root, std::string_view server);

struct CachedSchemaLookup {
  std::optional<CachedSchema> schema;  // with the tools whose input schema is valid
  bool found = false;
  bool keyMatches = false;
};

// The server's entry under the "cache" storage root, whatever its key.
// Never fails: a missing, unreadable or foreign file is not found.
CachedSchemaLookup LoadCachedSchemaAny(std::string_view server, std::string_view key);
CachedSchemaLookup LoadCachedSchemaAnyIn(std::string_view cache_root, std::string_view server,
                                         std::string_view key);
// The same entry for a listing: the instructions and each tool's name,
// description and hints, its schemas neither kept nor compiled (they are
// checked where the tools are offered).
CachedSchemaLookup LoadCachedSchemaFactsAny(std::string_view server, std::string_view key);

// The warning for a server's cache file that exists but cannot serve (too
// large, unreadable, not JSON), naming the file; "" when it is missing or
// usable, or merely of another version.
std::string SchemaCacheFileWarning(std::string_view server);
std::string SchemaCacheFileWarningIn(std::string_view cache_root, std::string_view server);

// Cache files past this size, or nested deeper, are not read.
inline constexpr uintmax_t kMaxSchemaCacheBytes = 16 << 20;
inline constexpr int kMaxSchemaCacheDepth = 64;

// The entry only when it was found and its key matches.
std::optional<CachedSchema> LoadCachedSchema(std::string_view server, std::string_view key);
// By the record's key, then by its legacy key (then moved to the current one).
std::optional<CachedSchema> LoadCachedSchemaForSpec(const Spec& spec);
std::optional<CachedSchema> LoadCachedSchemaForSpecIn(std::string_view cache_root, const Spec& spec);
// The key under the older URL form, when the record's URL has one that differs.
std::optional<std::string> legacySchemaCacheKey(const Spec& spec);
// Replaces the server's file atomically (0600); without a cache root, success.
Result<> SaveCachedSchema(std::string_view server, CachedSchema entry);
Result<> SaveCachedSchemaIn(std::string_view cache_root, std::string_view server, CachedSchema entry);
std::string encodeCachedSchema(const CachedSchema& entry);
// The cache tools of the server tools among these, in order.
std::vector<CachedTool> cacheableToolsOf(const std::vector<tool::ToolPtr>& tools);
// The entry of a server that just listed these tools; errors are dropped.
void saveLazyCachedSchema(const std::vector<tool::ToolPtr>& tools, const std::string& instructions, const Spec& spec);

// The safety hints of a live tool: read-only and destructive.
struct CachedToolSafety {
  bool ReadOnly = false;
  bool Destructive = false;
};
CachedToolSafety LiveToolSafety(const tool::ToolPtr& t);
// The live hints, and an error when the tool became less safe than it was
// offered as: no longer read-only, or now destructive.
std::pair<CachedToolSafety, Error> ReconcileCachedToolSafety(std::string_view server, std::string_view raw,
                                                             bool cached_read_only, bool cached_destructive,
                                                             const tool::ToolPtr& live);
// The cached hints of one of the record's tools.
std::optional<CachedToolSafety> CachedToolSafetyForSpec(std::string_view raw, const Spec& spec);

// The entry from the file's text; nullopt for anything but a version 2 object.
std::optional<CachedSchema> parseCachedSchema(std::string_view text);

}  // namespace qm::plugin
