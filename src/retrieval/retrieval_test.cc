/*
 * Pins the tokenizers, the BM25 arithmetic, the snippet window, the relative cut and the fielded
 * ranking with small inputs whose results can be worked out by hand. Both tokenizers are given
 * some of the same text, which shows where they differ: the plain one emits only pairs for a
 * longer CJK run, the fielded one single characters as well.
 */
#include "retrieval/retrieval.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qm::retrieval {
namespace {

using Strs = std::vector<std::string>;

TEST(RetrievalTest, TokensSplitWordsAndPairCJKRuns) {
  struct Case {
    std::string in;
    Strs want;
  } cases[] = {
      {"Hello, World_2!", {"hello", "world_2"}},
      {"数据库", {"数据", "据库"}},
      {"中", {"中"}},
      {"a中b", {"a", "中", "b"}},
      {"版本abc", {"版本", "abc"}},
      {"ÄRGER über", {"ärger", "über"}},
      {"  ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.in), c.want) << c.in;
}

TEST(RetrievalTest, QueryTermsAreDistinctAndNeedALetter) {
  // Tokens are lower-cased before they are compared, so three spellings become one term.
  EXPECT_EQ(QueryTerms("Go go GO").value(), Strs{"go"});
  for (const char* q : {"", "   ", "?!-"}) {
    auto r = QueryTerms(q);
    ASSERT_FALSE(r) << q;
    EXPECT_EQ(r.error().Message(), "query must contain at least one letter or number");
  }
}

TEST(RetrievalTest, BM25MatchesTheFormula) {
  EXPECT_NEAR(BM25Score({{"x", 2}}, 10, {"x"}, {{"x", 1}}, 3, 5), 1.0526, 1e-4);
  // With length equal to the average and a count of 1, the frequency part is 2.2 / 2.2 = 1,
  // leaving the bare idf.
  EXPECT_NEAR(BM25Score({{"x", 1}}, 5, {"x"}, {{"x", 1}}, 1, 5), std::log(4.0 / 3.0), 1e-9);
  EXPECT_EQ(BM25Score({{"x", 1}}, 0, {"x"}, {{"x", 1}}, 1, 5), 0);
  EXPECT_EQ(BM25Score({{"x", 1}}, 5, {"x"}, {{"x", 1}}, 0, 5), 0);
  // A repeated term counts twice; an absent one adds nothing.
  const double once = BM25Score({{"x", 1}}, 5, {"x"}, {{"x", 1}}, 2, 5);
  EXPECT_DOUBLE_EQ(BM25Score({{"x", 1}}, 5, {"x", "x", "y"}, {{"x", 1}}, 2, 5), 2 * once);
}

TEST(RetrievalTest, SnippetsCutAroundTheMatch) {
  EXPECT_EQ(MakeSnippet("abcdefghij", "f", {"f"}, 4), "...defg...");
  EXPECT_EQ(MakeSnippet("abcdefghij", "j", {"j"}, 4), "...ghij");
  EXPECT_EQ(MakeSnippet("abcdefghij", "f", {"f"}, 10), "abcdefghij");
  EXPECT_EQ(MakeSnippet("abc  \n def", "x", {}, 0), "abc def");
  // A single Latin letter never anchors when the query is absent; a word does.
  EXPECT_EQ(MakeSnippet("aaaa bbbb cccc dddd", "zz q", {"q"}, 4), "aaaa...");
  // "zz dddd" and "zz" do not occur, so "dddd" at position 15 is the anchor. The window is 13 to
  // 17, which takes in the last "c" and the blank.
  EXPECT_EQ(MakeSnippet("aaaa bbbb cccc dddd", "zz dddd", {"zz", "dddd"}, 4), "...c dd...");
}

TEST(RetrievalTest, RelativeCutKeepsTheHead) {
  auto id = [](double d) { return d; };
  // The threshold is 10 * 0.24 = 2.4, so 3 stays and 2.3 goes.
  EXPECT_EQ(KeepTopRelativeScore(std::vector<double>{10, 3, 2.3}, id, 0.24), (std::vector<double>{10, 3}));
  // An item exactly on the threshold, here 1.5, is kept.
  EXPECT_EQ(KeepTopRelativeScore(std::vector<double>{10, 1.5, 1.49}, id, 0.15), (std::vector<double>{10, 1.5}));
  // A top score of 0 gives no meaningful ratio, so the list comes back whole.
  EXPECT_EQ(KeepTopRelativeScore(std::vector<double>{0, 3}, id, 0.5), (std::vector<double>{0, 3}));
}

TEST(RetrievalTest, V2TokensSplitCodeIdentifiers) {
  struct Case {
    std::string in;
    Strs want;
  } cases[] = {
      {"getUserName", {"getusername", "get", "user", "name"}},
      {"parseJSONValue", {"parsejsonvalue", "parse", "jsonvalue"}},
      {"user_name2", {"user_name2", "user", "name"}},
      {"JSONDecoder", {"jsondecoder"}},
      {"parse_x", {"parse_x"}},
      {"数据库", {"数", "据", "数据", "库", "据库"}},
      {"v2 rc10Build", {"v2", "rc10build", "rc", "10", "build"}},
      {"?!", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(TokensV2(c.in), c.want) << c.in;
  EXPECT_EQ(splitCodeSymbol("getUserName"), (Strs{"get", "user", "name"}));
  // The D follows another capital, so there is no edge and only one part.
  EXPECT_TRUE(splitCodeSymbol("JSONDecoder").empty());
}

TEST(RetrievalTest, V2RanksWeightedFields) {
  // All three documents have the weighted length 3.5, so the two hits differ only in their term
  // weight, 2.5 for the name against 1 for the body.
  const std::vector<FieldedDoc> docs = {
      {"b-body", {{"name", "other"}, {"body", "deploy"}}},
      {"a-name", {{"name", "deploy"}, {"body", "other"}}},
      {"c-none", {{"name", "x"}, {"body", "y"}}},
  };
  auto hits = RankV2("Deploy", docs);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].ID, "a-name");
  EXPECT_EQ(hits[1].ID, "b-body");
  EXPECT_GT(hits[0].Score, hits[1].Score);
  EXPECT_TRUE(RankV2("?!", docs).empty());
  EXPECT_TRUE(RankV2("deploy", std::vector<FieldedDoc>{}).empty());
  // Equal scores: by id.
  auto tie = RankV2("x", std::vector<FieldedDoc>{{"z", {{"body", "x"}}}, {"y", {{"body", "x"}}}, {"w", {{"body", "q"}}}});
  ASSERT_EQ(tie.size(), 2u);
  // "z" comes first in the input, so "y" leading shows that the ID decided.
  EXPECT_EQ(tie[0].ID, "y");
}

}  // namespace
}  // namespace qm::retrieval
