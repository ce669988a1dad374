/*
 * Checks that usage totals indexed from JSON-lines day files match those files, whether a line
 * reaches the catalog as a receipt or by re-reading the folder. Tests write lines through append,
 * which returns a receipt and entry, and hand these to the catalog's queue with send. A worker
 * applies the queue in the background, so Flush has to come before the results are examined. The
 * fixture keeps one on-disk catalog and one stats folder per test, and the helpers share both.
 */
#include "usagecatalog/catalog.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/env.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace qm::usagecatalog {
namespace {

namespace fs = std::filesystem;
using qm::testing::IsOk;
using qm::testing::WriteFile;

// Builds one usage record with a fixed time on 2026-03-10 and the same number as prompt and total.
// The extra text goes in just before the closing brace, so it has to start with a comma.
std::string line(std::string model, std::string source, int64_t total, std::string extra = "") {
  return R"({"ts":"2026-03-10T12:00:00+01:00","model":")" + model + R"(","source":")" + source +
         R"(","prompt":)" + std::to_string(total) + R"(,"total":)" + std::to_string(total) + extra + "}";
}

class CatalogTest : public qm::testing::TempDirTest {
 protected:
  // A failed Open leaves SetUp at the assertion with cat_ still null, which is why TearDown tests
  // it before closing.
  void SetUp() override {
    stats_ = (dir() / "stats").string();
    fs::create_directories(stats_);
    auto c = Catalog::Open(Background(), (dir() / "cache" / "usage-catalog" / "v3.sqlite").string());
    ASSERT_THAT(c, IsOk());
    cat_ = *c;
  }
  void TearDown() override {
    if (cat_) {
      EXPECT_FALSE(cat_->Close(Background()));
    }
  }

  std::string dayPath(const std::string& day) const { return (fs::path(stats_) / (day + ".jsonl")).string(); }

  // Appends the line to the day file and returns its receipt and entry, as the writer makes them.
  std::pair<AppendReceipt, Entry> append(const std::string& day, const std::string& text) {
    const std::string path = dayPath(day);
    // The size is read before the write, because a receipt's offset is where its line begins; a
    // missing file gives 0.
    const int64_t offset = fs::exists(path) ? static_cast<int64_t>(fs::file_size(path)) : 0;
    std::ofstream(path, std::ios::app) << text << "\n";
    auto entry = entryFromRaw(day, text);
    EXPECT_THAT(entry, IsOk());
    // The length counts the line feed but the hash covers the text alone. With that extra 1,
    // offset plus length is exactly the offset of the next appended line, so consecutive receipts
    // join without a gap.
    return {{path, day, offset, static_cast<int64_t>(text.size()) + 1, fmtHash(text)}, *entry};
  }
  // Drops Enqueue's result; the full-queue test calls Enqueue itself because it has to count
  // refusals.
  void send(const std::pair<AppendReceipt, Entry>& r) { cat_->Enqueue(r.first, r.second); }

  // Queries the whole of March 2026. A failed query is recorded as a test failure and yields an
  // empty list, so callers can still loop over the result.
  std::vector<Rollup> rollups(const std::string& source = "") {
    auto r = cat_->Query(Background(), "2026-03-01", "2026-03-31", source);
    EXPECT_THAT(r, IsOk());
    return r ? *r : std::vector<Rollup>{};
  }
  int64_t total(const std::string& source = "") {
    int64_t n = 0;
    for (const auto& r : rollups(source)) n += r.Total;
    return n;
  }
  bool ready(std::vector<std::string> days = {"2026-03-10"}) { return cat_->Ready(Background(), stats_, days); }

  std::string stats_;
  CatalogPtr cat_;
};

