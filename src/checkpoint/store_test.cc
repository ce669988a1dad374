#include "checkpoint/store.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "checkpoint/paths.h"
#include "checkpoint/store_internal.h"
#include "json/encode.h"
#include "testing/temp_dir.h"

namespace qm::checkpoint {
namespace {

namespace fs = std::filesystem;
using qm::testing::ReadFile;
using qm::testing::WriteFile;

class StoreTest : public qm::testing::TempDirTest {
 protected:
  std::string folder() const { return (dir() / "s.ckpt").string(); }
  std::string ws() const { return (dir() / "ws").string(); }
  void SetUp() override { fs::create_directories(dir() / "ws"); }
  TurnStorePtr open(StoreOptions o = {}) { return New(folder(), ws(), o); }
  nlohmann::json turnFile(int64_t turn, bool expired = false) {
    const fs::path p = expired ? fs::path(folder()) / "expired" : fs::path(folder());
    return nlohmann::json::parse(ReadFile(p / ("turn-" + std::to_string(turn) + ".json")));
  }
  static CaptureAfterOpts seq(int64_t n) {
    CaptureAfterOpts o;
    o.Seq = n;
    return o;
  }
  static diff::Change edit(std::string path, std::string old_text) {
    diff::Change c;
    c.Path = std::move(path);
    c.OldText = std::move(old_text);
    return c;
  }
};

TEST_F(StoreTest, ATurnWithoutCapturesIsWrittenInItsFixedForm) {
  auto s = open();
  s->Begin(3, "p", 7);
  const std::string body = ReadFile(fs::path(folder()) / "turn-3.json");
  EXPECT_TRUE(body.starts_with(R"({"schemaVersion":2,"turn":3,"time":")")) << body;
  EXPECT_TRUE(body.ends_with(R"(","prompt":"p","msgIndex":7,"files":[],"coverage":"none"})")) << body;
  EXPECT_EQ(qm::testing::FileMode(fs::path(folder()) / "turn-3.json"), 0600u);
  EXPECT_EQ(qm::testing::FileMode(folder()), 0700u);
  auto list = s->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].CanUndoFiles);
  EXPECT_EQ(list[0].DisabledReason, "");

  EXPECT_EQ(New("", ws())->NextTurn(), 0);
  s->Begin(0, "a", 0);
  s->Begin(1, "b", 2);
  s->Begin(7, "c", 4);
  EXPECT_EQ(s->NextTurn(), 8);
  EXPECT_EQ(open()->NextTurn(), 8);
  EXPECT_EQ(open()->Bounds(), (std::map<int64_t, int64_t>{{0, 0}, {1, 2}, {3, 7}, {7, 4}}));
  ASSERT_FALSE(s->TruncateFrom(2));
  EXPECT_EQ(s->NextTurn(), 2);
  EXPECT_FALSE(fs::exists(fs::path(folder()) / "turn-7.json"));
  ASSERT_FALSE(s->TruncateFrom(0));
  EXPECT_EQ(open()->NextTurn(), 0);
}

// The file is written without building a tree first; it must read the
// same, byte for byte, with every field set and texts that need escapes.
TEST(CheckpointFileTest, TheWrittenTextIsTheTreesWithEveryFieldAndEscape) {
  Checkpoint c;
  c.SchemaVersion = 2;
  c.Turn = -3;
  c.Time = Time(std::chrono::nanoseconds(1767225600123456789));
  c.Prompt = "fix <b>\"this\"</b> & that\n\ttab \u2028 \x01";
  c.MsgIndex = 12;
  c.SessionID = "s-1";
  FileSnap full;
  full.Path = "src\\a.go";
  full.Content = std::string("caf\xc3\xa9 \xe4\xb8\xad \xff bad \"q\" \\ \r\n");
  full.Encoding = 4;
  full.Mode = 0755;
  full.SHA256 = std::string(64, 'a');
  full.BlobRef = std::string(64, 'b');
  full.CaptureSource = "previewer";
  full.AfterSHA256 = std::string(64, 'c');
  full.AfterExisted = false;
  full.AfterMode = 0600;
  full.PayloadExpired = true;
  FileSnap created;
  created.Path = "new.txt";
  created.CaptureSource = "before_mutation";
  FileSnap empty;
  empty.Path = "e";
  empty.Content = std::string();
  empty.Encoding = 0;
  empty.AfterExisted = true;
  c.Files = {full, created, empty};
  c.Coverage = "partial";
  c.CoverageGaps = {{"oversized", "size 9 exceeds limit 8", "", "big"}, {"bash_side_effect", "", "bash", ""}};
  c.ActiveWriters = {{"sa_1", 2, c.Time, "task"}, {"w", 0, {}, ""}};
  c.LastMutationSeq = 9;
  c.SessionRevision = 4;
  c.Legacy = true;
  c.ExpiredFilePayload = true;
  for (const Checkpoint& each : {c, Checkpoint{}}) {
    auto text = EncodeCheckpoint(each);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, *json::Encode(internal::checkpointJSON(each)));
    EXPECT_TRUE(DecodeCheckpoint(*text));
  }
}

