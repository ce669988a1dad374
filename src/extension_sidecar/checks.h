// What the host tells a sidecar about its plugin's manifest when it greets
// it, the wire forms of the manifest's capability references, and the one
// host-side test on what a sidecar declares it provides: the manifest's
// provides list is a ceiling.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "extension/protocol/messages.h"
#include "pluginpkg/package.h"

namespace qm::extension::sidecar {

inline constexpr int64_t kDependencySchemaVersion = 1;

// The namespace trimmed without one trailing "/", "/", the id trimmed
// without one leading "/"; the other parts play no part.
std::string capabilityAddress(std::string_view ns, std::string_view kind, std::string_view id,
                              std::string_view version, std::string_view versionRange, std::string_view schemaHash,
                              bool optional);

std::vector<protocol::CapabilityWire> capabilityWires(const std::vector<pluginpkg::CapabilityRef>& refs);
std::vector<protocol::RequirementWire> requirementWires(const std::vector<pluginpkg::CapabilityRef>& refs);

protocol::ManifestExpectation manifestExpectation(const pluginpkg::RuntimeSpec& rt,
                                                  const std::vector<pluginpkg::CapabilityRef>& requires_,
                                                  const std::vector<pluginpkg::CapabilityRef>& provides);

// The params of "extension/initialize"; an empty uiHost is "headless".
protocol::InitializeParams initializeParams(const protocol::ManifestExpectation& manifest,
                                            const protocol::SessionContext& session, std::string_view uiHost);

// Every declared capability's namespace/kind/id (trimmed, case kept) must be
// one of the manifest's; a manifest without provides sets no ceiling.
Result<> validateProvidesCeiling(const std::vector<pluginpkg::CapabilityRef>& manifest,
                                 const std::vector<protocol::CapabilityWire>& declared);

}  // namespace qm::extension::sidecar
