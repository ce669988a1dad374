/*
 * Turns a plugin's runtime spec and capability references into the parameters of the initialize
 * request, and tests what a sidecar declares against the same manifest. Data runs one way:
 * manifestExpectation gathers the runtime lists, the provider addresses and the wire forms, and
 * initializeParams joins the result with the session and the protocol constants.
 * validateProvidesCeiling works on the sidecar's answer, so it comes after the request. The
 * functions share no state and leave their inputs unchanged.
 */
#include "extension_sidecar/checks.h"

#include <set>

#include "base/ascii.h"
#include "extension/protocol/registry.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::extension::sidecar {
namespace {

// Lower-cased for choosing a branch only, so " Provider " counts as "provider"; the wire forms
// keep the manifest's case.
std::string trimmedKind(std::string_view kind) { return ascii::ToLower(text::TrimSpace(kind)); }

// Keeps the case, unlike trimmedKind: (" acme ", "provider", "fast") gives "acme/provider/fast",
// and the kind "Provider" would give a different key.
std::string ceilingKey(std::string_view ns, std::string_view kind, std::string_view id) {
  return text::Trimmed(ns) + "/" + text::Trimmed(kind) + "/" + text::Trimmed(id);
}

}  // namespace

std::string capabilityAddress(std::string_view ns, std::string_view /*kind*/, std::string_view id,
                              std::string_view /*version*/, std::string_view /*versionRange*/,
                              std::string_view /*schemaHash*/, bool /*optional*/) {
  std::string_view n = text::TrimSpace(ns);
  // The slash is looked for after the trim, as a blank behind it would hide it. " acme/ " and
  // "/fast" give "acme/fast"; "acme//" loses just one slash and gives "acme//fast".
  if (n.ends_with('/')) n.remove_suffix(1);
  std::string_view i = text::TrimSpace(id);
  if (i.starts_with('/')) i.remove_prefix(1);
  return std::string(n) + "/" + std::string(i);
}

std::vector<protocol::CapabilityWire> capabilityWires(const std::vector<pluginpkg::CapabilityRef>& refs) {
  std::vector<protocol::CapabilityWire> out;
  out.reserve(refs.size());
  for (const auto& r : refs) {
    out.push_back({.Namespace = text::Trimmed(r.Namespace),
                   .Kind = text::Trimmed(r.Kind),
                   .ID = text::Trimmed(r.ID),
                   .Version = text::Trimmed(r.Version),
                   .SchemaHash = text::Trimmed(r.SchemaHash)});
  }
  return out;
}

std::vector<protocol::RequirementWire> requirementWires(const std::vector<pluginpkg::CapabilityRef>& refs) {
  std::vector<protocol::RequirementWire> out;
  out.reserve(refs.size());
  for (const auto& r : refs) {
    // A requirement also carries the version range and the optional flag, which capabilityWires
    // leaves out.
    out.push_back({.Namespace = text::Trimmed(r.Namespace),
                   .Kind = text::Trimmed(r.Kind),
                   .ID = text::Trimmed(r.ID),
                   .Version = text::Trimmed(r.Version),
                   .SchemaHash = text::Trimmed(r.SchemaHash),
                   .VersionRange = text::Trimmed(r.VersionRange),
                   .Optional = r.Optional});
  }
  return out;
}

protocol::ManifestExpectation manifestExpectation(const pluginpkg::RuntimeSpec& rt,
                                                  const std::vector<pluginpkg::CapabilityRef>& requires_,
                                                  const std::vector<pluginpkg::CapabilityRef>& provides) {
  protocol::ManifestExpectation m;
  m.Intercepts = rt.Intercepts;
  m.Replaces = rt.Replaces;
  for (const auto& p : provides) {
    // A kind other than these two adds no provider and no UI action, but its reference still
    // reaches Provides below.
    const std::string kind = trimmedKind(p.Kind);
    if (kind == "provider") {
      m.Providers.push_back(
          capabilityAddress(p.Namespace, p.Kind, p.ID, p.Version, p.VersionRange, p.SchemaHash, p.Optional));
    } else if (kind == "uiaction") {
      // A UI action goes by its trimmed ID alone, without the namespace that a provider's address
      // has.
      m.UIActions.push_back(text::Trimmed(p.ID));
    }
  }
  m.Capabilities = rt.Capabilities;
  m.Requires = requirementWires(requires_);
  m.Provides = capabilityWires(provides);
  return m;
}

protocol::InitializeParams initializeParams(const protocol::ManifestExpectation& manifest,
                                            const protocol::SessionContext& session, std::string_view uiHost) {
  const std::string host = uiHost.empty() ? std::string("headless") : std::string(uiHost);
  return {.ProtocolVersion = std::string(protocol::kProtocolVersion),
          .ProtocolID = std::string(protocol::kProtocolID),
          .Manifest = manifest,
          .Session = session,
          .Capabilities = {.ContentRefs = true,
                           .UIHost = host,
                           .ProtocolVersion = std::string(protocol::kProtocolVersion),
                           .DependencySchemaVersion = kDependencySchemaVersion},
          .DependencySchemaVersion = kDependencySchemaVersion};
}

Result<> validateProvidesCeiling(const std::vector<pluginpkg::CapabilityRef>& manifest,
                                 const std::vector<protocol::CapabilityWire>& declared) {
  // A sidecar that declares nothing cannot exceed the ceiling, so it passes whatever the manifest
  // lists.
  if (declared.empty() || manifest.empty()) return Ok();
  std::set<std::string, std::less<>> ceiling;
  // Version and schema hash stay out of the key, so a declared version "2" passes against the
  // manifest's "1".
  for (const auto& m : manifest) ceiling.insert(ceilingKey(m.Namespace, m.Kind, m.ID));
  for (const auto& d : declared) {
    const std::string key = ceilingKey(d.Namespace, d.Kind, d.ID);
    // The first offender in declared order ends the test, so the error names one key even when
    // several are outside.
    if (!ceiling.contains(key)) {
      return Fail(Error::New(text::Sprintf("handshake provides %q is outside the manifest provides ceiling", key)));
    }
  }
  return Ok();
}

}  // namespace qm::extension::sidecar