TEST_F(StoreTest, LoadingSkipsWhatItCannotReadAndMarksLegacyOnce) {
  fs::create_directories(fs::path(folder()) / "expired");
  WriteFile(fs::path(folder()) / "turn-1.json", R"({"turn":1,"time":"2026-01-01T00:00:00Z","prompt":"old",)"
                                                 R"("msg_index":3,"paths":["/ws/a"],"files":{"/ws/a":{"exists":true,)"
                                                 R"("blob":"","sha256":"ab","mode":420}},"coverage":"complete"})");
  WriteFile(fs::path(folder()) / "turn-5.json", "{not json");
  WriteFile(fs::path(folder()) / "turn-6.json", R"({"schemaVersion":2,"turn":6,"prompt":"here","files":[]})");
  WriteFile(fs::path(folder()) / "expired" / "turn-6.json", R"({"schemaVersion":2,"turn":6,"prompt":"expired"})");
  for (const char* ignored : {"turn-x.json", "notes.json", "turn-8.json.bak"})
    WriteFile(fs::path(folder()) / ignored, R"({"schemaVersion":2,"turn":9})");
  for (int round = 0; round < 3; ++round) {
    auto s = open();
    auto list = s->List();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Turn, 1);
    EXPECT_TRUE(list[0].Legacy);
    EXPECT_EQ(list[0].Coverage, "legacy");
    EXPECT_FALSE(list[0].CanUndoFiles);
    EXPECT_EQ(list[0].DisabledReason, "legacy checkpoint cannot verify later manual edits");
    ASSERT_EQ(list[0].CoverageGaps.size(), 1u);
    EXPECT_EQ(list[0].CoverageGaps[0].Reason, "legacy_unverified");
    EXPECT_EQ(list[0].Paths, (std::vector<std::string>{"/ws/a"}));
    EXPECT_EQ(s->Bounds().at(1), 3);  // the earlier form's boundary still rewinds the conversation
    EXPECT_EQ(list[1].Prompt, "here");
    // A new turn's record is written; the legacy one is written back with its one gap.
    s->Begin(10 + round, "n", 0);
    s->RecordGap("r", "", "", "");
    auto backup = s->Checkpoints();
    ASSERT_FALSE(s->restoreCheckpointBackup(nlohmann::json::array({*EncodeCheckpoint(backup[0])}).dump()));
    ASSERT_FALSE(s->TruncateFrom(10));
  }
  EXPECT_EQ(ReadFile(fs::path(folder()) / "turn-5.json"), "{not json");
}