// Three receipts for adjacent lines: two with tokens for different models and sources, and one
// that only marks a turn. The turn has no model, so it forms a row of its own with an empty model.
TEST_F(CatalogTest, ReceiptsInOrderKeepTheFileReadyAndCountOnce) {
  auto a = append("2026-03-10", line("a/x", "cli", 30, R"(,"cost_amount":"0.5","cost_currency":"usd")"));
  auto b = append("2026-03-10", line("b/y", "serve", 20, R"(,"requests":3,"cost_amount":"0","cost_currency":"USD")"));
  auto t = append("2026-03-10", R"({"ts":"2026-03-10T12:00:00Z","source":"cli","turn":true})");
  send(a);
  send(b);
  send(t);
  ASSERT_FALSE(cat_->Flush(Background()));
  EXPECT_TRUE(ready());
  // Three applied receipts give revision 3, and this value is the baseline for the repeated
  // receipt below.
  const uint64_t revision = cat_->Status().Revision;
  EXPECT_EQ(revision, 3u);
  // The same receipt again (a reconcile read the line first) changes nothing.
  send(a);
  ASSERT_FALSE(cat_->Flush(Background()));
  EXPECT_EQ(cat_->Status().Revision, revision);

  auto all = rollups();
  ASSERT_EQ(all.size(), 3u);  // (cli, ""), (cli, a/x), (serve, b/y)
  EXPECT_EQ(all[0].Turns, 1);
  EXPECT_EQ(all[1].ModelRef, "a/x");
  EXPECT_EQ(all[1].Provider, "a");
  EXPECT_EQ(all[1].Requests, 1) << "tokens without requests count one";
  ASSERT_EQ(all[1].Costs.size(), 1u);
  EXPECT_EQ(all[1].Costs[0].Currency, "USD");
  // The amount "0.5" is held in billionths, so it reads 500,000,000, and the lower-case "usd" is
  // reported as "USD".
  EXPECT_EQ(all[1].Costs[0].Amount.Nanos(), 500'000'000);
  EXPECT_EQ(all[2].Requests, 3);
  EXPECT_TRUE(all[2].Costs.empty()) << "a cost of 0 adds no cost row";
  EXPECT_EQ(total("serve"), 20);
  // "all" spans both sources: 30 from cli plus 20 from serve, with nothing from the turn record.
  EXPECT_EQ(total("all"), 50);

  auto st = cat_->Status();
  EXPECT_EQ(st.Mode, "disk");
  EXPECT_EQ(st.IndexedFiles, 1);
  EXPECT_EQ(st.LagBytes, 0);
}

// The three lines are equally long, say L bytes. The first receipt covers 0 to L and the next one
// to arrive starts at 2L, so the bytes from L to 2L are unaccounted for and the file may not count
// as ready.
TEST_F(CatalogTest, AGapMakesTheFilePendingUntilReconciled) {
  send(append("2026-03-10", line("a/x", "cli", 10)));
  append("2026-03-10", line("a/x", "cli", 20));  // its receipt is lost
  send(append("2026-03-10", line("a/x", "cli", 40)));
  ASSERT_FALSE(cat_->Flush(Background()));
  EXPECT_FALSE(ready());
  EXPECT_GT(cat_->Status().LagBytes, 0);
  // The trailing slash is deliberate: the request must still match the folder that Ready is asked
  // about without one.
  cat_->RequestReconcileDir(stats_ + "/");
  ASSERT_FALSE(cat_->Flush(Background()));
  EXPECT_TRUE(ready());
  // 10 + 20 + 40: the line without a receipt is picked up, and the two that had receipts are not
  // counted again.
  EXPECT_EQ(total(), 70);
  EXPECT_EQ(cat_->Status().LagBytes, 0);
}

