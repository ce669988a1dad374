// Tool declarations offered to a model, and the canonical text of their
// parameter schemas.
#pragma once

#include <string>
#include <string_view>

#include "json/writer.h"

namespace qm::provider {

struct ToolSchema {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Parameters;   // "parameters": raw JSON, written verbatim

  bool operator==(const ToolSchema&) const = default;
};

// No key is omitted; Parameters is spliced as raw JSON (null when empty).
void WriteJSON(json::Writer& w, const ToolSchema& s);

// Object members sorted by key at every level, "required" lists sorted, an
// object root with "type" and "properties". Never fails: input that does not
// decode comes back byte for byte, so equal schemas give byte-equal text.
std::string CanonicalizeSchema(std::string_view schema);

}  // namespace qm::provider