TEST_F(StoreTest, CapturesRecordPreAndAfterImagesOncePerTurn) {
  auto s = open();
  WriteFile(dir() / "ws" / "a.txt", "one", 0640);
  s->CaptureBeforeFromChange({}, edit("a.txt", "one"));  // no checkpoint running: nothing
  s->Begin(0, "p", 0);
  diff::Change create;
  create.Path = "b.txt";
  create.Kind = "create";
  s->CaptureBeforeFromChange({}, create);
  s->CaptureBeforeFromChange({}, edit("a.txt", "one"));
  s->CaptureBeforeFromChange({}, edit((dir() / "ws" / "a.txt").string(), "changed"));  // same key: ignored
  WriteFile(dir() / "ws" / "a.txt", "two", 0600);
  WriteFile(dir() / "ws" / "b.txt", "new", 0644);
  s->CaptureAfter("a.txt", seq(1));
  s->CaptureAfter("b.txt", seq(2));

  auto j = turnFile(0);
  ASSERT_EQ(j["files"].size(), 2u);
  const auto& b = j["files"][0];
  EXPECT_EQ(b["path"], "b.txt");
  EXPECT_TRUE(b["content"].is_null());
  EXPECT_FALSE(b.contains("sha256"));
  EXPECT_FALSE(b.contains("blobRef"));
  EXPECT_EQ(b["afterExisted"], true);
  const auto& a = j["files"][1];
  EXPECT_EQ(a["content"], "one");
  EXPECT_EQ(a["sha256"], Digest("one"));
  EXPECT_EQ(a["blobRef"], Digest("one"));
  EXPECT_EQ(a["mode"], 0640);
  EXPECT_EQ(a["encoding"], 0);
  EXPECT_EQ(a["captureSource"], "previewer");
  EXPECT_EQ(a["afterSha256"], Digest("two"));
  EXPECT_EQ(a["afterMode"], 0600);
  EXPECT_EQ(j["lastMutationSeq"], 2);
  EXPECT_EQ(j["coverage"], "complete");
  EXPECT_TRUE(fs::exists(fs::path(folder()) / "blobs" / Digest("one").substr(0, 2) / Digest("one").substr(2, 2) /
                         Digest("one")));

  auto [state, found] = s->FileStateOf("a.txt");
  ASSERT_TRUE(found);
  EXPECT_EQ(state.Content, "one");
  EXPECT_TRUE(state.Owned);

  // Two turns later, an after-capture still lands on the checkpoint that holds the path.
  s->Begin(1, "q", 2);
  s->Begin(2, "r", 4);
  fs::remove(dir() / "ws" / "b.txt");
  s->CaptureAfter("b.txt", seq(3));
  auto again = turnFile(0);
  EXPECT_EQ(again["files"][0]["afterExisted"], false);
  EXPECT_FALSE(again["files"][0].contains("afterSha256"));
  EXPECT_TRUE(turnFile(2)["files"].empty());
  auto list = s->List();
  EXPECT_TRUE(list[0].CanUndoFiles);
}

// A finished checkpoint lets its pre-image texts go from memory (its blobs
// and its file hold them); whatever rewrites it or hands it out whole reads
// them back, so its file keeps them however often it is written again.
TEST_F(StoreTest, AFinishedCheckpointsTextsComeBackWholeFromItsFile) {
  const std::string text = "one\n<two> & \"three\"\n";
  auto s = open();
  WriteFile(dir() / "ws" / "a.txt", text);
  s->Begin(0, "p", 0);
  s->CaptureBeforeFromChange({}, edit("a.txt", text));
  WriteFile(dir() / "ws" / "a.txt", "four\n");
  s->CaptureAfter("a.txt", seq(1));
  s->Begin(1, "q", 2);
  // A late after-image rewrites turn 0's file.
  WriteFile(dir() / "ws" / "a.txt", "five\n");
  s->CaptureAfter("a.txt", seq(2));
  auto j = turnFile(0);
  EXPECT_EQ(j["files"][0]["content"], text);
  EXPECT_EQ(j["files"][0]["afterSha256"], Digest("five\n"));
  EXPECT_EQ(s->Checkpoints()[0].Files[0].Content, text);
  auto backup = s->backupCheckpointsFrom(0);
  ASSERT_TRUE(backup);
  EXPECT_EQ(nlohmann::json::parse(*backup)[0]["files"][0]["content"], text);
  ASSERT_FALSE(s->RestoreCheckpointBackupPublic(*backup));
  EXPECT_EQ(turnFile(0)["files"][0]["content"], text);

  auto reopened = open();
  EXPECT_EQ(reopened->Checkpoints()[0].Files[0].Content, text);
  EXPECT_EQ(reopened->FileStateOf("a.txt").first.Content, text);
  // Without its file the blob still gives the text.
  fs::remove(fs::path(folder()) / "turn-0.json");
  EXPECT_EQ(reopened->Checkpoints()[0].Files[0].Content, text);
}

