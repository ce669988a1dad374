// The capability contract: the vocabulary in which extension components say
// what they provide and what they need. A capability is a namespace, kind
// and id with a semantic version (and, for some kinds, a schema hash); a
// requirement names one and narrows the versions it accepts. No state.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace qm::extensioncontract {

struct CapabilityKey {
  std::string Namespace;  // "namespace"
  std::string Kind;       // "kind"
  std::string ID;         // "id"

  // "namespace/kind/id", unescaped.
  std::string String() const;
  Result<> Validate() const;
  bool operator==(const CapabilityKey&) const = default;
};

// What a component provides.
struct Capability {
  CapabilityKey Key;       // "key"
  std::string Version;     // "version", required
  std::string SchemaHash;  // "schemaHash", left out when empty; required for tool, provider, ui, uiaction

  Result<> Validate() const;
  // "sha256:" and the hex digest of the canonical compact JSON form.
  std::string CanonicalHash() const;
  bool operator==(const Capability&) const = default;
};

// What a component needs. Version pins one version; otherwise VersionRange
// (comma-separated clauses, all of which must hold) narrows them.
struct Requirement {
  CapabilityKey Key;
  std::string Version;
  std::string VersionRange;  // "versionRange", left out when empty
  std::string SchemaHash;    // must match the provider's when set
  bool Optional = false;     // "optional", left out when false

  Result<> Validate() const;
  bool SatisfiedBy(const Capability& c) const;
  // The hash of the required key, version and schema hash.
  std::string CanonicalHash() const;
  Capability AsCapability() const { return {Key, Version, SchemaHash}; }
  bool operator==(const Requirement&) const = default;
};

// Trimmed, with one leading "v" or "V" (or both, in that order) replaced by a
// single "v"; empty stays empty.
std::string normalizeVersion(std::string_view version);
// The normalised version is a valid semantic version.
bool validSemver(std::string_view version);
Result<> validateVersionRange(std::string_view range);

nlohmann::ordered_json CapabilityKeyJSON(const CapabilityKey& k);
nlohmann::ordered_json CapabilityJSON(const Capability& c);
// The requirement's key, version and schema hash at the top level.
nlohmann::ordered_json RequirementJSON(const Requirement& r);
Result<std::string> ToJSON(const CapabilityKey& k);
Result<std::string> ToJSON(const Capability& c);
Result<std::string> ToJSON(const Requirement& r);
Result<CapabilityKey> CapabilityKeyFromJSON(std::string_view text);
Result<Capability> CapabilityFromJSON(std::string_view text);
Result<Requirement> RequirementFromJSON(std::string_view text);

}  // namespace qm::extensioncontract
