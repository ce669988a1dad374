/*
 * Checks capabilities and requirements, decides whether one satisfies the other, and turns both
 * into JSON and hashes. A version range is cut at commas by one helper and each clause is split
 * into operator and version by another; validation and matching both go through them, so they
 * share one clause syntax. Versions are normalised at the moment of comparing or hashing, while
 * the records keep the text they were given. The field lists serve writing and reading alike,
 * which keeps JSON names the same in both directions.
 */
#include "extensioncontract/contract.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hash/hash.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/field_tree.h"
#include "json/fields.h"
#include "json/record.h"
#include "semver/semver.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::extensioncontract {
namespace {

// Looks for space, tab and newline only, so "to ol" and "read " are caught while "read\r" is not.
bool hasKeyWhitespace(std::string_view s) { return s.find_first_of(" \t\n") != std::string_view::npos; }

// The kind is compared trimmed and in lower case, so "Tool" needs a hash just as "tool" does,
// although the two remain different keys.
bool kindNeedsSchemaHash(std::string_view kind) {
  const std::string k = text::ToLowerASCII(text::TrimSpace(kind));
  return k == "tool" || k == "provider" || k == "ui" || k == "uiaction";
}

// Both members are views. The version points into the range text, so a clause must not outlive the
// string it was split from.
struct rangeClause {
  std::string_view op;
  std::string_view version;
};

// Operator and version of one trimmed clause; false when it has neither form.
bool splitClause(std::string_view clause, rangeClause& out) {
  // Two-character operators must come before their one-character prefixes. With ">" first, ">=1.0"
  // would split into ">" and "=1.0", which is not a version.
  static constexpr std::array<std::string_view, 6> kOps = {">=", "<=", "==", ">", "<", "="};
  for (std::string_view op : kOps) {
    if (clause.starts_with(op)) {
      // The version part is not checked here: ">=1.0 <2" gives ">=" and "1.0 <2", and it is
      // validateVersionRange that turns this down.
      out = {op, text::TrimSpace(clause.substr(op.size()))};
      return true;
    }
  }
  // A bare version means equality: "1.4.2" becomes "=" with "1.4.2". Text such as "~1" has neither
  // form and is refused.
  if (validSemver(clause)) {
    out = {"=", clause};
    return true;
  }
  return false;
}

// Calls fn with each trimmed clause until it returns false; false then.
template <class Fn>
bool eachClause(std::string_view range, Fn&& fn) {
  size_t start = 0;
  while (true) {
    const size_t comma = range.find(',', start);
    const std::string_view clause =
        text::TrimSpace(range.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!fn(clause)) return false;
    if (comma == std::string_view::npos) return true;
    // After a trailing comma start equals the length, which find and substr both accept, so
    // ">=1.0," yields a last, empty clause. An empty range likewise yields one empty clause.
    start = comma + 1;
  }
}

bool clauseHolds(std::string_view version, const rangeClause& c) {
  const int cmp = semver::Compare(normalizeVersion(version), normalizeVersion(c.version));
  if (c.op == "<") return cmp < 0;
  if (c.op == "<=") return cmp <= 0;
  if (c.op == "=" || c.op == "==") return cmp == 0;
  if (c.op == ">") return cmp > 0;
  // Only ">=" is left among the operators splitClause can produce; a new operator there needs its
  // own line above.
  return cmp >= 0;
}

// The order of the calls is the order of the keys in the written JSON. The visitor sets the
// direction: FieldTree reads the members, OrderedFieldReader fills them.
struct keyFields {
  template <class V, class M>
  void operator()(V& v, M& k) const {
    v.String("namespace", k.Namespace);
    v.String("kind", k.Kind);
    v.String("id", k.ID);
  }
};

struct capabilityFields {
  template <class V, class M>
  void operator()(V& v, M& c) const {
    v.Nested("key", c.Key, "CapabilityKey", "extensioncontract.CapabilityKey", keyFields{});
    v.String("version", c.Version);
    v.String("schemaHash", c.SchemaHash, json::kOmitEmpty);
  }
};

// The version is written even when empty, unlike the three fields marked kOmitEmpty.
struct requirementFields {
  template <class V, class M>
  void operator()(V& v, M& r) const {
    v.Nested("key", r.Key, "CapabilityKey", "extensioncontract.CapabilityKey", keyFields{});
    v.String("version", r.Version);
    v.String("schemaHash", r.SchemaHash, json::kOmitEmpty);
    v.String("versionRange", r.VersionRange, json::kOmitEmpty);
    v.Bool("optional", r.Optional, json::kOmitEmpty);
  }
};

// A record of text read with its field list.
template <class T, class F>
Result<T> readRecord(std::string_view text, std::string_view type, std::string_view go_type, F fields) {
  // An error in decoding, in the root record or in a field returns at once, so a partly filled
  // record is never handed out. Validate is not called; that is left to the caller.
  QM_ASSIGN_OR_RETURN(auto v, json::DecodeOrdered(text));
  QM_ASSIGN_OR_RETURN(auto r, json::OrderedRecord::Root(v, std::string(type), go_type));
  T out;
  QM_TRY(json::OrderedFieldReader(r).Fill(out, fields));
  return out;
}

}  // namespace

