// Cached placeholders of servers that have not started: what the schema
// cache holds, how the first call starts the server, and the safety check
// between what was cached and what the live server says now.
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "plugin/host.h"
#include "plugin/lazy.h"
#include "plugin/mcp_servers_test.h"
#include "plugin/schema_cache.h"
#include "testing/temp_dir.h"
#include "tool/registry.h"

namespace qm::plugin {
namespace {

using ::testing::HasSubstr;

// Points the "cache" storage root at a folder of the test.
class CacheRootTest : public ::testing::Test {
 protected:
  // The start log shares the test's folder with the cache. A log not yet written reads as empty
  // text, so the start count begins at zero.
  void SetUp() override {
    ::setenv("QUILLMOT_CACHE_HOME", dir_.Path().string().c_str(), 1);
    startLog_ = (dir_.Path() / "starts.log").string();
  }
  // The variable belongs to the whole process, so it is cleared here and does not reach the tests
  // of other fixtures.
  void TearDown() override { ::unsetenv("QUILLMOT_CACHE_HOME"); }
  std::string root() const { return dir_.Path().string(); }
  std::filesystem::path cacheFile(const std::string& server) const { return schemaCachePath(root(), server); }
  // Counts line ends, which relies on the server adding one line to the log per start: after
  // warm() this gives 1, after a lazy start on top of it 2.
  int starts() const {
    const std::string log = ReadAll(startLog_);
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
  // Both settings travel in Env. The cache key leaves out the values of variables, so a test can
  // change the hints later and still find the entry written for the earlier ones.
  Spec server(const std::string& name, const std::string& hints = "plain") {
    Spec s = TestServer(name);
    s.Env["QM_MCP_START_LOG"] = startLog_;
    s.Env["QM_MCP_HINTS"] = hints;
    return s;
  }
  // Starts the server once the way a lazy start does, so its entry is written.
  void warm(const Spec& s) {
    // The host lives only for this call. Closing it ends the server, so a later start has to come
    // from the host the test makes itself.
    auto host = std::make_shared<Host>();
    auto tools = host->Add(Background(), s);
    ASSERT_TRUE(tools) << tools.error().Message();
    saveLazyCachedSchema(*tools, host->serverInstructions(s.Name), s);
    host->Close();
  }

  ::qm::testing::TempDir dir_;
  std::string startLog_;
};

TEST_F(CacheRootTest, SavedEntriesRoundTripAndOnlyMatchTheirRecord) {
  QM_REQUIRE_NODE();
  Spec s = server("files");
  warm(s);
  const std::string text = ReadAll(cacheFile("files"));
  // The layout is part of what is checked: two-space indentation, the version ahead of the hash,
  // and no newline at the end.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 2,\n  \"spec_hash\": "));
  EXPECT_NE(text.back(), '\n');
  auto got = LoadCachedSchemaForSpec(s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Instructions, "Use echo to repeat things.");
  EXPECT_EQ(got->Capabilities, (std::map<std::string, bool>{{"tools", true}}));
  auto echo = std::find_if(got->Tools.begin(), got->Tools.end(), [](const CachedTool& t) { return t.Name == "echo"; });
  ASSERT_NE(echo, got->Tools.end());
  EXPECT_TRUE(echo->ReadOnly);
  EXPECT_FALSE(echo->Destructive);
  // A tool without hints is kept as the client treats it: destructive, not read-only.
  EXPECT_EQ(CachedToolSafetyForSpec("plain", s)->Destructive, true);
  // A tool the entry does not list gives no answer at all, which callers can tell apart from a
  // tool without hints.
  EXPECT_FALSE(CachedToolSafetyForSpec("missing", s));

  Spec valueChanged = s;
  valueChanged.Env["QM_MCP_HINTS"] = "swap";
  EXPECT_TRUE(LoadCachedSchemaForSpec(valueChanged)) << "values never enter the key";
  Spec otherArgs = s;
  otherArgs.Args.push_back("more");
  EXPECT_FALSE(LoadCachedSchemaForSpec(otherArgs)) << "an entry written for other arguments is not used";
  // The entry is still the one written for s. The lookup by name finds it under the wrong key,
  // where the lookup by record just gave nothing.
  EXPECT_TRUE(LoadCachedSchemaAny("files", SchemaCacheKey(otherArgs)).found);

  ::unsetenv("QUILLMOT_CACHE_HOME");
  EXPECT_TRUE(SaveCachedSchemaIn("", "files", CachedSchema{}));
  EXPECT_FALSE(LoadCachedSchemaForSpecIn("", s));
}

// The facts are asked for again after each change to the file, so a copy remembered from an
// earlier read would show up as a stale description or as an entry that is still found.
TEST_F(CacheRootTest, TheListedFactsFollowEveryRewriteOfTheEntry) {
  auto entry = [](std::string key, std::string description) {
    CachedSchema e;
    e.CacheKey = std::move(key);
    CachedTool t;
    t.Name = "echo";
    t.Description = std::move(description);
    t.Schema = R"({"type":"object"})";
    e.Tools.push_back(t);
    return e;
  };
  ASSERT_TRUE(SaveCachedSchema("listed", entry("k1", "first")));
  auto facts = [] { return LoadCachedSchemaFactsAny("listed", "k1"); };
  auto got = facts();
  ASSERT_TRUE(got.found && got.schema);
  EXPECT_TRUE(got.keyMatches);
  EXPECT_EQ(got.schema->Tools.at(0).Description, "first");
  EXPECT_FALSE(LoadCachedSchemaFactsAny("listed", "other").keyMatches);

  // A server name has one file, so this replaces the k1 entry. Asking with k1 still finds an
  // entry, now with keyMatches false and the new description.
  ASSERT_TRUE(SaveCachedSchema("listed", entry("k2", "second")));
  got = facts();
  ASSERT_TRUE(got.found && got.schema);
  EXPECT_FALSE(got.keyMatches);
  EXPECT_EQ(got.schema->Tools.at(0).Description, "second");

  // The file goes away without a call to the cache, so the next lookup has to notice the change on
  // disk by itself.
  std::filesystem::remove(cacheFile("listed"));
  EXPECT_FALSE(facts().found);
}

// Twelve hex digits follow the server's name in the file name, so even nul, a reserved device name
// on Windows, gives an ordinary file.
TEST_F(CacheRootTest, FileNamesAndLegacyKeys) {
  const std::string nul = cacheFile("nul").filename().string();
  EXPECT_THAT(nul, ::testing::MatchesRegex("nul-[0-9a-f]{12}\\.json"));
  EXPECT_THAT(cacheFile("").filename().string(), ::testing::MatchesRegex("_-[0-9a-f]{12}\\.json"));

  Spec remote;
  remote.Name = "remote";
  remote.Type = "http";
  remote.URL = "https://user:pw@example.com/mcp?token=abc";
  CachedSchema old;
  // The entry is stored under the older form of the key. Loading by record must accept it, hand it
  // out under the current key and rewrite the file.
  old.CacheKey = *legacySchemaCacheKey(remote);
  old.Tools = {{"search", "Searches", R"({"type":"object"})", "", true, false}};
  old.LastValidated = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(SaveCachedSchema("remote", old));
  auto found = LoadCachedSchemaForSpec(remote);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->CacheKey, SchemaCacheKey(remote));
  // This lookup asks with the current key, so it succeeds only if the file itself was rewritten.
  // The validation time stays as it was: moving an entry to a new key does not count as validating
  // it.
  auto moved = LoadCachedSchema("remote", SchemaCacheKey(remote));
  ASSERT_TRUE(moved) << "rewritten under the current key";
  EXPECT_EQ(moved->LastValidated, "2026-01-01T00:00:00Z");
  EXPECT_EQ(moved->Tools.size(), 1u);
}

TEST_F(CacheRootTest, ACorruptOrOversizedEntryGivesAConnectToolAndNothingCrashes) {
  QM_REQUIRE_NODE();
  Spec s = server("files");
  const std::string key = SchemaCacheKey(s);
  // The brackets balance, so this is valid JSON and only its depth can get it refused: 100 arrays
  // inside the tool, the tool list and the outer object make 103 levels.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  struct Row {
    const char* what;
    std::string body;
  };
  // Each body carries the right hash for s, so a refusal comes from the defect the row names and
  // not from a key mismatch. The padding of the last row alone is as long as the size limit, which
  // puts the whole file above it.
  for (const Row& r : std::vector<Row>{
           {"not json", "{\"version\":2,\"spec_hash\":\"" + key + "\",\"tools\":[{"},
           {"version 1", "{\"version\":1,\"spec_hash\":\"" + key + "\",\"tools\":[{\"name\":\"echo\",\"schema\":{}}]}"},
           {"deep", "{\"version\":2,\"spec_hash\":\"" + key + "\",\"tools\":[{\"name\":\"echo\",\"schema\":{},\"x\":" +
                        deep + "}]}"},
           {"oversized", "{\"version\":2,\"spec_hash\":\"" + key + "\",\"pad\":\"" +
                             std::string(kMaxSchemaCacheBytes, 'x') + "\",\"tools\":[{\"name\":\"echo\",\"schema\":{}}]}"},
       }) {
    ::qm::testing::WriteFile(cacheFile("files"), r.body);
    const auto cached = LoadCachedSchemaForSpec(s);
    EXPECT_FALSE(cached) << r.what;
    auto host = std::make_shared<Host>();
    auto registry = std::make_shared<tool::Registry>();
    // With start_now false the server stays down, so the result depends on the cache alone:
    // without an entry there is one connect tool in place of the cached list.
    auto tools = LazyToolset(cached, host, registry, Background(), false, s);
    ASSERT_EQ(tools.size(), 1u) << r.what;
    EXPECT_TRUE(tools[0]->Name().ends_with("__connect")) << r.what;
    host->Close();
  }
}

TEST_F(CacheRootTest, CachedToolsStartTheServerOnceAndRefuseAToolThatBecameLessSafe) {
  QM_REQUIRE_NODE();
  Spec s = server("files");
  warm(s);
  ASSERT_EQ(starts(), 1);
  // The same record now meets a server whose hints changed.
  s.Env["QM_MCP_HINTS"] = "swap";
  // The load still succeeds, because only the value of a variable changed. The placeholders
  // therefore promise the old hints while the server will report the new ones.
  auto cached = LoadCachedSchemaForSpec(s);
  ASSERT_TRUE(cached);
  auto host = std::make_shared<Host>();
  auto registry = std::make_shared<tool::Registry>();
  auto tools = LazyToolset(cached, host, registry, Background(), false, s);
  ASSERT_EQ(tools.size(), cached->Tools.size());
  std::map<std::string, tool::ToolPtr> byName;
  for (const auto& t : tools) byName[t->Name()] = t;
  const tool::ToolPtr echo = byName.at("mcp__files__echo");
  const tool::ToolPtr plain = byName.at("mcp__files__plain");
  EXPECT_TRUE(echo->ReadOnly());
  EXPECT_EQ(starts(), 1) << "nothing starts before the first call";

  // Two first calls at once start one process.
  auto a = std::async(std::launch::async, [&] { return plain->Execute(Background(), "{}"); });
  auto b = std::async(std::launch::async, [&] { return plain->Execute(Background(), "{}"); });
  EXPECT_THAT(a.get(), ::testing::Optional(std::string("plain")));
  EXPECT_THAT(b.get(), ::testing::Optional(std::string("plain")));
  // One line comes from warm() and one from the start both calls shared; a start for each call
  // would give 3.
  EXPECT_EQ(starts(), 2);

  // The swap takes the read-only hint from echo and gives it to plain. A call let through on the
  // strength of the cached hint must stop before it reaches the server, while a change towards
  // more safety, as with plain, needs no stop.
  auto refused = echo->Execute(Background(), R"({"message":"x"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "MCP server \"files\" no longer marks tool \"echo\" as read-only; the current call was blocked before "
            "execution — retry so Quillmot can apply the current Plan/read-only safety boundary");
  EXPECT_FALSE(echo->ReadOnly()) << "from then on it reports the live hint";
  EXPECT_TRUE(plain->ReadOnly()) << "a tool that became read-only passes and says so";

  // The entry is rewritten from the live tools in the background.
  ASSERT_TRUE(Eventually([&] {
    // The file is read again on every poll, 20 ms apart for up to 20 s, since the calls above
    // return without waiting for the rewrite.
    auto now = LoadCachedSchemaForSpec(s);
    return now && CachedToolSafetyForSpec("plain", s) && CachedToolSafetyForSpec("plain", s)->ReadOnly;
  }));
  host->Close();
}

TEST_F(CacheRootTest, AToolTheLiveServerNoLongerListsFailsWhileTheOthersWork) {
  QM_REQUIRE_NODE();
  Spec s = server("files");
  warm(s);
  auto cached = LoadCachedSchemaForSpec(s);
  ASSERT_TRUE(cached);
  // Only the copy in memory gains this tool. The file and the server know nothing of it, so its
  // placeholder finds no live tool to forward to.
  cached->Tools.push_back({"gone", "Removed since", R"({"type":"object"})", "", true, false});
  auto host = std::make_shared<Host>();
  auto tools = LazyToolset(cached, host, std::make_shared<tool::Registry>(), Background(), false, s);
  auto gone = std::find_if(tools.begin(), tools.end(), [](const auto& t) { return t->Name() == "mcp__files__gone"; });
  ASSERT_NE(gone, tools.end());
  // This first call starts the server and fails only once the live list is known. The start itself
  // is good, so echo works afterwards on the same host.
  auto missing = (*gone)->Execute(Background(), "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "MCP server \"files\" did not expose tool \"mcp__files__gone\" (the cached schema may be stale)");
  auto echo = std::find_if(tools.begin(), tools.end(), [](const auto& t) { return t->Name() == "mcp__files__echo"; });
  EXPECT_THAT((*echo)->Execute(Background(), R"({"message":"hi"})"), ::testing::Optional(std::string("Echo: hi")));
  host->Close();
}

TEST_F(CacheRootTest, AServerSlowerThanTheBudgetFailsTheCallAndALaterCallUsesTheSameStart) {
  QM_REQUIRE_NODE();
  Spec s = server("slow");
  warm(s);
  // The same tools, cached for the record of a server that takes 7 s to answer initialize.
  s.Env["QM_MCP_INIT_DELAY_MS"] = "7000";
  // The lookup by name returns the entry whatever key it was written under. Giving it the key of
  // the changed record makes the next load match without a second start.
  CachedSchema entry = *LoadCachedSchemaAny("slow", "").schema;
  entry.CacheKey = SchemaCacheKey(s);
  ASSERT_TRUE(SaveCachedSchema("slow", entry));
  auto cached = LoadCachedSchemaForSpec(s);
  ASSERT_TRUE(cached);
  auto host = std::make_shared<Host>();
  auto tools = LazyToolset(cached, host, std::make_shared<tool::Registry>(), Background(), false, s);
  auto echo = std::find_if(tools.begin(), tools.end(), [](const auto& t) { return t->Name() == "mcp__slow__echo"; });
  ASSERT_NE(echo, tools.end());
  // With a 7 s answer and a budget of 5 s, the first call gives up after about 5 s, before the
  // server is ready. The second then has about 2 s left to wait, well within its own budget,
  // provided the first start was left running.
  const auto begun = std::chrono::steady_clock::now();
  auto first = (*echo)->Execute(Background(), R"({"message":"a"})");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(),
            "MCP server \"slow\" is still initializing after 5s; startup continues in background (limit 30s) — retry "
            "this tool on a later turn");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(6));
  EXPECT_THAT((*echo)->Execute(Background(), R"({"message":"b"})"), ::testing::Optional(std::string("Echo: b")));
  EXPECT_EQ(starts(), 2) << "the warm start and one lazy start";
  host->Close();
}