// A pre-image is compared with the after-image last read of its file rather
// than hashed again: only the same bytes take that digest.
TEST_F(StoreTest, APreImageTakesTheLastAfterImagesDigestOnlyForTheSameBytes) {
  auto s = open();
  const fs::path a = dir() / "ws" / "a.txt";
  WriteFile(a, "one", 0644);
  s->Begin(0, "p", 0);
  s->CaptureBeforeFromChange({}, edit("a.txt", "one"));
  WriteFile(a, "two", 0644);
  s->CaptureAfter("a.txt", seq(1));

  // What the file holds when each next turn edits it: changed by hand to
  // bytes of the same size, twice, then read after a change of the session.
  int64_t turn = 1;
  for (const std::string onDisk : {"tw0", "tw0", "six"}) {
    SCOPED_TRACE(onDisk);
    WriteFile(a, onDisk, 0644);
    if (onDisk == "six") s->CaptureAfter("a.txt", seq(turn));
    s->Begin(turn, "p", turn);
    s->CaptureBeforeFromChange({}, edit("a.txt", onDisk));
    const auto f = turnFile(turn)["files"][0];
    EXPECT_EQ(f["sha256"], Digest(onDisk));
    EXPECT_EQ(f["blobRef"], Digest(onDisk));
    EXPECT_EQ(*s->Blobs()->Get(Digest(onDisk)), onDisk);
    ++turn;
  }
}

// A digest goes on from the blocks a file still shares with its image last
// read: every edit below, wherever it falls, still gives the digest of the
// whole file, before the turn (changed by hand since) and after its change.
TEST_F(StoreTest, DigestsResumedFromAnEarlierImageAreThoseOfTheWholeFile) {
  constexpr size_t kBlock = internal::MarkedDigest::kBlock;
  std::string base;
  for (int i = 0; base.size() < 5 * kBlock + 100; ++i) base += "line " + std::to_string(i) + "\n";
  base.resize(5 * kBlock + 100);
  auto at = [](std::string text, size_t pos, char c) {
    text[pos] = c;
    return text;
  };
  struct step {
    const char* what;
    std::string after;
  };
  const std::vector<step> steps = {
      {"first byte", at(base, 0, '#')},
      {"last byte of a block", at(base, kBlock - 1, '#')},
      {"first byte of a block", at(base, 2 * kBlock, '#')},
      {"last byte", at(base, base.size() - 1, '#')},
      {"nothing", base},
      {"grown", base + "more\n"},
      {"cut to whole blocks", base.substr(0, 3 * kBlock)},
      {"cut into the first block", base.substr(0, 100)},
      {"empty", ""},
      {"all new", std::string(4 * kBlock, 'z')},
      {"back again", base},
  };
  const fs::path a = dir() / "ws" / "a.txt";
  WriteFile(a, base);
  auto s = open();
  int64_t turn = 0;
  std::string last = base;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    s->Begin(turn, "p", turn);
    // A hand edit in the middle since the session last read the file.
    const std::string before = last.size() > kBlock + 5 ? at(last, kBlock + 5, '!') : last + "!";
    WriteFile(a, before);
    s->CaptureBeforeFromChange({}, edit("a.txt", before));
    WriteFile(a, st.after);
    s->CaptureAfter("a.txt", seq(turn + 1));
    const auto f = turnFile(turn)["files"][0];
    EXPECT_EQ(f["sha256"], Digest(before));
    EXPECT_EQ(f["afterSha256"], Digest(st.after));
    last = st.after;
    ++turn;
  }
}