std::string normalizeVersion(std::string_view version) {
  std::string_view v = text::TrimSpace(version);
  if (v.empty()) return {};
  if (v.starts_with('v')) v.remove_prefix(1);
  // Tests what the line above left, so "vV1" becomes "v1" but "Vv1" becomes "vv1".
  if (v.starts_with('V')) v.remove_prefix(1);
  return "v" + std::string(v);
}

bool validSemver(std::string_view version) {
  const std::string v = normalizeVersion(version);
  return !v.empty() && semver::IsValid(v);
}

Result<> validateVersionRange(std::string_view range) {
  // Keeps the first failure. Returning false from the lambda stops the walk, so a later clause
  // cannot overwrite it.
  Error failure;
  eachClause(text::TrimSpace(range), [&](std::string_view clause) {
    if (clause.empty()) {
      failure = Error::New("empty version range clause");
      return false;
    }
    rangeClause c;
    if (!splitClause(clause, c) || !validSemver(c.version)) {
      failure = Errorf("invalid version range clause {}", text::Quote(clause));
      return false;
    }
    return true;
  });
  if (failure) return Fail(std::move(failure));
  return Ok();
}

std::string CapabilityKey::String() const { return Namespace + "/" + Kind + "/" + ID; }

Result<> CapabilityKey::Validate() const {
  // Emptiness is tested before inner whitespace, so an id of a single tab is reported as required.
  if (text::TrimSpace(Namespace).empty()) return Failf("capability namespace is required");
  if (text::TrimSpace(Kind).empty()) return Failf("capability kind is required");
  if (text::TrimSpace(ID).empty()) return Failf("capability id is required");
  if (hasKeyWhitespace(Namespace) || hasKeyWhitespace(Kind) || hasKeyWhitespace(ID)) {
    return Failf("capability key parts must not contain whitespace");
  }
  return Ok();
}

Result<> Capability::Validate() const {
  QM_TRY(Key.Validate());
  if (!validSemver(Version)) return Failf("capability {}: invalid version {}", Key.String(), text::Quote(Version));
  if (kindNeedsSchemaHash(Key.Kind) && text::TrimSpace(SchemaHash).empty()) {
    return Failf("capability {}: schemaHash is required for kind {}", Key.String(), text::Quote(Key.Kind));
  }
  return Ok();
}

