/*
 * Checks capability and requirement records for form: their keys, versions and version ranges.
 * Both Validate methods start with the key, so later messages can name the record by a key that
 * has passed, and they return the first failure found. Version checks rest on validSemver, which
 * validateVersionRange applies to each clause of a range. All of it is syntax: no versions are
 * compared here.
 */
#include "extension/capability.h"

#include <fmt/format.h>

#include "text/quote.h"
#include "text/strings.h"

namespace qm::extension {
namespace {

bool hasWhitespace(std::string_view s) {
  return s.find_first_of(" \t\n") != std::string_view::npos;
}

// Accepts "0" and "10", refuses "" and "01". Refusing the empty string is what rejects "1..2" as a
// version core.
bool numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return s.size() == 1 || s[0] != '0';
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones without leading zeros when strict.
bool identifiers(std::string_view s, bool numericStrict) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty part comes from a leading, trailing or doubled dot, as in "a..b".
    if (part.empty()) return false;
    bool allDigits = true;
    for (char c : part) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      allDigits = allDigits && c >= '0' && c <= '9';
    }
    // A letter or hyphen clears allDigits, so under the strict rule "rc.01" fails but "rc.01a"
    // passes.
    if (numericStrict && allDigits && !numeric(part)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool kindNeedsSchemaHash(std::string_view kind) {
  const std::string k = text::ToLowerASCII(text::TrimSpace(kind));
  return k == "tool" || k == "provider" || k == "ui" || k == "uiaction";
}

}  // namespace

bool validSemver(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  // The part after '+' must go first, since it may hold hyphens: in "1.0.0+a-b" a search for '-'
  // would otherwise cut inside it.
  if (const size_t plus = v.find('+'); plus != std::string_view::npos) {
    if (!identifiers(v.substr(plus + 1), false)) return false;
    v = v.substr(0, plus);
  }
  // Splits at the first hyphen, so "1.0.0-a-b" leaves "a-b" as one identifier.
  if (const size_t dash = v.find('-'); dash != std::string_view::npos) {
    if (!identifiers(v.substr(dash + 1), true)) return false;
    v = v.substr(0, dash);
  }
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    if (!numeric(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

Result<> validateVersionRange(std::string_view range) {
  size_t start = 0;
  while (true) {
    const size_t comma = range.find(',', start);
    const std::string_view clause = text::TrimSpace(
        range.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Catches an empty range as well as a stray comma, as in ">=1.0.0,".
    if (clause.empty()) return Failf("empty version range clause");
    std::string_view version = clause;
    // Longer operators come before their own prefixes. With ">" first, ">=1.0.0" would leave
    // "=1.0.0", which is no version. A clause without an operator is checked as a bare version.
    for (std::string_view op : {">=", "<=", "==", ">", "<", "="}) {
      if (version.starts_with(op)) {
        version = text::TrimSpace(version.substr(op.size()));
        break;
      }
    }
    if (!validSemver(version)) return Failf("invalid version range clause {}", text::Quote(clause));
    if (comma == std::string_view::npos) return Ok();
    start = comma + 1;
  }
}

std::string CapabilityKey::String() const { return fmt::format("{}/{}/{}", Namespace, Kind, ID); }

Result<> CapabilityKey::Validate() const {
  if (text::TrimSpace(Namespace).empty()) return Failf("capability namespace is required");
  if (text::TrimSpace(Kind).empty()) return Failf("capability kind is required");
  if (text::TrimSpace(ID).empty()) return Failf("capability id is required");
  // The trims above refuse only blank parts; this refuses inner or surrounding blanks, such as "my
  // tool".
  if (hasWhitespace(Namespace) || hasWhitespace(Kind) || hasWhitespace(ID)) {
    return Failf("capability key parts must not contain whitespace");
  }
  return Ok();
}

Result<> Capability::Validate() const {
  QM_TRY(Key.Validate());
  if (!validSemver(Version)) return Failf("capability {}: invalid version {}", Key.String(), text::Quote(Version));
  if (kindNeedsSchemaHash(Key.Kind) && text::TrimSpace(SchemaHash).empty()) {
    return Failf("capability {}: schemaHash is required for kind {}", Key.String(),
                 text::Quote(text::ToLowerASCII(text::TrimSpace(Key.Kind))));
  }
  return Ok();
}

Result<> Requirement::Validate() const {
  QM_TRY(Key.Validate());
  // Unlike a capability, a requirement may leave its version blank; the same holds for its range.
  if (!text::TrimSpace(Version).empty() && !validSemver(Version)) {
    return Failf("requirement {}: invalid version {}", Key.String(), text::Quote(Version));
  }
  if (!text::TrimSpace(VersionRange).empty()) {
    if (auto ok = validateVersionRange(VersionRange); !ok) {
      return Fail(Wrap(std::move(ok).error(), "requirement {}", Key.String()));
    }
  }
  return Ok();
}

}  // namespace qm::extension