// Large texts go into the file from the kept quoted forms, among the rest:
// the file is the tree's text and reads back the same.
TEST_F(StoreTest, LargeTextsAreWrittenInPlaceAmongTheOthers) {
  std::string large = "tab\t \"quote\" back\\ \x01 caf\xc3\xa9 \u2028\n";
  while (large.size() < (size_t{200} << 10)) large += large;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", large}, {"b.txt", "small \"one\"\n"}, {"c.txt", large + "tail"}};
  auto s = open();
  s->Begin(0, "p", 0);
  int64_t n = 0;
  for (const auto& [name, text] : files) {
    WriteFile(dir() / "ws" / name, text);
    s->CaptureBeforeFromChange({}, edit(name, text));
    s->CaptureAfter(name, seq(++n));
  }
  const std::string raw = ReadFile(fs::path(folder()) / "turn-0.json");
  const Checkpoint saved = s->Checkpoints()[0];
  EXPECT_EQ(raw, *json::Encode(internal::checkpointJSON(saved)));
  EXPECT_EQ(raw, *EncodeCheckpoint(saved));
  auto decoded = DecodeCheckpoint(raw);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->Files.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(decoded->Files[i].Content, files[i].second) << i;
}

// The pre-image's bytes are durable in their blob before the change, so the
// capture before it writes the entry without its text; the text goes into
// the file with the after-image, or when the turn ends without one. What a
// crash between the two leaves reads back and rewinds whole.
TEST_F(StoreTest, APreImageTextFollowsItsBlobIntoTheFile) {
  std::string large;
  for (int i = 0; large.size() < (size_t{300} << 10); ++i) large += "line \"" + std::to_string(i) + "\"\n";
  const std::string small = "small\n";
  const fs::path ws = dir() / "ws";
  const fs::path crashed = dir() / "crashed.ckpt";
  WriteFile(ws / "a.txt", large);
  WriteFile(ws / "b.txt", small);
  auto s = open();
  s->Begin(0, "p", 0);
  s->CaptureBeforeFromChange({}, edit("a.txt", large));
  auto before = turnFile(0)["files"][0];
  EXPECT_TRUE(before["content"].is_null());
  EXPECT_EQ(before["blobRef"], Digest(large));
  EXPECT_EQ(before["sha256"], Digest(large));
  EXPECT_LT(fs::file_size(fs::path(folder()) / "turn-0.json"), 4096u);
  fs::copy(folder(), crashed, fs::copy_options::recursive);
  WriteFile(ws / "a.txt", "changed\n");
  s->CaptureAfter("a.txt", seq(1));
  auto after = turnFile(0)["files"][0];
  EXPECT_EQ(after["content"], large);
  EXPECT_EQ(after["afterSha256"], Digest("changed\n"));

  // A turn that ends with no after-image for its pre-image.
  s->Begin(1, "q", 2);
  s->CaptureBeforeFromChange({}, edit("b.txt", small));
  EXPECT_TRUE(turnFile(1)["files"][0]["content"].is_null());
  s->Begin(2, "r", 4);
  EXPECT_EQ(turnFile(1)["files"][0]["content"], small);
  EXPECT_EQ(open()->Checkpoints()[1].Files[0].Content, small);

  // Without a blob the text is the only payload: it goes in at once.
  fs::remove_all(fs::path(folder()) / "blobs");
  WriteFile(fs::path(folder()) / "blobs", "not a folder");
  s->Begin(3, "s", 6);
  s->CaptureBeforeFromChange({}, edit("b.txt", small));
  auto unblobbed = turnFile(3)["files"][0];
  EXPECT_EQ(unblobbed["content"], small);
  EXPECT_FALSE(unblobbed.contains("blobRef"));

  auto reopened = New(crashed.string(), ws.string());
  ASSERT_EQ(reopened->Checkpoints().size(), 1u);
  EXPECT_EQ(reopened->Checkpoints()[0].Files[0].Content, large);
  auto [state, found] = reopened->FileStateOf("a.txt");
  ASSERT_TRUE(found);
  EXPECT_EQ(state.Content, large);
  auto plan = reopened->PrepareRewind(0, kScopeCode, 0, 0, false);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->CanFiles);
  auto [res, err] = reopened->CommitRewind(plan->PlanID, nullptr);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(ws / "a.txt"), large);
}

