/*
 * Checks searches over small saved sessions: page limits, paging by cursor, filters, punctuation
 * in queries and the Incomplete flag. The search tests open a catalog and let reconcileRoot index
 * the saved transcripts before they query, except for one that plants a root row in the database
 * file between two openings. The last test needs no catalog and runs pathWithin over a table of
 * paths in both styles.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "historycatalog/catalog_internal.h"
#include "historycatalog/catalog_test.h"
#include "projectiondb/sqlite.h"

namespace qm::historycatalog {
namespace {

namespace fs = std::filesystem;

class SearchTest : public CatalogFixture {
 protected:
  // One session of n user messages that all mention the parser.
  void many(const std::string& name, int n) {
    std::vector<provider::Message> msgs;
    // The number runs from 0 to 6 and starts again, so many messages have the same text and
    // therefore the same rank.
    for (int i = 0; i < n; ++i) msgs.push_back(msg("user", "parser note " + std::to_string(i % 7)));
    save(name, msgs);
  }
};

TEST_F(SearchTest, QueriesNeedAWordAndLimitsAreBounded) {
  auto cat = open();
  // There are more matches than the largest page of 200, so the limit alone decides the sizes
  // below.
  many("a.jsonl", 250);
  ASSERT_FALSE(cat->reconcileRoot(Background(), projectRoot()));
  SearchQuery q;
  // Punctuation and blanks leave no search term, which must be an error and not an empty result.
  q.Query = "  ?!  ";
  auto bad = cat->Search(Background(), q);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "query must contain at least one letter or number");
  for (auto [limit, want] : std::vector<std::pair<int64_t, size_t>>{{0, 50}, {1000, 200}, {-4, 50}, {7, 7}}) {
    q.Query = "parser";
    q.Limit = limit;
    auto r = cat->Search(Background(), q);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Candidates.size(), want) << limit;
    EXPECT_FALSE(r->Incomplete);
    EXPECT_EQ(r->Revision, cat->Status().Revision);
  }
}

TEST_F(SearchTest, TwoPagesJoinedByACursorEqualOneLargerPage) {
  auto cat = open();
  many("a.jsonl", 40);
  many("b.jsonl", 40);
  ASSERT_FALSE(cat->reconcileRoot(Background(), projectRoot()));
  SearchQuery q;
  // The words are joined by OR, so all 80 messages match and a page of 60 can be filled. Only 12
  // of them say 3; the other 68 tie on rank, so the cut after 25 falls among equals, where path
  // and message index must carry the order.
  q.Query = "parser note 3";
  q.Limit = 60;
  auto whole = cat->Search(Background(), q);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->Candidates.size(), 60u);
  q.Limit = 25;
  auto first = cat->Search(Background(), q);
  ASSERT_TRUE(first);
  const Candidate& last = first->Candidates.back();
  // The cursor holds the last row's five sort keys, so the next page starts right after it; 25 and
  // 35 rows then have to equal the page of 60.
  q.After = SearchCursor{last.Rank, last.SessionPath, last.MessageIndex, last.PartIndex, last.RowID};
  q.Limit = 35;
  auto second = cat->Search(Background(), q);
  ASSERT_TRUE(second);
  std::vector<int64_t> joined, one;
  for (const auto& c : first->Candidates) joined.push_back(c.RowID);
  for (const auto& c : second->Candidates) joined.push_back(c.RowID);
  for (const auto& c : whole->Candidates) one.push_back(c.RowID);
  EXPECT_EQ(joined, one);
  // Best first: the messages that say "3" rank above the rest.
  EXPECT_LT(whole->Candidates.front().Rank, whole->Candidates.back().Rank);
  // Score turns the order round: the lowest rank has the highest score.
  EXPECT_GT(whole->Candidates.front().Score, whole->Candidates.back().Score);
}

TEST_F(SearchTest, FiltersKindsToolsRootsAndHealth) {
  auto cat = open();
  provider::Message run = msg("assistant", "");
  run.ToolCalls.push_back(call("c1", "bash", R"({"command":"make frobnicate"})"));
  // These three messages make four documents. The assistant turn has no text, so only its call is
  // filed, and the tool message starts with "Error:", so it is filed both as tool_error and as
  // tool_output.
  save("a.jsonl", {msg("user", "frobnicate it"), run, msg("tool", "Error: frobnicate failed", "bash")});
  ASSERT_FALSE(cat->reconcileRoot(Background(), projectRoot()));

  // Gives the hits as kind@message index, sorted as text so that the checks do not depend on rank.
  auto kinds = [&](std::vector<std::string> only, std::string tool = "") {
    SearchQuery q;
    q.Query = "frobnicate";
    q.Kinds = std::move(only);
    q.ToolName = std::move(tool);
    std::vector<std::string> out;
    auto r = cat->Search(Background(), q);
    EXPECT_TRUE(r);
    for (const auto& c : r->Candidates) out.push_back(c.Kind + "@" + std::to_string(c.MessageIndex));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(kinds({"tool_error"}), (std::vector<std::string>{"tool_error@2"}));
  EXPECT_EQ(kinds({}), (std::vector<std::string>{"tool_error@2", "tool_input@1", "tool_output@2", "user_text@0"}));
  // The blanks around the name are trimmed, and the user's message drops out because it has no
  // tool name.
  EXPECT_EQ(kinds({}, " bash "), (std::vector<std::string>{"tool_error@2", "tool_input@1", "tool_output@2"}));
  EXPECT_TRUE(kinds({}, "read_file").empty());

  SearchQuery q;
  q.Query = "frobnicate";
  // Blank entries are skipped, so this list filters nothing and all four documents return.
  q.Roots = {"  ", ""};
  EXPECT_EQ(cat->Search(Background(), q)->Candidates.size(), 4u);
  q.Roots = {(dir() / "elsewhere").string()};
  EXPECT_TRUE(cat->Search(Background(), q)->Candidates.empty());
  // The root is cleaned before it is compared, so the extra /./ still matches the stored path.
  q.Roots = {sessions() + "/./"};
  EXPECT_EQ(cat->Search(Background(), q)->Candidates.size(), 4u);
  q.Roots = {};
  q.Scope = "project";
  q.WorkspaceRoot = " " + sessions() + " ";
  EXPECT_EQ(cat->Search(Background(), q)->Candidates.size(), 4u);
  q.WorkspaceRoot = "/other";
  EXPECT_TRUE(cat->Search(Background(), q)->Candidates.empty());

  // A transcript filed under a root that does not hold it is never returned.
  save("b.jsonl", {msg("user", "stray frobnicate")});
  Root wrong = projectRoot();
  wrong.Path = (dir() / "elsewhere").string();
  ASSERT_FALSE(cat->indexPath(Background(), pathOf("b.jsonl"), 0, -1, wrong));
  // The query itself finds the row; Search then drops it because b.jsonl does not lie under the
  // root it was filed with.
  EXPECT_EQ(find(cat, "stray").size(), 0u);
}

TEST_F(SearchTest, QuerySyntaxIsOnlyWords) {
  auto cat = open();
  save("a.jsonl", {msg("user", "the parser said NEAR and OR")});
  ASSERT_FALSE(cat->reconcileRoot(Background(), projectRoot()));
  // Each query holds the word parser, and the OR between the words lets that one match suffice
  // even when x or terms is not in the message.
  for (const std::string q : {R"(parser" OR "x)", "terms:parser*", "NEAR(parser said)", "\"parser\"", "parser)"}) {
    SearchQuery sq;
    sq.Query = q;
    auto r = cat->Search(Background(), sq);
    ASSERT_TRUE(r) << q << ": " << r.error().Message();
    EXPECT_EQ(r->Candidates.size(), 1u) << q;
  }
  // The index column is called terms. Read as a column filter the word would be syntax; as a plain
  // word it finds nothing, since the message does not contain it.
  EXPECT_TRUE(find(cat, "terms").empty());
}

TEST_F(SearchTest, AnUnscannedRootMakesResultsIncomplete) {
  {
    auto cat = open();
    ASSERT_FALSE(cat->Close(Background()));
  }
  auto pool = projectiondb::DB::Create(dbPath(), false, 1, 1);
  // The state column defaults to pending, so this row counts as a root whose scan has not
  // finished.
  ASSERT_TRUE(pool->Exec(Background(), "INSERT INTO history_roots(path,source,scope) VALUES('/r','project','project')"));
  (void)pool->Close();
  auto cat = open();
  EXPECT_EQ(cat->Status().Pending, 1);
  SearchQuery q;
  q.Query = "anything";
  auto r = cat->Search(Background(), q);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Incomplete);
}

TEST(PathWithinTest, FollowsThePathStyle) {
  using path::PathStyle;
  struct tc {
    std::string path, root;
    PathStyle style;
    bool want;
  };
  // The pairs cover the edges: a root contains itself, a longer name such as /a/bc is not inside
  // /a/b, a step up is resolved before comparing, and ..notes is an ordinary name. Letter case
  // counts for Posix paths but not for Windows ones.
  const std::vector<tc> cases = {
      {"/a/b/c.jsonl", "/a/b", PathStyle::Posix, true},
      {"/a/b", "/a/b/", PathStyle::Posix, true},
      {"/a/bc/x", "/a/b", PathStyle::Posix, false},
      {"/a/B/x", "/a/b", PathStyle::Posix, false},
      {"/a/b/../c/x", "/a/b", PathStyle::Posix, false},
      {"/a/b/..notes", "/a/b", PathStyle::Posix, true},
      {"/a", "/a/b", PathStyle::Posix, false},
      {" /a/b/x ", "/a/b", PathStyle::Posix, true},
      {"", "/a", PathStyle::Posix, false},
      {R"(C:\Users\Ann\s\x.jsonl)", R"(c:\users\ann\s)", PathStyle::Windows, true},
      {R"(C:\a\..notes)", R"(C:\a)", PathStyle::Windows, true},
      {R"(C:\a\..\b)", R"(C:\a)", PathStyle::Windows, false},
      {R"(D:\a\x)", R"(C:\a)", PathStyle::Windows, false},
      {R"(C:/a/x)", R"(C:\A)", PathStyle::Windows, true},
      {R"(a\x)", R"(C:\a)", PathStyle::Windows, false},
  };
  for (const tc& c : cases) EXPECT_EQ(pathWithin(c.path, c.root, c.style), c.want) << c.path << " in " << c.root;
}

}  // namespace
}  // namespace qm::historycatalog
