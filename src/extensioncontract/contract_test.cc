/*
 * Drives the contract mostly through tables whose rows pair an input with the exact error text or
 * match result expected. Hashes are compared with digests of JSON spelled out in the test, and
 * JSON output is compared as text, so a change in key order, escaping or omitted fields shows up
 * here. The cases need no files or shared state.
 */
#include "extensioncontract/contract.h"

#include <gtest/gtest.h>

#include "hash/hash.h"

namespace {

using namespace qm::extensioncontract;

// Success becomes an empty string, so a row whose want is "" expects validation to pass.
std::string errorOf(const qm::Result<>& r) { return r ? "" : r.error().Message(); }

CapabilityKey key(std::string ns, std::string kind, std::string id) { return {std::move(ns), std::move(kind), std::move(id)}; }

TEST(CapabilityContract, KeyAndCapabilityValidation) {
  struct Case {
    Capability c;
    std::string want;
  };
  // The rows cover the key first, then the version, then the schema hash, which is the order in
  // which Validate tests them. "V1.2" and " v2 " pass because versions are normalised before they
  // are checked.
  for (const Case& c : std::vector<Case>{
           {{key("  ", "tool", "read"), "v1.0.0", "h"}, "capability namespace is required"},
           {{key("qm", "", "read"), "v1.0.0", "h"}, "capability kind is required"},
           {{key("qm", "tool", "\t"), "v1.0.0", "h"}, "capability id is required"},
           {{key("qm", "tool", "read "), "v1.0.0", "h"}, "capability key parts must not contain whitespace"},
           {{key("qm", "to ol", "read"), "v1.0.0", "h"}, "capability key parts must not contain whitespace"},
           {{key("qm", "skill", "read\r"), "v1.0.0", ""}, ""},  // a carriage return is not in the set
           {{key("qm", "skill", "x"), "", ""}, R"(capability qm/skill/x: invalid version "")"},
           {{key("qm", "skill", "x"), "1.x", ""}, R"(capability qm/skill/x: invalid version "1.x")"},
           {{key("qm", "Tool", "read"), "v1.0.0", "  "}, R"(capability qm/Tool/read: schemaHash is required for kind "Tool")"},
           {{key("qm", "uiaction", "go"), "v1.0.0", ""}, R"(capability qm/uiaction/go: schemaHash is required for kind "uiaction")"},
           {{key("qm", "skill", "x"), "1.2.0", ""}, ""},
           {{key("qm", "skill", "x"), "V1.2", ""}, ""},
           {{key("qm", "provider", "p"), " v2 ", "sha:abc"}, ""},
       }) {
    // The key is printed because the message alone would not tell the two whitespace rows apart.
    EXPECT_EQ(errorOf(c.c.Validate()), c.want) << c.c.Key.String();
  }
}

TEST(CapabilityContract, RequirementValidation) {
  // Requirement is filled in member order: key, version, range, hash, optional. The range comes
  // before the hash here, whereas the JSON has them the other way round.
  struct Case {
    Requirement r;
    std::string want;
  };
  // The three malformed ranges fail at different points. ">=1.0 <2" lacks a comma and leaves "1.0
  // <2" as the version, "=>1.0" splits into "=" and ">1.0", and "~1" has no operator at all. The
  // error for the empty namespace has no "requirement" prefix, since the key's own error is passed
  // on as it is.
  for (const Case& c : std::vector<Case>{
           {{key("qm", "tool", "read"), "", "", "", false}, ""},  // no schema hash demanded
           {{key("qm", "tool", "read"), "x1", "", "", false}, R"(requirement qm/tool/read: invalid version "x1")"},
           {{key("qm", "tool", "read"), "", ">=1.0, <2", "", false}, ""},
           {{key("qm", "tool", "read"), "", ">=1.0,", "", false}, "requirement qm/tool/read: empty version range clause"},
           {{key("qm", "tool", "read"), "", ">=1.0 <2", "", false},
            R"(requirement qm/tool/read: invalid version range clause ">=1.0 <2")"},
           {{key("qm", "tool", "read"), "", "=>1.0", "", false},
            R"(requirement qm/tool/read: invalid version range clause "=>1.0")"},
           {{key("qm", "tool", "read"), "", "1.4.2", "", false}, ""},
           {{key("qm", "tool", "read"), "v1", "~1", "", false},  // the range is validated even with a version
            R"(requirement qm/tool/read: invalid version range clause "~1")"},
           {{key("", "tool", "read"), "", "", "", false}, "capability namespace is required"},
       }) {
    EXPECT_EQ(errorOf(c.r.Validate()), c.want) << c.r.VersionRange;
  }
}

TEST(CapabilityContract, Satisfaction) {
  const CapabilityKey k = key("qm", "tool", "read");
  struct Case {
    Requirement r;
    Capability c;
    bool want;
  };
  // In the row with "==1.4, !1" the first clause holds for v1.4.0 and the second alone makes the
  // result false. The last row shows that an optional requirement is matched like any other:
  // v1.0.0 equals 1, so "<1" fails.
  for (const Case& c : std::vector<Case>{
           {{k, "", ">=1.0, <2", "", false}, {k, "v1.2.0", "h"}, true},
           {{k, "", ">=1.0, <2", "", false}, {k, "V1.2.0", "h"}, true},
           {{k, "", ">=1.0, <2", "", false}, {k, "v2.0.0", "h"}, false},
           {{k, "", ">=1.0, <2", "", false}, {k, "v2.0.0-rc.1", "h"}, true},
           {{k, "", "", "", false}, {k, "v0.0.1", "h"}, true},
           {{k, "", "", "", false}, {k, "banana", "h"}, false},  // an invalid provided version satisfies nothing
           {{k, "v1.2", ">9", "", false}, {k, "v1.2.0+build", "h"}, true},  // the version decides alone
           {{k, "v1.2.1", "", "", false}, {k, "v1.2.0", "h"}, false},
           {{k, "", "1.4.2", "", false}, {k, "v1.4.2", "h"}, true},  // a bare version means equality
           {{k, "", "==1.4, !1", "", false}, {k, "v1.4.0", "h"}, false},  // an unparsable clause fails
           {{k, "", "", "  abc ", false}, {k, "v1", "abc"}, true},
           {{k, "", "", "abc", false}, {k, "v1", "abd"}, false},
           {{k, "", "", "", false}, {k, "v1", ""}, true},  // an empty required hash accepts any
           {{key("qm", "tool", "Read"), "", "", "", false}, {k, "v1", "h"}, false},
           {{k, "", "<1", "", true}, {k, "v1.0.0", "h"}, false},
       }) {
    EXPECT_EQ(c.r.SatisfiedBy(c.c), c.want) << c.r.Version << " " << c.r.VersionRange << " by " << c.c.Version;
  }
}

TEST(CapabilityContract, CanonicalHash) {
  const Capability base{key("qm", "tool", "read"), "1.2.0", "abc"};
  const std::string h = base.CanonicalHash();
  // The expected text fixes the canonical form: compact, keys in this order, and the version
  // "1.2.0" written as "v1.2.0".
  EXPECT_EQ(h, "sha256:" + qm::hash::Sha256Hex(
                               R"({"namespace":"qm","kind":"tool","id":"read","version":"v1.2.0","schemaHash":"abc"})"));
  // Spaces around the hash and the spelling of the version prefix must not change the digest, but
  // the letter case of the kind must.
  EXPECT_EQ((Capability{key("qm", "tool", "read"), "v1.2.0", "  abc "}).CanonicalHash(), h);
  EXPECT_EQ((Capability{key("qm", "tool", "read"), "V1.2.0", "abc"}).CanonicalHash(), h);
  EXPECT_NE((Capability{key("qm", "Tool", "read"), "v1.2.0", "abc"}).CanonicalHash(), h);
  // The range and the optional flag are set here to show that they leave the digest equal to that
  // of the capability.
  EXPECT_EQ((Requirement{key("qm", "tool", "read"), "1.2.0", ">=1", "abc", true}).CanonicalHash(), h);
  // Invalid capabilities still hash, with the HTML-safe escapes.
  EXPECT_EQ((Capability{key("<a&b>", "k", "i"), "", ""}).CanonicalHash(),
            "sha256:" + qm::hash::Sha256Hex(
                            R"({"namespace":"\u003ca\u0026b\u003e","kind":"k","id":"i","version":"","schemaHash":""})"));
}

TEST(CapabilityContract, JSONRoundTrip) {
  const Requirement r{key("qm", "tool", "read"), "", ">=1.0, <2", "abc", true};
  auto text = ToJSON(r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"key":{"namespace":"qm","kind":"tool","id":"read"},"version":"","schemaHash":"abc","versionRange":"\u003e=1.0, \u003c2","optional":true})");
  auto back = RequirementFromJSON(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, r);
  // The empty schema hash is missing from the text and reads back as an empty string, so the round
  // trip still compares equal.
  const Capability c{key("qm", "skill", "x"), "v1", ""};
  auto ct = ToJSON(c);
  ASSERT_TRUE(ct);
  EXPECT_EQ(*ct, R"({"key":{"namespace":"qm","kind":"skill","id":"x"},"version":"v1"})");
  EXPECT_EQ(*CapabilityFromJSON(*ct), c);
  // A key given as an array instead of an object has to fail the read.
  EXPECT_FALSE(CapabilityFromJSON(R"({"key":[1]})"));
}

}  // namespace