// The digest depends on this key order and on schemaHash being present even when empty. The
// version is normalised, so "1.2.0" and "V1.2.0" hash alike, while key parts go in unchanged and
// keep their letter case.
std::string Capability::CanonicalHash() const {
  nlohmann::ordered_json wire;
  wire["namespace"] = Key.Namespace;
  wire["kind"] = Key.Kind;
  wire["id"] = Key.ID;
  wire["version"] = normalizeVersion(Version);
  wire["schemaHash"] = std::string(text::TrimSpace(SchemaHash));
  auto encoded = json::Encode(wire);
  // There is no error in the return type; an encoding failure shows as an empty string.
  if (!encoded) return {};
  return "sha256:" + hash::Sha256Hex(*encoded);
}

Result<> Requirement::Validate() const {
  QM_TRY(Key.Validate());
  if (!text::TrimSpace(Version).empty() && !validSemver(Version)) {
    return Failf("requirement {}: invalid version {}", Key.String(), text::Quote(Version));
  }
  // A blank range means no limit and has to be skipped, since validateVersionRange reports it as
  // an empty clause. The range is checked even when a version is pinned.
  if (!text::TrimSpace(VersionRange).empty()) {
    if (auto ok = validateVersionRange(VersionRange); !ok) {
      return Fail(Wrap(std::move(ok).error(), "requirement {}", Key.String()));
    }
  }
  return Ok();
}

bool Requirement::SatisfiedBy(const Capability& c) const {
  if (!(Key == c.Key)) return false;
  const std::string_view wantHash = text::TrimSpace(SchemaHash);
  if (!wantHash.empty() && wantHash != text::TrimSpace(c.SchemaHash)) return false;
  // Comes before the pin and the empty range, so a provided version like "banana" does not satisfy
  // even an unrestricted requirement.
  if (!validSemver(c.Version)) return false;
  // A pin decides alone and the range is not looked at. Precedence ignores build metadata, so
  // "v1.2" matches "v1.2.0+build".
  if (!text::TrimSpace(Version).empty()) {
    return semver::Compare(normalizeVersion(c.Version), normalizeVersion(Version)) == 0;
  }
  const std::string_view range = text::TrimSpace(VersionRange);
  if (range.empty()) return true;
  // For ">=1.0, <2", v1.2.0 passes both clauses and v2.0.0 fails the second. v2.0.0-rc.1 passes,
  // because a prerelease sorts before its release.
  return eachClause(range, [&](std::string_view clause) {
    rangeClause rc;
    return splitClause(clause, rc) && clauseHolds(c.Version, rc);
  });
}

// Range and Optional play no part, so requirements that differ only in those share a hash.
std::string Requirement::CanonicalHash() const { return AsCapability().CanonicalHash(); }

nlohmann::ordered_json CapabilityKeyJSON(const CapabilityKey& k) { return json::FieldTree::Of(k, keyFields{}); }
nlohmann::ordered_json CapabilityJSON(const Capability& c) { return json::FieldTree::Of(c, capabilityFields{}); }
nlohmann::ordered_json RequirementJSON(const Requirement& r) { return json::FieldTree::Of(r, requirementFields{}); }

Result<std::string> ToJSON(const CapabilityKey& k) { return json::Encode(CapabilityKeyJSON(k)); }
Result<std::string> ToJSON(const Capability& c) { return json::Encode(CapabilityJSON(c)); }
Result<std::string> ToJSON(const Requirement& r) { return json::Encode(RequirementJSON(r)); }

Result<CapabilityKey> CapabilityKeyFromJSON(std::string_view text) {
  return readRecord<CapabilityKey>(text, "CapabilityKey", "extensioncontract.CapabilityKey", keyFields{});
}

Result<Capability> CapabilityFromJSON(std::string_view text) {
  return readRecord<Capability>(text, "Capability", "extensioncontract.Capability", capabilityFields{});
}

Result<Requirement> RequirementFromJSON(std::string_view text) {
  return readRecord<Requirement>(text, "Requirement", "extensioncontract.Requirement", requirementFields{});
}

}  // namespace qm::extensioncontract
