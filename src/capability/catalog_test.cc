/*
 * Checks how tools, skills, servers and cached or live tool lists become catalog entries, and how
 * those are then looked up and required. Small builders make inputs with just the fields a case
 * needs, of() wraps tools and skills into Inputs, and ids() flattens a catalog into strings that
 * can be compared in one go. The last test leaves BuildCatalog aside: it writes schema-cache files
 * into a temporary directory and loads them back.
 */
#include "capability/catalog.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "hash/hash.h"
#include "plugin/schema_cache.h"
#include "testing/temp_dir.h"

namespace qm::capability {
namespace {

// Fills the contract entry by position, so the values must follow the order of its members: name,
// description, read-only flag, schema, aliases.
tool::ContractEntry tl(std::string name, bool read_only = false, std::vector<std::string> aliases = {}) {
  return {std::move(name), " does things ", read_only, "{}", std::move(aliases)};
}

skill::Skill sk(std::string name, std::vector<std::string> triggers = {}, std::string auto_use = "") {
  skill::Skill s;
  s.Name = std::move(name);
  s.Scope = "project";
  s.Triggers = std::move(triggers);
  s.AutoUse = std::move(auto_use);
  return s;
}

config::PluginEntry server(std::string name) {
  config::PluginEntry p;
  p.Name = std::move(name);
  return p;
}

plugin::CachedTool cached(std::string name, bool read_only = false) {
  plugin::CachedTool t;
  t.Name = std::move(name);
  t.Description = "cached";
  t.Schema = R"({"type":"object","properties":{}})";
  t.ReadOnly = read_only;
  return t;
}

// Leaves the other inputs at their defaults, so no server, failure or cache takes part unless a
// test adds it.
Inputs of(std::vector<tool::ContractEntry> tools, std::vector<skill::Skill> skills = {}) {
  Inputs in;
  in.Tools = std::move(tools);
  in.Skills = std::move(skills);
  return in;
}

// Keeps catalog order, so comparing against a literal list checks sorting, membership and status
// together.
std::vector<std::string> ids(const Catalog& c) {
  std::vector<std::string> out;
  for (const Entry& e : c.Entries) out.push_back(e.ID + "=" + e.Status);
  return out;
}

TEST(CatalogTest, FingerprintsFollowIdsKindsStatusesAndAutoUse) {
  // With no entries there is nothing to hash, so this is the start of the SHA-256 of empty input.
  EXPECT_EQ(BuildCatalog({}).Fingerprint, "e3b0c44298fc1c14");
  Catalog one = BuildCatalog(of({tl("read_file")}));
  // The auto-use field of a plain tool is empty, which leaves nothing between the last bar and the
  // newline.
  EXPECT_EQ(one.Fingerprint, hash::Sha256Hex("tool:read_file|tool|ready|\n").substr(0, 16));
  EXPECT_EQ(one.Fingerprint, "0545b65e588741f3");
  // A description does not move it; a status does.
  tool::ContractEntry other = tl("read_file");
  other.Description = "else";
  EXPECT_EQ(BuildCatalog(of({other})).Fingerprint, one.Fingerprint);
  EXPECT_NE(BuildCatalog(of({}, {sk("a")})).Fingerprint,
            BuildCatalog(of({tl("run_skill")}, {sk("a")})).Fingerprint);
}

TEST(CatalogTest, SkillsAreReadyOnlyWithASkillTool) {
  Catalog without = BuildCatalog(of({}, {sk("lint")}));
  ASSERT_EQ(without.Entries.size(), 1u);
  EXPECT_EQ(without.Entries[0].Status, "configured");
  EXPECT_EQ(without.Entries[0].ConnectSource, "skills");
  // One of the three tools is enough to make the skill ready, yet ToolName stays run_skill
  // whichever of them is registered.
  for (const char* t : {"run_skill", "read_skill", "read_only_skill"}) {
    auto e = BuildCatalog(of({tl(t)}, {sk("lint")})).Lookup("skill:lint");
    // Must stop the test here, because the lines below dereference the optional.
    ASSERT_TRUE(e) << t;
    EXPECT_EQ(e->Status, "ready") << t;
    EXPECT_EQ(e->ConnectSource, "") << t;
    EXPECT_EQ(e->ToolName, "run_skill");
  }
  // Auto-use: a raw trigger list that cleans to nothing still prefers;
  // an unknown word counts as none.
  struct Case {
    skill::Skill s;
    std::string autoUse;
    size_t triggers;
  } cases[] = {
      {sk("a", {" "}), "prefer", 0},      {sk("b"), "suggest", 0},
      {sk("c", {}, "always"), "suggest", 0}, {sk("d", {"x"}, "Maybe"), "prefer", 1},
      {sk("e", {}, " Require "), "require", 0},
  };
  for (const Case& c : cases) {
    auto e = BuildCatalog(of({}, {c.s})).Lookup("skill:" + c.s.Name);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->AutoUse, c.autoUse) << c.s.Name;
    EXPECT_EQ(e->Triggers.size(), c.triggers) << c.s.Name;
  }
  skill::Skill p = sk("p");
  // Profiles are folded to lower case before repeats are dropped, so "Economy" and "economy"
  // become one, and "fast" does not survive. Requires is trimmed and loses its blank and its
  // repeat.
  p.Profiles = {"Economy", "fast", "economy", " vedidadu "};
  p.Requires = {" mcp-server:git", "", "mcp-server:git"};
  auto e = BuildCatalog(of({}, {p})).Lookup("skill:p");
  EXPECT_EQ(e->Profiles, (std::vector<std::string>{"economy", "vedidadu"}));
  EXPECT_EQ(e->Requires, (std::vector<std::string>{"mcp-server:git"}));
}

TEST(CatalogTest, RegisteredMCPNamesSplitAtTheFirstSeparator) {
  // "mcp__a__b__c" gives server "a" and tool "b__c", since later separators belong to the tool
  // name. "mcp__x" has no second separator and "mcp____y" has an empty server part, so both stay
  // plain tools.
  Catalog c = BuildCatalog(of({tl("mcp__a__b__c"), tl("mcp__x"), tl("mcp____y")}));
  EXPECT_EQ(ids(c), (std::vector<std::string>{"mcp-tool:a/b__c=ready", "tool:mcp____y=ready", "tool:mcp__x=ready"}));
  const Entry& e = c.Entries[0];
  EXPECT_EQ(e.Name, "a/b__c");
  EXPECT_EQ(e.Source, "a");
  EXPECT_EQ(e.ConnectName, "a");
  EXPECT_EQ(e.ToolName, "mcp__a__b__c");
  EXPECT_EQ(e.ConnectSource, "");
}

TEST(CatalogTest, ServersTakeTheirStatusAndToolsFromTheHostAndTheCache) {
  Inputs in;
  // "run" and " run " are the same server once trimmed, so six items give five server entries.
  in.Servers = {server("run"), server(" run "), server("cold"), server("old"), server("off"), server("bad")};
  in.Running = {"run"};
  in.Disabled = {"off"};
  in.Failures = {{"bad", "exit 1"}};
  in.Tools = {tl("mcp__run__go", true)};
  // Each server but the running one shows its cached tool with the server's own status: "cold" is
  // configured, "old" stale, "off" disabled and "bad" failed.
  in.Cached = {{"run", {cached("go")}}, {"cold", {cached("look", true)}}, {"old", {cached("look")}},
               {"off", {cached("look")}}, {"bad", {cached("look")}}};
  // "off" is marked fresh and still comes out disabled, so being disabled outweighs the state of
  // the cache. "bad" has no mark here, and its failure decides the status.
  in.Fresh = std::map<std::string, bool>{{"cold", true}, {"old", false}, {"off", true}};
  Catalog c = BuildCatalog(in);
  EXPECT_EQ(ids(c), (std::vector<std::string>{
                        "mcp-server:bad=failed", "mcp-server:cold=configured", "mcp-server:off=disabled",
                        "mcp-server:old=stale", "mcp-server:run=ready", "mcp-tool:bad/look=failed",
                        "mcp-tool:cold/look=configured", "mcp-tool:off/look=disabled", "mcp-tool:old/look=stale",
                        "mcp-tool:run/go=ready"}));
  auto bad = c.Lookup("mcp-server:bad");
  EXPECT_EQ(bad->FailureReason, "exit 1");
  // The failure text stays on the server entry; a tool known from the cache takes over the failed
  // status but not the reason.
  EXPECT_EQ(c.Lookup("mcp-tool:bad/look")->FailureReason, "");
  auto cold = c.Lookup("mcp-tool:cold/look");
  EXPECT_TRUE(cold->ReadOnly);
  EXPECT_EQ(cold->ToolName, "mcp__cold__look");
  EXPECT_EQ(cold->ConnectSource, "mcp");
  // server() sets nothing but the name, so this is the outcome for a server entry with default
  // settings.
  EXPECT_TRUE(cold->AutoStart);
  // The running server's tool comes from the registry, not the cache.
  EXPECT_EQ(c.Lookup("mcp-tool:run/go")->ToolName, "mcp__run__go");
  EXPECT_TRUE(c.Lookup("mcp-tool:run/go")->ReadOnly);
  // Registry tools of a disabled or failed server carry that status.
  Inputs off;
  // No servers are configured here: the server name is taken from the tool name and matched
  // against Disabled and Failures. Unlike a cached tool, a registered one does carry the failure
  // reason.
  off.Tools = {tl("mcp__gone__t"), tl("mcp__sick__t")};
  off.Disabled = {"gone"};
  off.Failures = {{"sick", "boom"}};
  Catalog d = BuildCatalog(off);
  EXPECT_EQ(ids(d), (std::vector<std::string>{"mcp-tool:gone/t=disabled", "mcp-tool:sick/t=failed"}));
  EXPECT_EQ(d.Entries[1].FailureReason, "boom");
}

TEST(CatalogTest, ALiveListStandsInForToolsNotRegistered) {
  Inputs in;
  in.Servers = {server("proxy")};
  in.Running = {"proxy"};
  in.Live = {{"proxy", {cached("ask")}}};
  EXPECT_EQ(ids(BuildCatalog(in)), (std::vector<std::string>{"mcp-server:proxy=ready", "mcp-tool:proxy/ask=ready"}));
  // One registered tool of the server is enough to set its live list aside: "other" appears and
  // "ask" is gone.
  in.Tools = {tl("mcp__proxy__other")};
  EXPECT_EQ(ids(BuildCatalog(in)),
            (std::vector<std::string>{"mcp-server:proxy=ready", "mcp-tool:proxy/other=ready"}));
}

TEST(CatalogTest, AReadyRegistryEntryBeatsACachedConfiguredOne) {
  // Server "a" is not in Running, so its cached tool alone would be configured. The registry
  // offers the same id as ready, and the two merge into one entry with the better status and no
  // connect source.
  Inputs in;
  in.Servers = {server("a")};
  in.Cached = {{"a", {cached("t")}}};
  in.Tools = {tl("mcp__a__t")};
  Catalog c = BuildCatalog(in);
  auto e = c.Lookup("mcp-tool:a/t");
  EXPECT_EQ(e->Status, "ready");
  EXPECT_EQ(e->ConnectSource, "");
  // Of two equal candidates the first stays: the registry's comes first.
  EXPECT_EQ(c.Entries.size(), 2u);
}

TEST(CatalogTest, LookupAndRequirements) {
  Catalog c = BuildCatalog(of({tl("grep", true, {"search", "find"}), tl("glob", true, {"find"})}, {sk("lint")}));
  EXPECT_EQ(c.Lookup("  tool:grep ")->Name, "grep");
  EXPECT_FALSE(c.Lookup(" "));
  // Aliases are looked up in catalog order: glob sorts before grep.
  EXPECT_EQ(c.Lookup("find")->Name, "glob");
  EXPECT_EQ(c.Lookup("search")->Name, "grep");
  // An exact id wins over an alias of an earlier entry.
  Catalog d = BuildCatalog(of({tl("a", false, {"tool:b"}), tl("b")}));
  EXPECT_EQ(d.Lookup("tool:b")->Name, "b");

  // The skill is configured but not ready, as no skill tool is registered, so it counts as
  // missing. Missing ids are reported trimmed and once per item asked for, which is why skill:lint
  // shows up twice; the blank item is skipped.
  auto [ok, missing] = c.RequiresReady({"", "skill:lint", " skill:lint", "tool:grep", "mcp-server:git"});
  EXPECT_FALSE(ok);
  EXPECT_EQ(missing, (std::vector<std::string>{"skill:lint", "skill:lint", "mcp-server:git"}));
  auto [fine, none] = c.RequiresReady({"tool:grep", " "});
  EXPECT_TRUE(fine);
  EXPECT_TRUE(none.empty());
}

TEST(CatalogTest, CachedToolListsComeFromTheSchemaCacheFiles) {
  qm::testing::TempDir dir;
  plugin::Spec fs_;
  fs_.Name = "fs";
  fs_.Command = "npx";
  fs_.Args = {"-y", "pkg"};
  fs_.Env = {{"LOG_LEVEL", "debug"}};
  // Same command, arguments and environment under another name; its cache file gets a key that
  // does not match.
  plugin::Spec moved = fs_;
  moved.Name = "moved";
  plugin::Spec none;
  none.Name = "none";
  auto write = [&](const std::string& name, const std::string& key, const std::string& tools, int version = 2) {
    const std::string path = plugin::schemaCachePath(dir.Path().string(), name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the loader reads it.
    std::ofstream(path) << "{\"version\":" << version << ",\"spec_hash\":\"" << key << "\",\"tools\":" << tools
                        << "}";
  };
  // Three tools of which two load: "broken" has a schema whose type is not object and is dropped
  // without spoiling the rest of the list.
  const std::string tools =
      R"([{"name":"read","description":"r","schema":{"type":"object"},"read_only":true},)"
      R"({"name":"broken","schema":{"type":"string"}},{"name":"rm","schema":{"type":"object"},"destructive":true}])";
  write("fs", plugin::SchemaCacheKey(fs_), tools);
  write("moved", "an older key", tools);
  write("none", "k", "[]");
  plugin::Spec v1;
  v1.Name = "v1";
  // The key is right and only the version differs, so the absence of "v1" from the result comes
  // from the version alone.
  write("v1", plugin::SchemaCacheKey(v1), tools, 1);
  CachedToolLists got = LoadCachedToolsForSpecsIn(dir.Path().string(), {fs_, moved, none, v1});
  // Two of four specs remain. A wrong key still yields tools, as for "moved", while an empty list
  // and a version 1 file yield none. This has to come before the subscripts below, which would add
  // missing names to the map.
  ASSERT_EQ(got.Tools.size(), 2u);
  ASSERT_EQ(got.Tools["fs"].size(), 2u);
  EXPECT_EQ(got.Tools["fs"][0].Name, "read");
  EXPECT_TRUE(got.Tools["fs"][0].ReadOnly);
  EXPECT_TRUE(got.Tools["fs"][1].Destructive);
  EXPECT_TRUE(got.Fresh["fs"]);
  EXPECT_FALSE(got.Fresh["moved"]);
  // Uses contains because a subscript would insert the name and read as false, hiding the
  // difference between stale and absent.
  EXPECT_FALSE(got.Fresh.contains("none"));
  // A changed variable value keeps the key; a new variable does not.
  plugin::Spec valued = fs_;
  valued.Env["LOG_LEVEL"] = "info";
  EXPECT_EQ(plugin::SchemaCacheKey(valued), plugin::SchemaCacheKey(fs_));
  valued.Env["MORE"] = "1";
  EXPECT_NE(plugin::SchemaCacheKey(valued), plugin::SchemaCacheKey(fs_));
  // Without a cache root nothing is found.
  EXPECT_TRUE(LoadCachedToolsForSpecsIn("", {fs_}).Tools.empty());
}

}  // namespace
}  // namespace qm::capability
