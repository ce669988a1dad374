// Tool declarations offered to a model, and the canonical text of their
// parameter schemas.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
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

// The tuple form of "items" rewritten as "prefixItems" (with
// "additionalItems" becoming "items"), and a legacy "$schema" raised to draft
// 2020-12, for endpoints that accept only that draft. Input without a tuple,
// or that does not decode, comes back unchanged.
std::string NormalizeLegacyTupleItemsForDraft202012(std::string_view schema);

// Whether a schema is acceptable as a tool's parameter schema: one JSON
// object of type "object" that compiles under its declared draft (4 to
// 2020-12; draft 7 when none is declared), with local references only.
Result<> ValidateToolSchema(std::string_view schema);

// For a 400 or 422 refusal whose body names "tool N function", a copy of the
// APIError whose ToolContext names the request's tool N; otherwise err.
Error AnnotateToolSchemaError(const Error& err, const std::vector<ToolSchema>& tools);

}  // namespace qm::provider
