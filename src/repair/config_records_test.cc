/*
 * Exercises recording, listing, checking and pruning of configuration snapshots against real
 * files. Most tests write a user configuration, call record(), then read back the snapshot folder
 * or the last-known-good copy. The fake clock is shared state: record() moves it 1.5 s before it
 * records, so successive snapshots get later IDs and the times in the metadata can be predicted.
 * The last two tests interfere with the code as it runs: one through a rename hook, the other by
 * holding the repair lock while a second thread waits to release it.
 */
#include "repair/config_records.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "config/last_known_good.h"
#include "config/test_env.h"
#include "config/well_known.h"
#include "platform/rename.h"
#include "repair/lock.h"
#include "testing/temp_dir.h"

namespace qm::repair {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

class ConfigRecordsTest : public config::testenv::ConfigEnvTest {
 protected:
  ConfigRecordsTest() : scoped_(clock_) { clock_.Set(Time(std::chrono::seconds(1741943702)) + 12345600ns); }

  void writeConfig(const std::string& model) { WriteFile(config::userConfigPath(), "default_model = \"" + model + "\"\n"); }
  // An Error is true when something failed, the reverse of a Result, so ASSERT_FALSE(record())
  // demands success. The clock moves even when nothing gets recorded, which matters for the
  // expected times.
  Error record() {
    clock_.Advance(std::chrono::milliseconds(1500));
    return RecordHealthyConfig("v2.9.0");
  }
  // Keeps the order of the listing, newest first, so front() is the latest snapshot and back() the
  // oldest. A failed listing marks the test as failed and gives an empty vector.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    auto list = ListConfigSnapshots();
    EXPECT_TRUE(list) << list.error().Message();
    if (list) {
      for (const auto& s : *list) out.push_back(s.ID);
    }
    return out;
  }
  size_t filesIn(const fs::path& dir) {
    size_t n = 0;
    std::error_code ec;
    // The error_code overloads keep a missing folder from throwing; it counts as zero files.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
  fs::path snaps() { return snapshotDir(); }

  // Must stay declared before scoped_: members are built in this order and destroyed in reverse,
  // so the clock outlives the object that refers to it.
  FakeClock clock_;
  ScopedDefaultClock scoped_;
};

TEST_F(ConfigRecordsTest, IdsAndRecordsHaveTheirFixedForm) {
  const Time t = Time(std::chrono::seconds(1741943702)) + 12345600ns;  // 2025-03-14T09:15:02.0123456Z
  // The ID pads the fraction to nine digits (.012345600), while recordedAt drops the trailing
  // zeros (.0123456). Of the 64 digest digits only the first 12 appear.
  EXPECT_EQ(configSnapshotID(t, "3f2a9c0d1b7e" + std::string(52, 'a')), "20250314T091502.012345600Z-3f2a9c0d1b7e");
  ConfigSnapshot s{1, "x", "/s/x.toml", std::string(64, 'a'), "/h/config.toml", "2025-03-14T09:15:02.0123456Z", ""};
  // The blank version leaves no key behind, and the text ends at the brace without a newline.
  // Decoding must then give the blank version back for the comparison below to hold.
  EXPECT_EQ(encodeConfigSnapshot(s),
            "{\n  \"schemaVersion\": 1,\n  \"id\": \"x\",\n  \"path\": \"/s/x.toml\",\n  \"sha256\": \"" +
                std::string(64, 'a') +
                "\",\n  \"sourcePath\": \"/h/config.toml\",\n  \"recordedAt\": \"2025-03-14T09:15:02.0123456Z\"\n}");
  auto back = decodeConfigSnapshot(encodeConfigSnapshot(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  struct Case {
    std::string name;
    std::function<void(ConfigSnapshot&)> change;
    std::string err;
  };
  // Each case changes one field of a record that is valid for folder "/s"; an empty err means it
  // must still pass. The dot-dot path begins with "/s/" as text but normalizes to "/x.toml", so a
  // plain prefix test would let it through.
  const std::vector<Case> cases = {
      {"valid", [](ConfigSnapshot&) {}, ""},
      {"schema", [](ConfigSnapshot& r) { r.SchemaVersion = 2; }, "snapshot metadata is incomplete"},
      {"no id", [](ConfigSnapshot& r) { r.ID.clear(); }, "snapshot metadata is incomplete"},
      {"short digest", [](ConfigSnapshot& r) { r.SHA256 = "abc"; }, "snapshot SHA-256 is invalid"},
      {"upper-case hex is fine", [](ConfigSnapshot& r) { r.SHA256 = std::string(64, 'F'); }, ""},
      {"outside", [](ConfigSnapshot& r) { r.Path = "/elsewhere/x.toml"; }, "snapshot path is outside snapshot directory"},
      {"dot-dot", [](ConfigSnapshot& r) { r.Path = "/s/../x.toml"; }, "snapshot path is outside snapshot directory"},
      {"name", [](ConfigSnapshot& r) { r.Path = "/s/y.toml"; }, "snapshot id does not match path"},
  };
  for (const auto& c : cases) {
    ConfigSnapshot r = s;
    c.change(r);
    Error e = validateConfigSnapshot("/s", r);
    EXPECT_EQ(e ? e.Message() : "", c.err) << c.name;
  }
}

TEST_F(ConfigRecordsTest, HealthyStartsKeepTheNewestFiveDistinctConfigurations) {
  // No user file: nothing at all under repair.
  ASSERT_FALSE(record());
  EXPECT_FALSE(fs::exists(fs::path(config::LastKnownGoodConfigPath()).parent_path()));

  writeConfig("a/one");
  ASSERT_FALSE(record());
  const std::string firstMeta = ReadFile(config::LastKnownGoodConfigPath() + ".json");
  // The metadata of the last-known-good copy is still rewritten here, which the later comparison
  // with firstMeta relies on.
  ASSERT_FALSE(record());  // the same again: no new snapshot
  EXPECT_EQ(ids().size(), 1u);
  auto meta = nlohmann::ordered_json::parse(ReadFile(config::LastKnownGoodConfigPath() + ".json"));
  // Three calls of record() have moved the clock, the one without a user file included: 02.0123456
  // + 3 × 1.5 s = 06.5123456. Comparing dumps of ordered_json checks the key order as well as the
  // values.
  EXPECT_EQ(meta.dump(), nlohmann::ordered_json({{"schemaVersion", 1},
                                                 {"sourcePath", config::userConfigPath()},
                                                 {"recordedAt", "2025-03-14T09:15:06.5123456Z"},
                                                 {"version", "v2.9.0"}})
                             .dump());
  EXPECT_NE(ReadFile(config::LastKnownGoodConfigPath() + ".json"), firstMeta);  // the later recordedAt
  EXPECT_EQ(ReadFile(config::LastKnownGoodConfigPath()), "default_model = \"a/one\"\n");
  EXPECT_EQ(fs::status(config::LastKnownGoodConfigPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(snaps()).permissions() & fs::perms::all, fs::perms::owner_all);

  // A, B, A: only the newest is compared, so A comes back as a third snapshot.
  writeConfig("b/two");
  ASSERT_FALSE(record());
  writeConfig("a/one");
  ASSERT_FALSE(record());
  EXPECT_EQ(ids().size(), 3u);

  // Past five distinct ones the oldest goes, both of its files.
  const std::string oldest = ids().back();
  for (const char* m : {"c/3", "d/4", "e/5"}) {
    writeConfig(m);
    ASSERT_FALSE(record());
  }
  const auto kept = ids();
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(std::find(kept.begin(), kept.end(), oldest), kept.end());
  EXPECT_FALSE(fs::exists(snaps() / (oldest + ".toml")));
  EXPECT_FALSE(fs::exists(snaps() / (oldest + ".toml.json")));
  // Five snapshots with two files each, the .toml content and its .toml.json record.
  EXPECT_EQ(filesIn(snaps()), 10u);
  EXPECT_EQ(ReadFile(snaps() / (kept.front() + ".toml")), "default_model = \"e/5\"\n");

  // A record copied over from elsewhere is neither listed nor pruned.
  ConfigSnapshot foreign{1, "20200101T000000.000000000Z-aaaaaaaaaaaa", "/other/root/x.toml", std::string(64, 'a'),
                         "", "2020-01-01T00:00:00Z", ""};
  // Its path lies outside this snapshot folder, and its 2020 ID is older than the others. If
  // pruning counted it, it would be the first to go.
  WriteFile(snaps() / (foreign.ID + ".toml.json"), encodeConfigSnapshot(foreign));
  writeConfig("f/6");
  ASSERT_FALSE(record());
  EXPECT_EQ(ids().size(), 5u);
  EXPECT_TRUE(fs::exists(snaps() / (foreign.ID + ".toml.json")));

  // An invalid configuration records nothing.
  const std::string good = ReadFile(config::LastKnownGoodConfigPath());
  // An unclosed array is not valid TOML, so recording must fail before it touches the good copy.
  WriteFile(config::userConfigPath(), "default_model = [\n");
  EXPECT_TRUE(record());
  EXPECT_EQ(ReadFile(config::LastKnownGoodConfigPath()), good);
}

TEST_F(ConfigRecordsTest, AHandEditedNewestSnapshotStopsTheRecording) {
  writeConfig("a/one");
  ASSERT_FALSE(record());
  const auto id = ids().front();
  // The record keeps the digest of the old content, so the file no longer matches it. The user
  // configuration stays the same, which makes the next recording meet this snapshot as the newest.
  WriteFile(snaps() / (id + ".toml"), "default_model = \"edited/by-hand\"\n", 0600);
  const std::string lkgMeta = ReadFile(config::LastKnownGoodConfigPath() + ".json");
  Error e = record();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "verify existing config snapshot " + id + ": snapshot " + id + " failed SHA-256 verification");
  EXPECT_EQ(ids().size(), 1u);
  // The clock has moved since the first recording, so a rewrite would have changed recordedAt.
  // Equal bytes show that the failed check came before any update of the last-known-good metadata.
  EXPECT_EQ(ReadFile(config::LastKnownGoodConfigPath() + ".json"), lkgMeta);
}

TEST_F(ConfigRecordsTest, PruningNeverLosesAFileChangedByHand) {
  writeConfig("a/one");
  ASSERT_FALSE(record());
  auto list = ListConfigSnapshots();
  ASSERT_TRUE(list && list->size() == 1);
  ConfigSnapshot s = list->front();
  const std::string M = s.Path + ".json";

  // Metadata edited between listing and pruning: nothing moves.
  const std::string original = ReadFile(M);
  // The edited record still decodes and differs from the listed one only in SourcePath, so an
  // unchanged ID and digest are not enough for pruning to go ahead.
  ConfigSnapshot edited = s;
  edited.SourcePath = "/somewhere/else.toml";
  WriteFile(M, encodeConfigSnapshot(edited) + "\n", 0600);
  Error changed = pruneConfigSnapshot(s);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed.Message(), "config snapshot " + s.ID + " metadata changed before prune");
  EXPECT_TRUE(fs::exists(s.Path));
  WriteFile(M, original, 0600);

  // Metadata recreated while its old copy was aside: the new one stays and
  // the error says where the old one is.
  {
    bool once = false;
    // The real rename runs first, then the hook writes a new file at M, as another process might
    // between two steps of the prune. The once flag and the test on from limit this to the first
    // successful move of the metadata.
    platform::ScopedRenameNoReplace racing([&](const std::string& from, const std::string& to) -> Result<> {
      auto r = platform::SystemRenameNoReplace(from, to);
      if (r && !once && from == M) {
        once = true;
        WriteFile(M, "recreated", 0600);
      }
      return r;
    });
    Error e = pruneConfigSnapshot(s);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.Message().starts_with("config snapshot " + s.ID +
                                        " metadata was recreated during prune; displaced metadata remains at " + M +
                                        ".quillmot-cleanup-"))
        << e.Message();
    EXPECT_EQ(ReadFile(M), "recreated");
    EXPECT_TRUE(fs::exists(s.Path));
  }
  WriteFile(M, original, 0600);
  // The displaced metadata was left on purpose by the failed prune. It has to go, or the final
  // count of zero files could not hold.
  for (const auto& e : fs::directory_iterator(snaps())) {
    if (e.path().string().find(".quillmot-cleanup-") != std::string::npos) fs::remove(e.path());
  }

  // A snapshot that lost its content file loses only its metadata.
  fs::remove(s.Path);
  // A missing content file is no error for the prune, so leftover metadata can still be cleared.
  ASSERT_FALSE(pruneConfigSnapshot(s));
  EXPECT_EQ(filesIn(snaps()), 0u);
}

TEST_F(ConfigRecordsTest, RecordingWaitsForTheRepairLock) {
  writeConfig("a/one");
  // Zero selects the default timeout of 5 s, not an immediate try. The path is the snapshot
  // folder, one of the locations the recorder has to lock too.
  auto held = lockRepairMutationsTimeout(Duration::zero(), {snapshotDir()});
  ASSERT_TRUE(held);
  // The recorder's deadline is 5 s of real time; a held lock keeps it out
  // until then, and it writes nothing.
  std::thread releaser([&] {
    // 300 ms is well inside the recorder's 5 s, so the call below has to wait and then succeed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (*held)();
  });
  ASSERT_FALSE(RecordHealthyConfig("v1"));
  // The thread uses held by reference, so it must end before the test body does.
  releaser.join();
  EXPECT_EQ(ids().size(), 1u);
}

}  // namespace
}  // namespace qm::repair
