// Capabilities that extension components provide and require: a key of
// namespace, kind and id, a semantic version, a schema hash and, for a
// requirement, a version range and whether it may stay unmet.
#pragma once

#include <string>

#include "base/error.h"

namespace qm::extension {

struct CapabilityKey {
  std::string Namespace;
  std::string Kind;
  std::string ID;

  // "namespace/kind/id".
  std::string String() const;
  Result<> Validate() const;
};

struct Capability {
  CapabilityKey Key;
  std::string Version;
  std::string SchemaHash;

  Result<> Validate() const;
};

struct Requirement {
  CapabilityKey Key;
  std::string Version;
  std::string VersionRange;
  std::string SchemaHash;
  bool Optional = false;

  Result<> Validate() const;
};

// A semantic version, with or without a leading "v".
bool validSemver(std::string_view version);
// Comma-separated clauses, each an operator (">=", "<=", "==", ">", "<", "=")
// and a semantic version, or a bare version.
Result<> validateVersionRange(std::string_view range);

}  // namespace qm::extension
