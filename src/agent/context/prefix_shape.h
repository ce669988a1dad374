// A fingerprint of the prompt-cache prefix (system prompt and tool schemas)
// taken before every model call and compared with the previous one, so that
// usage reports can say what changed next to the cache figures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "event/payload.h"
#include "provider/schema.h"
#include "provider/usage.h"

namespace qm::agent {

struct PrefixShape {
  std::string SystemHash;
  std::string ToolsHash;
  std::string PrefixHash;
  int64_t LogRewriteVersion = 0;
  int64_t ToolSchemaTokens = 0;

  bool operator==(const PrefixShape&) const = default;
};

// Sorted by name, then description, then parameters (byte order).
std::vector<provider::ToolSchema> normalizeToolSchemas(std::vector<provider::ToolSchema> schemas);
// The JSON array of the normalised schemas.
std::string NormalizedToolSchemas(const std::vector<provider::ToolSchema>& schemas);
// 16 hex digits of the SHA-256 of the value's JSON encoding.
std::string shortHash(std::string_view json_encoding);

PrefixShape CaptureShape(std::string_view system_prompt, const std::vector<provider::ToolSchema>& schemas,
                         int64_t rewrite_version);
event::CacheDiagnostics CompareShape(const PrefixShape& previous, const PrefixShape& current,
                                     const provider::Usage* usage, const std::vector<std::string>& extra_reasons);

}  // namespace qm::agent
