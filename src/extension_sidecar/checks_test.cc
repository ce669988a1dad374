/*
 * Tests the manifest conversion, the initialize parameters and the provides ceiling on values in
 * memory, without a process or a connection. Two builders make manifest references and declared
 * capabilities; the first test carries one expectation on into initializeParams, and the second
 * gives pairs of lists to validateProvidesCeiling. Stray blanks, slashes and mixed case in the
 * input pin down where text is normalised and where it is kept.
 */
#include "extension_sidecar/checks.h"

#include <gtest/gtest.h>

namespace qm::extension::sidecar {
namespace {

// VersionRange and Optional are not parameters; a test that needs them sets them on the result.
pluginpkg::CapabilityRef capRef(std::string ns, std::string kind, std::string id, std::string version = "") {
  pluginpkg::CapabilityRef r;
  r.Namespace = std::move(ns);
  r.Kind = std::move(kind);
  r.ID = std::move(id);
  r.Version = std::move(version);
  return r;
}

protocol::CapabilityWire declared(std::string ns, std::string kind, std::string id, std::string version = "") {
  protocol::CapabilityWire w;
  w.Namespace = std::move(ns);
  w.Kind = std::move(kind);
  w.ID = std::move(id);
  w.Version = std::move(version);
  return w;
}

TEST(ManifestExpectationTest, ProvidersAndUIActionsComeFromTheProvidesByKind) {
  pluginpkg::RuntimeSpec rt;
  rt.Intercepts = {"tool.before"};
  rt.Replaces = {"system_prompt"};
  rt.Capabilities = {"providers"};
  pluginpkg::CapabilityRef req = capRef(" core ", "tool", "read");
  req.VersionRange = " >=1 ";
  req.Optional = true;
  // The kind "ui" matches neither branch, so the third reference must show up in Provides only.
  const auto m = manifestExpectation(
      rt, {req}, {capRef(" acme/ ", "Provider", "/fast"), capRef("acme", "UIAction", " open "), capRef("acme", "ui", "x")});
  EXPECT_EQ(m.Intercepts, rt.Intercepts);
  EXPECT_EQ(m.Replaces, rt.Replaces);
  EXPECT_EQ(m.Capabilities, rt.Capabilities);
  EXPECT_EQ(m.Providers, std::vector<std::string>{"acme/fast"});
  EXPECT_EQ(m.UIActions, std::vector<std::string>{"open"});
  ASSERT_EQ(m.Provides.size(), 3u);
  EXPECT_EQ(m.Provides[0].Kind, "Provider");
  // The wire form is trimmed of blanks but keeps the slash that the provider address dropped.
  EXPECT_EQ(m.Provides[0].Namespace, "acme/");
  ASSERT_EQ(m.Requires.size(), 1u);
  EXPECT_EQ(m.Requires[0].Namespace, "core");
  EXPECT_EQ(m.Requires[0].VersionRange, ">=1");
  EXPECT_TRUE(m.Requires[0].Optional);
  const auto p = initializeParams(m, {.SessionID = "s", .WorkspaceRoot = "/w", .Generation = 3, .Epoch = ""}, "");
  // Fixes the protocol version as a literal, so a change of the constant has to be made here too.
  EXPECT_EQ(p.ProtocolVersion, "2");
  EXPECT_EQ(p.Capabilities.UIHost, "headless");
  EXPECT_TRUE(p.Capabilities.ContentRefs);
  EXPECT_EQ(p.DependencySchemaVersion, 1);
}

TEST(ProvidesCeiling, DeclaredCapabilitiesMustBeTheManifestsByNamespaceKindAndID) {
  const std::vector<pluginpkg::CapabilityRef> manifest = {capRef("acme", "provider", "fast", "1")};
  EXPECT_TRUE(validateProvidesCeiling(manifest, {}));
  EXPECT_TRUE(validateProvidesCeiling({}, {declared("any", "thing", "at-all")}));
  // Blanks around the namespace and a differing version do not matter.
  EXPECT_TRUE(validateProvidesCeiling(manifest, {declared(" acme ", "provider", "fast", "2")}));
  // The kind is compared with its case, although manifestExpectation ignores case when it sorts by
  // kind.
  auto kind = validateProvidesCeiling(manifest, {declared("acme", "Provider", "fast")});
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().Message(), "handshake provides \"acme/Provider/fast\" is outside the manifest provides ceiling");
  // The first entry is allowed and the other two are not; the error must name the earlier of them,
  // "x/y/1".
  auto first = validateProvidesCeiling(manifest, {declared("acme", "provider", "fast"), declared("x", "y", "1"),
                                                  declared("x", "y", "2")});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "handshake provides \"x/y/1\" is outside the manifest provides ceiling");
}

}  // namespace
}  // namespace qm::extension::sidecar