// What cannot be captured becomes a gap, and the snapshot never claims the
// file did not exist: a rewind must neither delete nor empty it.
TEST_F(StoreTest, GapsLeaveSnapshotsThatClaimNoPayload) {
  auto s = open();
  s->Begin(0, "p", 0);
  fs::create_directories(dir() / "ws" / "folder");
  fs::create_directories(dir() / "outside");
  WriteFile(dir() / "outside" / "x.txt", "x");
  fs::create_directory_symlink(dir() / "outside", dir() / "ws" / "link");
  const std::string big(static_cast<size_t>(kCaptureCap) + 1, 'x');
  WriteFile(dir() / "ws" / "big.bin", big);
  WriteFile(dir() / "ws" / "exact.bin", std::string(100, 'y'));

  s->CaptureBefore("folder", {});
  s->CaptureBefore("link/x.txt", {});
  s->CaptureBefore("exact.bin", {});
  s->CaptureBefore("big.bin", {});
  s->Begin(1, "q", 1);
  s->CaptureBeforeFromChange({}, edit("big.bin", big));
  s->CaptureBeforeFromChange({}, edit("../outside/x.txt", "x"));

  auto j = turnFile(0);
  std::vector<std::string> reasons;
  for (const auto& g : j["coverageGaps"]) reasons.push_back(g["reason"]);
  EXPECT_EQ(reasons, (std::vector<std::string>{"capture_failed", "symlink", "oversized"}));
  EXPECT_EQ(j["coverageGaps"][2]["detail"], "size 33554433 exceeds limit 33554432");
  EXPECT_EQ(j["coverage"], "partial");
  ASSERT_EQ(j["files"].size(), 4u);
  for (int i : {0, 1, 3}) {
    EXPECT_EQ(j["files"][i]["captureSource"], "gap") << i;
    EXPECT_TRUE(j["files"][i]["content"].is_null()) << i;
    EXPECT_FALSE(j["files"][i].contains("blobRef")) << i;
  }
  EXPECT_EQ(j["files"][2]["sha256"], Digest(std::string(100, 'y')));
  // The cap itself is kept; one byte more is not.
  EXPECT_FALSE(CapturePath("exact.bin", 100, true, ws()).gap);
  auto over = CapturePath("exact.bin", 99, true, ws());
  ASSERT_TRUE(over.gap);
  EXPECT_EQ(over.gap->Detail, "size 100 exceeds limit 99");
  EXPECT_EQ(over.err.Message(), "file too large: " + ws() + "/exact.bin");

  auto k = turnFile(1);
  EXPECT_EQ(k["coverageGaps"][0]["reason"], "oversized");
  EXPECT_EQ(k["coverageGaps"][0]["detail"], "size 33554433 exceeds limit 33554432");
  EXPECT_EQ(k["files"][0]["captureSource"], "gap");
  EXPECT_EQ(k["files"][0]["sha256"], Digest(big));  // streamed, not held
  EXPECT_TRUE(k["files"][0]["content"].is_null());
  EXPECT_FALSE(k["files"][0].contains("blobRef"));
  EXPECT_EQ(k["coverageGaps"][1]["reason"], "outside_workspace");
  // The outside path's old text came through a refused path: no restorable "before".
  EXPECT_EQ(k["files"][1]["captureSource"], "gap");
  EXPECT_TRUE(k["files"][1]["content"].is_null());
  EXPECT_FALSE(k["files"][1].contains("blobRef"));
  EXPECT_FALSE(s->FileStateOf("big.bin").second);
  // exact.bin alone; nothing of big.bin nor of the outside path.
  EXPECT_EQ(s->Blobs()->Size().first, 100);

  s->RecordGap("bash_side_effect", "bash side effects are not path-tracked", "bash", "");
  s->RecordGap("bash_side_effect", "bash side effects are not path-tracked", "bash", "");
  EXPECT_EQ(turnFile(1)["coverageGaps"].size(), 3u);
}

