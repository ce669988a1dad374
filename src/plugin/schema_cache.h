// The schema cache as its readers see it: per server, the tool list the
// server last reported, in <cache root>/mcp/<slug>.json, with the key of the
// launch record it was taken from. An entry counts for a record only when
// the keys agree; readers that only show facts take any entry and learn
// whether it is current.
#pragma once

#include <map>
#include <optional>
#include <string>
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

// Cache files past this size are not read.
inline constexpr uintmax_t kMaxSchemaCacheBytes = 16 << 20;

// The entry from the file's text; nullopt for anything but a version 2 object.
std::optional<CachedSchema> parseCachedSchema(std::string_view text);

}  // namespace qm::plugin
