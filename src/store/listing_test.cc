/*
 * Checks the folder listings against real files in a temporary folder, and the preview and path
 * helpers on plain values. One fixture test writes the metadata sidecars by hand, so that it can
 * leave out fields and see what the listing puts in their place. The other stores sessions through
 * Save and then overwrites their times, so that the expected order is fixed. Both put files in the
 * folder that a listing must leave out.
 */
#include "store/listing.h"

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "store/cleanup.h"
#include "store/display_index.h"
#include "store/eventlog.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/session.h"
#include "store/store_test.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"
#include "text/strings.h"

namespace qm::store {
namespace {

using namespace testmsg;
using testing::IsOk;

class ListingTest : public testing::TempDirTest {
 protected:
  std::string path(std::string_view name) const { return (dir() / name).string(); }
  // Writes the sidecar of transcript p as raw JSON, so a test decides which fields are absent.
  void Meta(const std::string& p, const std::string& json) { testing::WriteFile(SessionMeta(p), json, 0600); }
};

TEST(SessionPreviewTest, AuthoredTurnsAndTheirProse) {
  const std::string s80(80, 'a');
  EXPECT_EQ(SessionPreviewFromMessages({User(s80)}).Preview, s80);
  // The text is 81 characters, one past the limit: 77 of them stay and the ellipsis follows, 78
  // characters in all. The line before shows that exactly 80 pass uncut.
  const auto cut = SessionPreviewFromMessages({User(s80 + "é")}).Preview;
  EXPECT_EQ(cut, std::string(77, 'a') + "…");
  // A lone reference is kept; a reference before a question gives the question.
  auto two = SessionPreviewFromMessages({User("@src/a.cc"), Assistant("ok"), User("why?")});
  EXPECT_EQ(two.Preview, "@src/a.cc");
  // The assistant's message does not count, and the second question raises the count without
  // replacing the first turn's preview.
  EXPECT_EQ(two.Turns, 2);
  EXPECT_EQ(previewProse("@a.cc @b.cc  fix the bug"), "fix the bug");
  // Nothing but a reference and blanks is there, so the text comes back whole, outer blanks
  // included.
  EXPECT_EQ(previewProse("  @a.cc   "), "  @a.cc   ");
  // Host messages are neither counted nor previewed.
  auto host = SessionPreviewFromMessages({User("   "), User("real question")});
  EXPECT_EQ(host.Turns, 1);
  EXPECT_EQ(host.Preview, "real question");
  EXPECT_EQ(SessionPreviewFromMessages({}).Turns, 0);
  // Continuing from a prefix gives the whole list's answer.
  auto all = Conversation(9);
  auto head = SessionPreviewFromMessages({all.begin(), all.begin() + 4});
  // The 4 is an index into the full list, and head must cover exactly the messages before it. A
  // different split would count a turn twice or miss one.
  auto cont = sessionPreviewContinued(all, 4, head);
  auto whole = SessionPreviewFromMessages(all);
  EXPECT_EQ(cont.Preview, whole.Preview);
  EXPECT_EQ(cont.Turns, whole.Turns);
}

TEST_F(ListingTest, SessionsListFromSidecarsAndSkipKnownEmptyOnes) {
  const std::string a = path("a.jsonl");
  const std::string b = path("b.jsonl");
  const std::string c = path("c.jsonl");
  const std::string d = path("d.jsonl");
  const std::string e = path("e.jsonl");
  for (const auto& p : {a, b, c, d}) testing::WriteFile(p, "{\"role\":\"user\",\"content\":\"x\"}\n", 0600);
  testing::WriteFile(e, "", 0600);
  // The transcript of e is empty and it has no sidecar, but its event log has content, so it must
  // still be listed.
  testing::WriteFile(SessionEventLog(e), "{}\n", 0600);
  // a and c share this stamp, which makes them tie on last activity.
  const std::string t = "\"updated_at\":\"2026-01-02T03:04:05Z\"";
  Meta(a, "{\"schema_version\":2,\"turns\":3,\"preview\":\"hello\"," + t + "}");
  Meta(b, "{\"schema_version\":2," + t + "}");    // known empty
  Meta(c, "{\"schema_version\":1," + t + "}");    // counts unknown, has content
  Meta(d, "{\"schema_version\":2,\"turns\":1}");  // ordered by its file time
  testing::WriteFile(path("f.jsonl"), "x", 0600);
  // The mark keeps f out of the list although its name and content would fit.
  ASSERT_THAT(MarkCleanupPending(path("f.jsonl"), "destroy"), IsOk());
  testing::WriteFile(path("notes.txt"), "x");
  // The name ends like a transcript's, but it is a folder and must be skipped.
  std::filesystem::create_directories(path("dir.jsonl"));

  auto list = ListSessions(dir().string());
  ASSERT_THAT(list, IsOk());
  std::vector<std::string> names;
  for (const auto& s : *list) names.push_back(std::filesystem::path(s.Path).filename().string());
  // d and e carry their file times (now), newer than the stamp of a and c, tied a < c by path.
  ASSERT_EQ(names.size(), 4u) << text::Join(names, ",");
  EXPECT_EQ(names[2], "a.jsonl");
  EXPECT_EQ(names[3], "c.jsonl");
  for (const auto& s : *list) {
    const std::string n = std::filesystem::path(s.Path).filename().string();
    if (n == "a.jsonl") {
      EXPECT_TRUE(s.CountsKnown);
      EXPECT_EQ(s.Preview, "hello");
      EXPECT_EQ(s.Turns, 3);
    }
    if (n == "c.jsonl") {
      EXPECT_FALSE(s.CountsKnown);
      EXPECT_EQ(s.Preview, "History is being indexed — c.jsonl");
    }
    if (n == "e.jsonl") {
      EXPECT_EQ(s.Preview, "History is being indexed — e.jsonl");
    }
    // No sidecar here names a scope, so this is the default.
    EXPECT_EQ(s.Scope, "global");
  }
  auto missing = ListSessions(path("none"));
  ASSERT_THAT(missing, IsOk());
  EXPECT_TRUE(missing->empty());
}

TEST_F(ListingTest, BranchesReadTranscriptsAndSortByCreation) {
  const std::string older = path("z.jsonl");
  const std::string newer = path("a.jsonl");
  Session one(Conversation(3));
  ASSERT_THAT(one.Save(older), IsOk());
  Session two(Conversation(5));
  ASSERT_THAT(two.Save(newer), IsOk());
  // Sorting upward by name or by update time would put a.jsonl first, so finding z.jsonl in front
  // shows that neither was used.
  ASSERT_THAT(UpdateBranchMeta(older, false,
                               [](BranchMeta& m) -> Result<> {
                                 m.CreatedAt = Time(std::chrono::seconds(1000));
                                 m.UpdatedAt = Time(std::chrono::seconds(900000));
                                 return Ok();
                               }),
              IsOk());
  ASSERT_THAT(UpdateBranchMeta(newer, false,
                               [](BranchMeta& m) -> Result<> {
                                 m.CreatedAt = Time(std::chrono::seconds(2000));
                                 m.UpdatedAt = Time(std::chrono::seconds(3000));
                                 return Ok();
                               }),
              IsOk());
  Session empty({System("only the prompt")});
  ASSERT_THAT(empty.Save(path("m.jsonl")), IsOk());
  auto branches = ListBranches(dir().string());
  ASSERT_THAT(branches, IsOk());
  ASSERT_EQ(branches->size(), 2u) << "a branch without a user turn is left out";
  EXPECT_EQ((*branches)[0].Path, older);
  EXPECT_EQ((*branches)[0].Turns, 2);
  EXPECT_EQ((*branches)[1].Path, newer);
  EXPECT_EQ((*branches)[1].Preview, "question 0");

  auto order = ListSessionOrder(dir().string());
  ASSERT_THAT(order, IsOk());
  // m.jsonl keeps the recent time of its save, while the other two were given very old ones. It
  // appears here although ListBranches drops it for having no user turn.
  EXPECT_EQ((*order)[0].Path, path("m.jsonl")) << "by last activity, newest first";
}

TEST(NewSessionPathTest, StampAndLabel) {
  const std::string p = NewSessionPath("/d", "gpt/4:x");
  // The stamp changes with each run, so only its shape is matched: 8 digits, 6 digits and a
  // 9-digit fraction. The slash and colon of the label become dashes, so the label adds no folder
  // to the path.
  EXPECT_TRUE(std::regex_match(p, std::regex(R"(/d/\d{8}-\d{6}\.\d{9}-gpt-4-x\.jsonl)"))) << p;
  EXPECT_TRUE(NewSessionPath("/d", "").ends_with("-session.jsonl"));
  EXPECT_TRUE(NewSessionPath("/d", " a ").ends_with("- a .jsonl")) << "the label is not trimmed";
}

}  // namespace
}  // namespace qm::store
