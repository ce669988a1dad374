/*
 * Reduces the system prompt and tool schemas to short hashes, then compares two such captures to
 * name the parts that changed. CaptureShape sorts and serialises the schemas first, so a different
 * order of the same tools does not look like a change. The same serialised text feeds both the
 * tools hash and the token estimate. CompareShape reports the current capture's figures and adds
 * cache counts when usage is available.
 */
#include "agent/context/prefix_shape.h"

#include <algorithm>

#include "hash/hash.h"
#include "json/writer.h"
#include "text/utf8.h"

namespace qm::agent {

namespace {

std::string jsonString(std::string_view s) {
  json::Writer w;
  w.String(s);
  auto out = std::move(w).Finish();
  return out ? *out : std::string();
}

}  // namespace

std::vector<provider::ToolSchema> normalizeToolSchemas(std::vector<provider::ToolSchema> schemas) {
  std::stable_sort(schemas.begin(), schemas.end(), [](const auto& a, const auto& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    if (a.Description != b.Description) return a.Description < b.Description;
    // Parameters compare as raw text, so equal schemas with differently ordered keys still count
    // as different.
    return a.Parameters < b.Parameters;
  });
  return schemas;
}

std::string NormalizedToolSchemas(const std::vector<provider::ToolSchema>& schemas) {
  json::Writer w;
  w.BeginArray();
  for (const auto& s : normalizeToolSchemas(schemas)) {
    w.BeginObject().KeyString("name", s.Name).KeyString("description", s.Description);
    // An empty raw fragment would leave the key without a value and break the JSON.
    if (s.Parameters.empty()) {
      w.Key("parameters").Null();
    } else {
      w.KeyRaw("parameters", s.Parameters);
    }
    w.EndObject();
  }
  w.EndArray();
  auto out = std::move(w).Finish();
  return out ? *out : "[]";
}

std::string shortHash(std::string_view json_encoding) { return hash::Sha256Hex(json_encoding).substr(0, 16); }

PrefixShape CaptureShape(std::string_view system_prompt, const std::vector<provider::ToolSchema>& schemas,
                         int64_t rewrite_version) {
  PrefixShape s;
  std::string tools = NormalizedToolSchemas(schemas);
  std::string system_json = jsonString(system_prompt);
  std::string tools_json = jsonString(tools);
  s.SystemHash = shortHash(system_json);
  s.ToolsHash = shortHash(tools_json);
  // Both parts are already encoded as JSON strings, so plain joining gives a valid object.
  s.PrefixHash = shortHash("{\"system\":" + system_json + ",\"tools\":" + tools_json + "}");
  int64_t ascii = 0;
  int64_t other = 0;
  for (size_t i = 0; i < tools.size();) {
    auto [r, n] = text::DecodeRune(std::string_view(tools).substr(i));
    i += n;
    if (r < 0x80) {
      ++ascii;
    } else {
      ++other;
    }
  }
  // Four ASCII characters count as one token, rounded up, and any other character as one: 10 ASCII
  // and 3 others give 3 + 13 / 4 = 6.
  s.ToolSchemaTokens = other + (ascii + 3) / 4;
  s.LogRewriteVersion = rewrite_version;
  return s;
}

event::CacheDiagnostics CompareShape(const PrefixShape& previous, const PrefixShape& current,
                                     const provider::Usage* usage, const std::vector<std::string>& extra_reasons) {
  event::CacheDiagnostics d;
  // An empty previous hash means there is nothing to compare with, so a first capture reports no
  // change here.
  if (!previous.SystemHash.empty() && previous.SystemHash != current.SystemHash)
    d.PrefixChangeReasons.push_back("system");
  if (!previous.ToolsHash.empty() && previous.ToolsHash != current.ToolsHash) d.PrefixChangeReasons.push_back("tools");
  // Extra reasons alone are enough to set PrefixChanged. A differing rewrite version is copied
  // below but is not itself a reason.
  d.PrefixChangeReasons.insert(d.PrefixChangeReasons.end(), extra_reasons.begin(), extra_reasons.end());
  d.PrefixChanged = !d.PrefixChangeReasons.empty();
  d.PrefixHash = current.PrefixHash;
  d.SystemHash = current.SystemHash;
  d.ToolsHash = current.ToolsHash;
  d.LogRewriteVersion = current.LogRewriteVersion;
  d.ToolSchemaTokens = current.ToolSchemaTokens;
  if (usage) {
    d.CacheMissTokens = usage->CacheMissTokens;
    d.CacheHitTokens = usage->CacheHitTokens;
  }
  return d;
}

}  // namespace qm::agent