// A blob that a Begin pruned while a capture wrote it outside the lock is
// written again before its ref is recorded.
TEST_F(StoreTest, ABlobPrunedBeforeItsRefIsRecordedIsWrittenAgain) {
  StoreOptions o;
  o.BlobQuota = 0;  // every Begin expires what it can and prunes
  auto s = open(o);
  WriteFile(dir() / "ws" / "z.txt", "zzz");
  WriteFile(dir() / "ws" / "a.txt", "one");
  s->Begin(0, "p", 0);
  s->CaptureBeforeFromChange({}, edit("z.txt", "zzz"));
  {
    ScopedBeforeCaptureLock race([&] { s->Begin(1, "q", 1); });
    s->CaptureBeforeFromChange({}, edit("a.txt", "one"));
  }
  EXPECT_EQ(turnFile(1)["files"][0]["blobRef"], Digest("one"));
  EXPECT_TRUE(s->Blobs()->Has(Digest("one")));
  EXPECT_FALSE(s->Blobs()->Has(Digest("zzz")));
}

TEST_F(StoreTest, RetentionExpiresTheOldestPayloadsAndTheirBlobs) {
  auto s = open();
  auto capture = [&](int turn, const std::string& text) {
    WriteFile(dir() / "ws" / "f.txt", text);
    s->Begin(turn, "p", turn);
    s->CaptureBeforeFromChange({}, edit("f.txt", text));
  };
  capture(0, "only turn 0");
  for (int t = 1; t <= 100; ++t) capture(t, t % 2 ? "shared" : "t" + std::to_string(t));
  s->Begin(101, "empty", 101);  // 101 checkpoints with files: the oldest expires
  EXPECT_FALSE(fs::exists(fs::path(folder()) / "turn-0.json"));
  auto e = turnFile(0, true);
  EXPECT_EQ(e["coverage"], "partial");
  EXPECT_EQ(e["expiredFilePayload"], true);
  EXPECT_EQ(e["coverageGaps"].back()["reason"], "expired_file_payload");
  EXPECT_TRUE(e["files"][0]["content"].is_null());
  EXPECT_FALSE(e["files"][0].contains("blobRef"));
  EXPECT_EQ(e["files"][0]["sha256"], Digest("only turn 0"));
  EXPECT_FALSE(s->Blobs()->Has(Digest("only turn 0")));
  EXPECT_TRUE(s->Blobs()->Has(Digest("shared")));
  EXPECT_FALSE(s->FileStateOf("f.txt").second);  // the earliest pre-image expired
  auto reopened = open();
  auto list = reopened->List();
  EXPECT_EQ(list[0].DisabledReason, "file recovery payload expired");
  EXPECT_TRUE(list[1].CanUndoFiles);

  // With a low quota each new edit keeps its pre-image while older payloads expire.
  StoreOptions low;
  low.BlobQuota = 250;
  auto q = New((dir() / "q.ckpt").string(), ws(), low);
  for (int t = 0; t < 6; ++t) {
    const std::string text(100, static_cast<char>('a' + t));
    WriteFile(dir() / "ws" / "g.txt", text);
    q->Begin(t, "p", t);
    q->CaptureBeforeFromChange({}, edit("g.txt", text));
    EXPECT_TRUE(q->Blobs()->Has(Digest(text))) << t;
  }
  q->Begin(6, "p", 6);
  auto cps = q->Checkpoints();
  int kept = 0;
  for (const auto& c : cps) kept += !c.Files.empty() && !c.ExpiredFilePayload;
  EXPECT_EQ(kept, 2);
  EXPECT_FALSE(cps[5].ExpiredFilePayload);
  EXPECT_LE(q->Blobs()->Size().first, 250);
}

}  // namespace
}  // namespace qm::checkpoint
