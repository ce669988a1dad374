/*
 * Opens catalogs through the shared fixture and compares what they report with what their database
 * holds, then calls the helpers behind indexing directly. The first test follows a file through a
 * whole life: index, close, change the stored state over a second connection, open again. The
 * others turn messages into documents and files into fingerprints and signatures. An Error is true
 * when something failed, so ASSERT_FALSE around a call means that it succeeded.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "historycatalog/catalog_test.h"
#include "projectiondb/sqlite.h"

namespace qm::historycatalog {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;

// Reads one number through a pool of its own, so the answer comes from the file and not from a
// catalog's memory. The -1 survives when no row arrives, which no COUNT can return.
int64_t scalar(const std::string& db, const std::string& sql) {
  auto pool = projectiondb::DB::Create(db, false, 1, 1);
  int64_t n = -1;
  EXPECT_FALSE(pool->QueryRow(Background(), sql, {}, [&](const projectiondb::Row& r) {
    n = r.Int(0);
    return Error();
  }));
  (void)pool->Close();
  return n;
}

using StorageTest = CatalogFixture;

// Revisions count through the test: 1 for a new file, 2 once a.jsonl is indexed, 3 after the
// reopen has emptied the tables.
TEST_F(StorageTest, ANewFileHoldsTokenizerTwoAtRevisionOneAndAVersionOneFileIsEmptied) {
  auto cat = open();
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->Status().State, "ready");
  EXPECT_EQ(cat->Status().Mode, "disk");
  EXPECT_EQ(cat->Status().Path, dbPath());
  EXPECT_EQ(cat->Status().Revision, 1u);
  EXPECT_TRUE(fs::exists(dbPath()));
  save("a.jsonl", {msg("user", "fix the parser")});
  ASSERT_FALSE(cat->indexPath(Background(), pathOf("a.jsonl"), 0, -1, projectRoot()));
  EXPECT_EQ(cat->Status().Revision, 2u);
  ASSERT_FALSE(cat->Close(Background()));
  cat.reset();
  EXPECT_EQ(scalar(dbPath(), "SELECT tokenizer_version FROM history_state"), 2);
  EXPECT_EQ(scalar(dbPath(), "SELECT COUNT(*) FROM history_fts"), 1);

  // An older tokenizer's terms are dropped at open, and that is one more revision.
  auto pool = projectiondb::DB::Create(dbPath(), false, 1, 1);
  // Puts the file back to version 1 while no catalog has it open, so the check during the next
  // Open finds something to drop.
  ASSERT_TRUE(pool->Exec(Background(), "UPDATE history_state SET tokenizer_version=1"));
  (void)pool->Close();
  pool.reset();
  cat = open();
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->Status().Revision, 3u);
  EXPECT_TRUE(find(cat, "parser").empty());
  ASSERT_FALSE(cat->Close(Background()));
  cat.reset();
  for (const char* table : {"history_fts", "history_documents", "history_sources", "history_roots"}) {
    EXPECT_EQ(scalar(dbPath(), std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(scalar(dbPath(), "SELECT tokenizer_version FROM history_state"), 2);
}

TEST_F(StorageTest, ABlankPathLivesInMemoryAndAnAbsentCatalogReportsItself) {
  Options o;
  // Spaces differ from an empty path: Catalog::Open replaces an empty one with DefaultPath(), but
  // trims this one to nothing and switches to memory.
  o.Path = "   ";
  auto cat = open(o);
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->Status().Mode, "memory");
  EXPECT_EQ(StatusJSON(cat->Status()).find("\"path\""), std::string::npos) << StatusJSON(cat->Status());
  EXPECT_EQ(cat->Status().Revision, 1u);
  EXPECT_EQ(StatusJSON(AbsentStatus()),
            R"({"state":"degraded","mode":"memory","revision":0,"indexed":0,"total":0,"pending":0,"failed":0,)"
            R"("lastError":"history catalog unavailable"})");
}

TEST_F(StorageTest, MessagesBecomeDocumentsByRole) {
  provider::Message calls = msg("assistant", "");
  calls.ToolCalls.push_back(call("c1", "read_file", R"({"path":"a.go"})"));
  calls.ToolCalls.push_back(call("c2", "bash", R"({"command":"go test"})"));
  const std::vector<provider::Message> msgs = {
      msg("system", "you are helpful"),
      msg("user", "   ...  !!"),
      msg("assistant", "--"),
      msg("user", "Fix the parser"),
      calls,
      msg("tool", "  Error: exit 1", "bash"),
      msg("tool", "open x: Permission DENIED", "read_file"),
      msg("tool", "all good", "bash"),
  };
  const std::vector<indexedDocument> docs = documents(msgs);
  struct want {
    int64_t message, part;
    std::string role, kind, tool, terms;
    int64_t count;
  };
  // Message numbers are positions in msgs, so the first three, which yield nothing, still count.
  // Part tells two calls in one message apart. The tool name leads the terms, and a.go splits into
  // two words while read_file stays one, hence 4 for the first call. A failed result appears
  // twice, as tool_error and tool_output with the same terms.
  const std::vector<want> expected = {
      {3, 0, "user", "user_text", "", "fix the parser", 3},
      {4, 0, "assistant", "tool_input", "read_file", "read_file path a go", 4},
      {4, 1, "assistant", "tool_input", "bash", "bash command go test", 4},
      {5, 0, "tool", "tool_error", "bash", "bash error exit 1", 4},
      {5, 0, "tool", "tool_output", "bash", "bash error exit 1", 4},
      {6, 0, "tool", "tool_error", "read_file", "read_file open x permission denied", 5},
      {6, 0, "tool", "tool_output", "read_file", "read_file open x permission denied", 5},
      {7, 0, "tool", "tool_output", "bash", "bash all good", 3},
  };
  ASSERT_EQ(docs.size(), expected.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(docs[i].message, expected[i].message);
    EXPECT_EQ(docs[i].part, expected[i].part);
    EXPECT_EQ(docs[i].role, expected[i].role);
    EXPECT_EQ(docs[i].kind, expected[i].kind);
    EXPECT_EQ(docs[i].tool, expected[i].tool);
    EXPECT_EQ(docs[i].terms, expected[i].terms);
    EXPECT_EQ(docs[i].count, expected[i].count);
  }
}

TEST_F(StorageTest, FingerprintsAndTheRootSignatureFollowTheFiles) {
  const fs::path f = dir() / "ten.jsonl";
  WriteFile(f, "0123456789");
  // A fixed time makes the fingerprint predictable: 10 bytes, then one second after the epoch as
  // 1000000000 nanoseconds.
  fs::last_write_time(f, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1))));
  EXPECT_EQ(fileFingerprint(f.string()), "10:1000000000");
  EXPECT_EQ(fileFingerprint((dir() / "none").string()), "");
  const std::string before = historyRootSignature({f.string()});
  EXPECT_EQ(before.size(), 64u);
  EXPECT_EQ(historyRootSignature({f.string()}), before);
  // The companion's name is the full transcript name plus .meta, here ten.jsonl.meta, and its
  // appearance alone changes the signature.
  WriteFile(f.string() + ".meta", "{}");
  EXPECT_NE(historyRootSignature({f.string()}), before);
  const std::string withMeta = historyRootSignature({f.string()});
  // Other companions take no part.
  WriteFile(dir() / "ten.events.jsonl", "{}\n");
  EXPECT_EQ(historyRootSignature({f.string()}), withMeta);
}

}  // namespace
}  // namespace qm::historycatalog