TEST_F(CacheRootTest, AnUntrustedWorkspaceServerShowsItsCacheButNeverStarts) {
  QM_REQUIRE_NODE();
  Spec s = server("repo");
  warm(s);
  const std::string before = ReadAll(cacheFile("repo"));
  s.ConfigSource = "project_mcp_json";
  s.RequireLaunchApproval = true;
  s.Authorized = false;
  // The approval fields were changed after the warm start, so the entry gets the key of the record
  // as it now stands and the cached tools can be shown.
  CachedSchema entry = *LoadCachedSchemaAny("repo", "").schema;
  entry.CacheKey = SchemaCacheKey(s);
  ASSERT_TRUE(SaveCachedSchema("repo", entry));
  const std::string saved = ReadAll(cacheFile("repo"));
  auto host = std::make_shared<Host>();
  // Asking for an immediate start is the stricter case: the refusal must hold for the background
  // start as well as for the first call. More than one tool shows that the cached list is used,
  // not the lone connect tool.
  auto tools = LazyToolset(LoadCachedSchemaForSpec(s), host, std::make_shared<tool::Registry>(), Background(), true, s);
  ASSERT_GT(tools.size(), 1u);
  auto got = tools[0]->Execute(Background(), "{}");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("failed to start: MCP server \"repo\" is declared by this workspace"));
  host->Close();
  EXPECT_EQ(starts(), 1);
  // A refused start has no live tools to save, so the entry must keep the exact bytes it had
  // before the toolset was made.
  EXPECT_EQ(ReadAll(cacheFile("repo")), saved);
}

}  // namespace
}  // namespace qm::plugin
