/*
 * Drives the catalog's indexing with session files written to a fixture folder, then checks what
 * it stored. Transcripts reach the catalog by three routes: a save reported through a persist
 * observer and drained with Flush, a direct indexPath call, and a reconcileRoot scan of the root.
 * Results are read back by search, from the status, from the reasons the fixture's observer
 * collected, and through a separate connection to the SQLite file. The fixture's clock is moved by
 * hand, so the grace period of a vanished transcript passes without waiting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "historycatalog/catalog_test.h"
#include "projectiondb/sqlite.h"
#include "store/cleanup.h"
#include "store/eventlog.h"
#include "store/load.h"
#include "store/meta.h"
#include "store/paths.h"

namespace qm::historycatalog {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;

// What the program installs: each save goes to the catalog under one root.
class forwarder : public store::SessionPersistObserver {
 public:
  forwarder(CatalogPtr c, Root r) : cat(std::move(c)), root(std::move(r)) {}
  bool EnqueueSessionPersist(const store::SessionPersistEvent& e) override {
    events.push_back(e);
    return cat->EnqueuePersist(root, e);
  }
  CatalogPtr cat;
  Root root;
  // One entry per reported save, in order, so events[1] is the second save and its AppendFrom can
  // be checked.
  std::vector<store::SessionPersistEvent> events;
};

class IndexingTest : public CatalogFixture {
 protected:
  // Reads the rows straight from the database file through a pool of its own, which is closed
  // before the return. The row id is part of each pair, so comparing two calls shows whether
  // earlier documents kept their rows, not just their positions.
  std::vector<std::pair<int64_t, int64_t>> docRows() {
    auto pool = projectiondb::DB::Create(dbPath(), false, 1, 1);
    std::vector<std::pair<int64_t, int64_t>> out;
    EXPECT_FALSE(pool->Query(Background(), "SELECT id,message_index FROM history_documents ORDER BY id", {},
                             [&](const projectiondb::Row& r) {
                               out.emplace_back(r.Int(0), r.Int(1));
                               return Error();
                             }));
    (void)pool->Close();
    return out;
  }
  // Gives "none" when the catalog has no row for the path: the callback then never runs and the
  // initial value stays.
  std::string health(const std::string& path) {
    auto pool = projectiondb::DB::Create(dbPath(), false, 1, 1);
    std::string h = "none";
    (void)pool->QueryRow(Background(), "SELECT health FROM history_sources WHERE path=?", {path},
                         [&](const projectiondb::Row& r) {
                           h = r.Text(0);
                           return Error();
                         });
    (void)pool->Close();
    return h;
  }
};

TEST_F(IndexingTest, ASaveThatAppendsAddsOnlyItsMessages) {
  auto cat = open();
  auto fwd = std::make_shared<forwarder>(cat, projectRoot());
  auto s = std::make_shared<store::Session>();
  s->SetPersistObserver(fwd);
  s->Add(msg("user", "where does the tokenizer live"));
  s->Add(msg("assistant", "the tokenizer lives in lexer.cc"));
  const std::string path = pathOf("a.jsonl");
  fs::create_directories(sessions());
  ASSERT_TRUE(s->Save(path));
  // The save only hands its event to the catalog's queue, so each check of the stored rows comes
  // after a Flush.
  ASSERT_FALSE(cat->Flush(Background()));
  const auto first = docRows();
  ASSERT_EQ(first.size(), 2u);

  s->Add(msg("user", "now rename the parser"));
  s->Add(msg("assistant", "renamed the parser"));
  ASSERT_TRUE(s->Save(path));
  ASSERT_FALSE(cat->Flush(Background()));
  ASSERT_EQ(fwd->events.size(), 2u);
  // Two messages were already saved, so the append starts at index 2. The new documents carry
  // message indexes 2 and 3, and the first two rows stay as they were.
  EXPECT_EQ(fwd->events[1].AppendFrom, 2);
  EXPECT_EQ(observer->Reasons(), (std::vector<std::string>{"source-indexed", "source-appended"}));
  const auto after = docRows();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], first[0]);
  EXPECT_EQ(after[1], first[1]);
  EXPECT_EQ(after[2].second, 2);
  EXPECT_EQ(after[3].second, 3);
  auto hits = find(cat, "parser");
  // Only the two messages of the second save contain the word parser.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].SessionPath, path);

  // A turn whose steps were logged one by one (a revision each) before its
  // save: still appends onto the content the catalog holds, so only the
  // turn's messages are indexed.
  s->Add(msg("user", "read the lexer"));
  ASSERT_TRUE(s->AppendSteps(path).has_value());
  s->Add(msg("assistant", "the lexer reads tokens"));
  ASSERT_TRUE(s->AppendSteps(path).has_value());
  s->Add(msg("assistant", "done with the lexer"));
  ASSERT_TRUE(s->Save(path));
  ASSERT_FALSE(cat->Flush(Background()));
  EXPECT_EQ(observer->Reasons().back(), "source-appended");
  // Four documents from before plus the three messages of this turn make seven.
  ASSERT_EQ(docRows().size(), 7u);
  EXPECT_EQ(docRows()[3], after[3]) << "the earlier documents stay";
  // The old message about lexer.cc counts as well, since its name holds the word lexer; with the
  // three new messages that makes four.
  EXPECT_EQ(find(cat, "lexer").size(), 4u);

  // A save the catalog did not hear of: the next append is not onto what it
  // holds, so the transcript is indexed whole.
  s->SetPersistObserver(nullptr);
  s->Add(msg("user", "missed save"));
  ASSERT_TRUE(s->Save(path));
  s->SetPersistObserver(fwd);
  s->Add(msg("user", "heard save"));
  ASSERT_TRUE(s->Save(path));
  ASSERT_FALSE(cat->Flush(Background()));
  EXPECT_EQ(observer->Reasons().back(), "source-indexed");
  // Seven documents plus the missed and the heard message: indexing the whole transcript picks up
  // both.
  EXPECT_EQ(docRows().size(), 9u);
}

// A long transcript with a current display index is read a slice at a time;
// the catalog holds the same documents as when it loads the whole session.
TEST_F(IndexingTest, ALongTranscriptIsIndexedInSlicesAsTheWholeLoadIndexesIt) {
  std::vector<provider::Message> messages;
  // Every four messages form one exchange: a question, an assistant turn with a tool call, the
  // tool's result and an answer. The tests on i % 8 leave every second calling turn without text
  // and make every second result an error, so both ways of reading must agree on those cases too.
  for (int i = 0; i < 5000; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0: messages.push_back(msg("user", "question " + n + " about the lexer")); break;
      case 1: {
        auto m = msg("assistant", i % 8 == 1 ? "" : "reading file" + n);
        m.ToolCalls = {call("c" + n, "read_file", R"({"path":"f)" + n + R"(.cc"})")};
        messages.push_back(std::move(m));
        break;
      }
      case 2: {
        auto m = msg("tool", i % 8 == 2 ? "Error: no such file f" + n : "contents of f" + n, "read_file");
        // The result belongs to the call one message earlier: message 2 carries the id c1, which
        // message 1 gave its call.
        m.ToolCallID = "c" + std::to_string(i - 1);
        messages.push_back(std::move(m));
        break;
      }
      default: messages.push_back(msg("assistant", "answer " + n + " mentions zebra" + n));
    }
  }
  save("long.jsonl", messages);
  const std::string path = pathOf("long.jsonl");
  const Root root = projectRoot();
  // Flattens each document and its indexed terms into one string, so that two databases can be
  // compared as plain lists. The row ids are not in the string, but they set the order, so
  // documents written in another order would show as a difference.
  auto rows = [](const std::string& db) {
    auto pool = projectiondb::DB::Create(db, false, 1, 1);
    std::vector<std::string> out;
    EXPECT_FALSE(pool->Query(Background(),
                             "SELECT d.message_index,d.part_index,d.role,d.kind,d.tool_name,d.token_count,f.terms "
                             "FROM history_documents d JOIN history_fts f ON f.rowid=d.id ORDER BY d.id",
                             {}, [&](const projectiondb::Row& r) {
                               out.push_back(std::to_string(r.Int(0)) + "/" + std::to_string(r.Int(1)) + "/" +
                                             r.Text(2) + "/" + r.Text(3) + "/" + r.Text(4) + "/" +
                                             std::to_string(r.Int(5)) + "/" + r.Text(6));
                               return Error();
                             }));
    (void)pool->Close();
    return out;
  };

  auto sliced = open();
  ASSERT_FALSE(sliced->indexPath(Background(), path, 0, -1, root));
  // 4999 % 4 is 3, so this word stands in the very last message; finding it shows that the slices
  // reached the end.
  EXPECT_EQ(find(sliced, "zebra4999").size(), 1u);
  ASSERT_FALSE(sliced->Close(Background()));

  // Without its display index the transcript can only be loaded whole.
  fs::remove(store::SessionDisplayIndexPath(path));
  Options o;
  // A second database file keeps both results side by side for the comparison at the end.
  o.Path = (dir() / "cache" / "whole.sqlite").string();
  auto whole = open(o);
  ASSERT_FALSE(whole->indexPath(Background(), path, 0, -1, root));
  ASSERT_FALSE(whole->Close(Background()));

  const auto a = rows(dbPath());
  const auto b = rows(o.Path);
  // The transcript gives 6250 documents: 1250 questions, 625 texts beside a call, 1250 calls, 1250
  // results, 625 errors filed a second time, and 1250 answers. The bound also keeps two empty
  // lists from passing as equal.
  EXPECT_GT(a.size(), 5000u);
  EXPECT_EQ(a, b);
}

// A session past the replay limits can only be indexed in slices. Saves
// landing while they are read make the catalog read it again, never load it
// whole and mark a healthy session corrupt.
TEST_F(IndexingTest, SavesLandingWhileAnOverLongTranscriptIsReadLeaveItHealthy) {
  std::vector<provider::Message> messages;
  messages.reserve(100'010);
  for (int i = 0; i < 100'010; ++i) messages.push_back(msg(i % 2 ? "assistant" : "user", "m" + std::to_string(i)));
  auto s = save("over.jsonl", messages);
  messages.clear();
  const std::string path = pathOf("over.jsonl");
  // Past the replay limits: such a session opens from its transcript alone,
  // and the catalog still reads it in slices.
  ASSERT_GT(100'010, store::kDefaultReplayLimits.MaxMessages) << "the fixture must be past the replay limits";
  auto cat = open();

  std::atomic<int> saves{0};
  // A jthread asks its function to stop and joins when it is destroyed, so an assertion that
  // leaves the test early does not leave the appender running. It is declared after everything it
  // captures by reference and is therefore destroyed first.
  std::jthread appender([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // The counter rises only after a successful save, so the texts run appended0, appended1 and
      // so on, and the last one on disk is numbered saves - 1.
      s->Add(msg("user", "appended" + std::to_string(saves.load())));
      ASSERT_TRUE(s->Save(path));
      ++saves;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Waiting for the first save makes sure the appender is at work before the read begins; the
  // count taken next lets the test prove that more saves landed during it.
  ASSERT_TRUE(eventually([&] { return saves > 0; }));
  const int before = saves;
  EXPECT_FALSE(cat->indexPath(Background(), path, 0, -1, projectRoot()));
  // Only "corrupt" is ruled out while saves may still be landing; "ok" is demanded further down,
  // once the file is at rest.
  EXPECT_NE(health(path), "corrupt") << cat->Status().LastError;
  appender.request_stop();
  appender.join();
  EXPECT_GT(saves, before) << "no save landed while the catalog read";

  // Nothing writes to the transcript after the join, so this pass must end healthy and hold the
  // last appended text, appended4 if there were five saves.
  ASSERT_FALSE(cat->indexPath(Background(), path, 0, -1, projectRoot()));
  EXPECT_EQ(health(path), "ok") << cat->Status().LastError;
  EXPECT_EQ(find(cat, "appended" + std::to_string(saves - 1)).size(), 1u);
  EXPECT_EQ(cat->Status().Failed, 0);
  ASSERT_FALSE(cat->Close(Background()));
}

TEST_F(IndexingTest, AnUnchangedRescanWritesNothingAndADeletedTranscriptGoesAfterTheGrace) {
  auto cat = open();
  save("a.jsonl", {msg("user", "alpha parser")});
  save("b.jsonl", {msg("user", "beta parser")});
  ASSERT_FALSE(cat->reconcileRoot(Background(), projectRoot()));
  EXPECT_EQ(find(cat, "parser").size(), 2u);
  // Both the revision and the number of notices are noted, because a scan that finds nothing new
  // must raise neither.
  const uint64_t rev = cat->Status().Revision;
  const size_t published = observer->Reasons().size();
  ASSERT_FALSE(cat->reconcileRoot(Background(), projectRoot()));
  EXPECT_EQ(cat->Status().Revision, rev);
  EXPECT_EQ(observer->Reasons().size(), published);

  fs::remove(pathOf("a.jsonl"));
  ASSERT_FALSE(cat->reconcileRoot(Background(), projectRoot()));
  // The first scan without the file only marks its row. The documents leave the results at once
  // all the same, since Search accepts only sources whose health is ok.
  EXPECT_EQ(health(pathOf("a.jsonl")), "missing");
  EXPECT_TRUE(find(cat, "alpha").empty());
  EXPECT_EQ(find(cat, "beta").size(), 1u);

  // Tests the edge of the grace: 29 seconds after the scan that marked the row it still stands,
  // and one second more, at 30, removes it. A new transcript is saved before each of these scans,
  // so neither meets the unchanged folder tested above.
  clock.Advance(std::chrono::seconds(29));
  save("c.jsonl", {msg("user", "gamma")});
  ASSERT_FALSE(cat->reconcileRoot(Background(), projectRoot()));
  EXPECT_EQ(health(pathOf("a.jsonl")), "missing");

  clock.Advance(std::chrono::seconds(1));
  save("d.jsonl", {msg("user", "delta")});
  ASSERT_FALSE(cat->reconcileRoot(Background(), projectRoot()));
  EXPECT_EQ(health(pathOf("a.jsonl")), "none");
  // The transcripts b, c and d remain, with one document each.
  EXPECT_EQ(docRows().size(), 3u);
  EXPECT_EQ(cat->Status().Total, 3);
  EXPECT_EQ(cat->Status().Indexed, 3);
}

// A save that changed only the metadata (a shutdown's, a title): the
// source's row follows it, its documents are not read or written again.
TEST_F(IndexingTest, AChangeOfTheMetadataAloneKeepsTheDocuments) {
  auto cat = open();
  save("m.jsonl", {msg("user", "delta parser"), msg("assistant", "delta answer")});
  ASSERT_FALSE(cat->reconcileRoot(Background(), projectRoot()));
  const auto before = docRows();
  ASSERT_EQ(before.size(), 2u);
  ASSERT_TRUE(store::UpdateSessionMeta(pathOf("m.jsonl"), "other/model", "a new preview", 1, true));
  ASSERT_FALSE(cat->reconcileRoot(Background(), projectRoot()));
  const auto reasons = observer->Reasons();
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "source-refreshed"), 1) << reasons.size();
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "source-indexed"), 1) << "indexed once, at the first scan";
  // The pairs include the row ids, so this also fails if the documents were written anew under
  // other ids.
  EXPECT_EQ(docRows(), before);
  EXPECT_EQ(health(pathOf("m.jsonl")), "ok");
  EXPECT_EQ(find(cat, "delta").size(), 2u);
}

TEST_F(IndexingTest, AnUnreadableTranscriptTurnsCorruptAndItsOldDocumentsHide) {
  auto cat = open();
  save("c.jsonl", {msg("user", "gamma parser")});
  ASSERT_FALSE(cat->reconcileRoot(Background(), projectRoot()));
  ASSERT_EQ(find(cat, "gamma").size(), 1u);
  // The events file, where there is one, is spoiled along with the transcript, so that the session
  // cannot be loaded from either.
  for (const char* f : {"c.jsonl", "c.events.jsonl"}) {
    if (fs::exists(pathOf(f))) WriteFile(pathOf(f), "{\"role\": oops\n");
  }
  // The loader's own error is fetched first, because the catalog's status must carry the same
  // message.
  auto loadErr = store::LoadSession(pathOf("c.jsonl"));
  ASSERT_FALSE(loadErr);
  ASSERT_FALSE(cat->reconcileRoot(Background(), projectRoot()));
  EXPECT_EQ(health(pathOf("c.jsonl")), "corrupt");
  EXPECT_TRUE(find(cat, "gamma").empty());
  EXPECT_EQ(cat->Status().LastError, loadErr.error().Message());
  // refreshStatus counts the sources by health, so the single source moves from Indexed to Failed.
  EXPECT_EQ(cat->Status().Failed, 1);
  EXPECT_EQ(cat->Status().Indexed, 0);
}

TEST_F(IndexingTest, CleanupPendingIsPurgedOutsideAnArchiveAndPurgeAlwaysCounts) {
  auto cat = open();
  save("p.jsonl", {msg("user", "pending words")});
  ASSERT_TRUE(store::MarkCleanupPending(pathOf("p.jsonl"), "delete"));
  ASSERT_FALSE(cat->indexPath(Background(), pathOf("p.jsonl"), 0, -1, projectRoot()));
  EXPECT_EQ(health(pathOf("p.jsonl")), "none");
  EXPECT_EQ(observer->Reasons().back(), "purge");
  // The same marked transcript is skipped under an ordinary root but indexed once its root is an
  // archive.
  Root archive = projectRoot();
  archive.Archive = true;
  ASSERT_FALSE(cat->indexPath(Background(), pathOf("p.jsonl"), 0, -1, archive));
  EXPECT_EQ(find(cat, "pending").size(), 1u);

  // The catalog has never held this path, yet the purge must raise the revision by exactly one and
  // send its notice.
  const uint64_t rev = cat->Status().Revision;
  ASSERT_FALSE(cat->Purge(Background(), (dir() / "never.jsonl").string()));
  EXPECT_EQ(cat->Status().Revision, rev + 1);
  EXPECT_EQ(observer->Reasons().back(), "purge");
}

}  // namespace
}  // namespace qm::historycatalog