// The line with 7 never has its receipt sent, so a total of 24 can only come from reading the file
// again. That reading must also replace the old rows rather than add to them, hence the check that
// a/x is gone.
TEST_F(CatalogTest, AReceiptOverDifferentBytesRereadsTheFile) {
  send(append("2026-03-10", line("a/x", "cli", 10)));
  ASSERT_FALSE(cat_->Flush(Background()));
  // The file is replaced: other bytes at the indexed offset.
  fs::remove(dayPath("2026-03-10"));
  append("2026-03-10", line("b/y", "cli", 7));
  send(append("2026-03-10", line("b/y", "cli", 8)));
  auto replaced = append("2026-03-10", line("c/z", "cli", 9));
  replaced.first.Offset = 0;  // claims the first line, whose hash differs
  send(replaced);
  ASSERT_FALSE(cat_->Flush(Background()));
  EXPECT_TRUE(ready());
  EXPECT_EQ(total(), 7 + 8 + 9);
  for (const auto& r : rollups()) EXPECT_NE(r.ModelRef, "a/x");
}

// Another process holds the write lock, so the worker waits while the
// receipts pile up: past 1024 the file is marked for a whole reconcile, and
// every line still counts exactly once. The lock outlasts two busy waits, so
// the reconcile itself fails once while it is held and must be tried again.
TEST_F(CatalogTest, AFullQueueFallsBackToAWholeFileReconcile) {
  sqlite3* other = nullptr;
  // A second connection to the same database stands in for the other process. BEGIN IMMEDIATE
  // takes the write lock at once, where a plain BEGIN would wait until the first write.
  ASSERT_EQ(sqlite3_open((dir() / "cache" / "usage-catalog" / "v3.sqlite").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  int refused = 0;
  const int n = static_cast<int>(Catalog::kQueue) + 200;
  for (int i = 0; i < n; ++i) {
    auto r = append("2026-03-10", line("a/x", "cli", 1));
    // Refused receipts are counted but not sent again, so their lines can reach the totals only
    // through the reconcile.
    refused += cat_->Enqueue(r.first, r.second) ? 0 : 1;
  }
  // The exact number depends on how many receipts the worker had already taken from the queue, so
  // the test asks only for at least one refusal.
  EXPECT_GT(refused, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  // The lock must be released before Flush, which expects the pending work to succeed.
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_FALSE(cat_->Flush(Background()));
  EXPECT_TRUE(ready());
  // Each line carries a total of 1 and no request count, which counts as one request. Both sums
  // must therefore equal n; a lost line would make them smaller and a doubled one larger.
  EXPECT_EQ(total(), n);
  int64_t requests = 0;
  for (const auto& r : rollups()) requests += r.Requests;
  EXPECT_EQ(requests, n);
}

// Of the seven lines, the broken JSON, the unreadable time and the non-numeric total are the three
// corrupt ones; the blank line is not counted as corrupt. The valid ones leave 5 + 6 = 11 for a/x
// and 2 for the empty model.
TEST_F(CatalogTest, ReconcilingIsRepeatableAndCountsCorruptLines) {
  WriteFile(dayPath("2026-03-10"), line("a/x", "cli", 5, R"(,"cost_amount":"1.25","cost_currency":"CNY","cost_estimated":true)") +
                                       "\n\n{bad json\n" + R"({"ts":"yesterday","total":3})" + "\n" +
                                       line("a/x", "cli", 6, R"(,"cost_amount":"0.75","cost_currency":"cny")") + "\n" +
                                       R"({"ts":"2026-03-10T01:00:00Z","total":"many"})" + "\n" +
                                       line("", "cli", 2) /* no line feed: the last line still counts */);
  // The name does not end in .jsonl, so the file must add neither an indexed file nor a corrupt
  // line to the status checked below.
  WriteFile(fs::path(stats_) / "notes.jsonl.bak", "not a day");
  // The second round must replace what the first stored. Adding to it would give 22 tokens and 6
  // corrupt lines.
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(cat_->ReconcileDir(Background(), stats_));
    auto all = rollups();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].ModelRef, "");
    EXPECT_EQ(all[0].Provider, "default");
    EXPECT_EQ(all[1].Total, 11);
    ASSERT_EQ(all[1].Costs.size(), 1u);
    EXPECT_EQ(all[1].Costs[0].Currency, "CNY");
    // 1.25 + 0.75 = 2, in billionths. "CNY" and "cny" merge into one cost row, and one estimated
    // part is enough to mark the sum as estimated.
    EXPECT_EQ(all[1].Costs[0].Amount.Nanos(), 2'000'000'000);
    EXPECT_TRUE(all[1].Costs[0].Estimated);
    EXPECT_EQ(cat_->Status().CorruptLines, 3);
    EXPECT_TRUE(ready());
  }
  EXPECT_NE(StatusJSON(cat_->Status()).find(R"("indexedFiles":1,"lagBytes":0,"corruptLines":3,"fallbacks":0)"),
            std::string::npos)
      << StatusJSON(cat_->Status());

  // An appended line without a receipt makes the day stale; a deleted file
  // keeps its rows and counts as covered.
  append("2026-03-10", line("a/x", "cli", 1));
  EXPECT_FALSE(ready());
  fs::remove(dayPath("2026-03-10"));
  EXPECT_TRUE(ready());
  // 5 + 6 + 2 from the last reconcile; the later line with 1 was never indexed.
  EXPECT_EQ(total(), 13);
  EXPECT_TRUE(ready({"2026-03-11", "2026-03-12"})) << "days without files need nothing";
}

// SetUp has already opened the catalog once, so the old files are planted afterwards and a second
// Open has to clear them away.
TEST_F(CatalogTest, OpeningRetiresOlderGenerations) {
  const fs::path folder = dir() / "cache" / "usage-catalog";
  for (const char* name : {"v1.sqlite", "v2.sqlite", "v2.sqlite-wal", "v3.sqlite.corrupt-17", "notes.txt"}) {
    WriteFile(folder / name, "old");
  }
  // A folder whose name merely resembles an old database must survive, as must the unrelated
  // notes.txt.
  fs::create_directories(folder / "v0.sqlite.d");
  ASSERT_FALSE(cat_->Close(Background()));
  auto again = Catalog::Open(Background(), (folder / "v3.sqlite").string());
  ASSERT_THAT(again, IsOk());
  // Handing the new catalog to cat_ lets TearDown close it.
  cat_ = *again;
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.insert(e.path().filename().string());
  EXPECT_FALSE(left.contains("v1.sqlite"));
  EXPECT_FALSE(left.contains("v2.sqlite"));
  EXPECT_FALSE(left.contains("v2.sqlite-wal"));
  EXPECT_FALSE(left.contains("v3.sqlite.corrupt-17"));
  EXPECT_TRUE(left.contains("v3.sqlite"));
  EXPECT_TRUE(left.contains("notes.txt"));
  EXPECT_TRUE(left.contains("v0.sqlite.d"));
}

TEST_F(CatalogTest, WithoutACacheRootTheCatalogLivesInMemory) {
  platform::ScopedEnv env;
  env.Set("QUILLMOT_CACHE_HOME", (dir() / "c").string());
  EXPECT_EQ(DefaultPath(), (dir() / "c" / "usage-catalog" / "v3.sqlite").string());
  // A blank path selects the in-memory catalog. The fixture's helpers work on cat_, so this test
  // calls the new catalog directly.
  auto mem = Catalog::Open(Background(), " ");
  ASSERT_THAT(mem, IsOk());
  auto st = (*mem)->Status();
  EXPECT_EQ(st.Mode, "memory");
  EXPECT_EQ(StatusJSON(st).find("\"path\""), std::string::npos);
  auto r = append("2026-03-10", line("a/x", "cli", 4));
  (*mem)->Enqueue(r.first, r.second);
  ASSERT_FALSE((*mem)->Flush(Background()));
  EXPECT_TRUE((*mem)->Ready(Background(), stats_, {"2026-03-10"}));
  auto rows = (*mem)->Query(Background(), "2026-03-10", "2026-03-10", "cli");
  ASSERT_THAT(rows, IsOk());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Total, 4);
  EXPECT_FALSE((*mem)->Close(Background()));
  EXPECT_FALSE((*mem)->Close(Background())) << "a second close waits for the first";
}

}  // namespace
}  // namespace qm::usagecatalog
