#include "storage/survey.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "config/storage.h"
#include "config/test_env.h"
#include "storage/storage.h"
#include "testing/temp_dir.h"

namespace qm::storage {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

class SurveyTest : public config::testenv::ConfigEnvTest {
 protected:
  // Returns a reference into the given vector, so it is valid only until that vector is
  // reassigned. The static fallback gives a failed lookup something to refer to.
  const Root& find(const std::vector<Root>& roots, const std::string& id) {
    for (const auto& r : roots)
      if (r.ID == id) return r;
    static Root none;
    ADD_FAILURE() << "no root " << id;
    return none;
  }
  void configure(const std::string& toml) {
    WriteFile(quillmotHome() / "config.toml", toml);
    // Storage folders are looked up afresh after this, so the new text takes effect within the
    // same test.
    config::InvalidateStorageDirs();
  }
};

TEST_F(SurveyTest, EveryRootIsMeasuredAndVolumesAreReadOncePerKey) {
  // The state root in its default place, the home root.
  WriteFile(quillmotHome() / "config.toml", "");
  WriteFile(quillmotHome() / "sessions" / "a.jsonl", "12345");
  WriteFile(quillmotHome() / "stats" / "2026-01-01.jsonl", "123");
  // The target is relative and seven characters long, which is what the link adds to the byte
  // count.
  fs::create_symlink("a.jsonl", quillmotHome() / "sessions" / "link");
  int reads = 0;
  ScopedVolumeReader vols([&](const std::string& p) {
    ++reads;
    return Volume{p, 1000, 2000};
  });
  auto roots = Survey(Background());
  ASSERT_EQ(roots.size(), 5u);
  EXPECT_EQ(roots[0].ID, "home");
  EXPECT_EQ(roots[4].ID, "locks");
  const Root& home = find(roots, "home");
  const Root& state = find(roots, "state");
  EXPECT_EQ(state.Dir, home.Dir);
  EXPECT_FALSE(home.Relocatable);
  EXPECT_TRUE(state.Relocatable);
  // home counts its whole folder, state only its owned entries; a link
  // counts as itself.
  EXPECT_EQ(home.Files, 4);
  EXPECT_EQ(state.Files, 3);
  // 5 + 3 + 7 = 15 bytes.
  EXPECT_EQ(state.Bytes, 5 + 3 + static_cast<int64_t>(std::string("a.jsonl").size()));
  EXPECT_FALSE(state.Missing);
  // The cache folder does not exist: missing, no error, and its volume is
  // the one record every root shares.
  const Root& cache = find(roots, "cache");
  EXPECT_TRUE(cache.Missing);
  EXPECT_EQ(cache.Bytes, 0);
  EXPECT_EQ(cache.Err, "");
  // Every root has the key "/", so one read serves all five. It is made for home, the first in the
  // table, hence the Path checked below.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(cache.Volume.Free, 1000);
  EXPECT_EQ(cache.Volume.Path, home.Dir);

  // Pinned by the environment, and a state folder with none of its names.
  env().Set("QUILLMOT_STATE_HOME", (dir() / "pinned").string());
  // The pinned folder exists but holds only "other", which state does not own, so state is
  // reported missing.
  fs::create_directories(dir() / "pinned" / "other");
  roots = Survey(Background());
  EXPECT_EQ(find(roots, "state").PinnedBy, "QUILLMOT_STATE_HOME");
  EXPECT_TRUE(find(roots, "state").Missing);
  EXPECT_EQ(find(roots, "cache").PinnedBy, "");

  // A cancelled survey still returns every root, the cut walk saying why.
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the walk begins, so home stops at its first entry and records the context's
  // error.
  cancel();
  roots = Survey(ctx);
  EXPECT_EQ(roots.size(), 5u);
  EXPECT_NE(find(roots, "home").Err, "");
}

TEST_F(SurveyTest, TheRealVolumeQueryKnowsAnExistingFolderOnly) {
  const Volume here = readVolume(dir().string());
  EXPECT_GT(here.Total, 0);
  EXPECT_GE(here.Total, here.Free);
  // A folder that does not exist gives zeros rather than an exception.
  const Volume none = readVolume((dir() / "missing").string());
  EXPECT_EQ(none.Free, 0);
  EXPECT_EQ(none.Total, 0);
  EXPECT_EQ(volumeKey("/any/path"), "/");
}

TEST_F(SurveyTest, HoldsRootByMarkerOrByOwnedNamesAlone) {
  const fs::path d = dir() / "d";
  fs::create_directories(d);
  // The listing is passed straight to holdsRoot and never created on disk; only the marker is a
  // real file.
  struct Case {
    std::string name;
    std::string marker;  // "" for none
    std::vector<std::string> listing;
    std::string root;
    bool want;
  };
  // The row with the unknown root "media" expects true: its marker is invalid, so the owned name
  // "sessions" decides. The broken marker alone expects false, since ignoring it leaves no name at
  // all.
  const std::vector<Case> cases = {
      {"owned names only", "", {"sessions", "stats"}, "state", true},
      {"an extra file", "", {"sessions", "stats", "notes.txt"}, "state", false},
      {"empty", "", {}, "state", false},
      {"a broken marker alone", "{not json", {".quillmot-root.json"}, "state", false},
      {"a marker naming no root", R"({"root":"media","written":"2026-01-01T00:00:00Z"})",
       {".quillmot-root.json", "sessions"}, "state", true},
      {"a marker naming cache", R"({"root":"cache","written":"2026-01-01T00:00:00Z"})",
       {".quillmot-root.json", "sessions"}, "state", false},
      {"a marker naming cache, asked for cache", R"({"root":"cache","written":"2026-01-01T00:00:00Z"})",
       {".quillmot-root.json"}, "cache", true},
      {"a whole-folder root without a marker", "", {"anything"}, "cache", false},
      {"case matters", "", {"Sessions"}, "state", false},
  };
  for (const auto& c : cases) {
    // The cases share one folder, so an earlier case's marker must go first.
    fs::remove(d / kMarkerName);
    if (!c.marker.empty()) WriteFile(d / kMarkerName, c.marker);
    EXPECT_EQ(holdsRoot(c.root, d.string(), c.listing), c.want) << c.name;
  }
}

TEST_F(SurveyTest, MarkersStampConfiguredRootsWithoutFrom) {
  const fs::path cache = dir() / "moved-cache";
  fs::create_directories(cache);
  // The worktrees folder is configured but absent, to show that stamping does not create it.
  configure("[storage]\ncache = \"" + cache.string() + "\"\nworktrees = \"" + (dir() / "absent").string() + "\"\n");
  RecordRelocatedRoots();
  const std::string text = testing::ReadFile(cache / kMarkerName);
  // Pins the key order and the two-space indent; the checks below pin the UTC "Z" ending and the
  // final newline.
  EXPECT_TRUE(text.starts_with("{\n  \"root\": \"cache\",\n  \"written\": \"")) << text;
  EXPECT_EQ(text.find("\"from\""), std::string::npos);
  EXPECT_TRUE(text.ends_with("Z\"\n}\n")) << text;
  // Exactly 0600: group and others get nothing.
  EXPECT_EQ(fs::status(cache / kMarkerName).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dir() / "absent"));
  auto m = ReadMarker(cache.string());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Root, "cache");
  EXPECT_FALSE(ReadMarker(""));

  // An invalid marker is replaced; a valid one, even for another root, is not.
  WriteFile(cache / kMarkerName, R"({"root":"media"})");
  RecordRelocatedRoots();
  EXPECT_EQ(ReadMarker(cache.string())->Root, "cache");
  // The folder is configured for cache, yet this marker stays, because stamping asks only whether
  // a valid one exists.
  WriteFile(cache / kMarkerName, R"({"root":"state","written":"2026-01-01T00:00:00Z"})");
  RecordRelocatedRoots();
  EXPECT_EQ(ReadMarker(cache.string())->Root, "state");

  // With the state root pinned nothing is stamped.
  fs::remove(cache / kMarkerName);
  env().Set("QUILLMOT_STATE_HOME", (dir() / "pinned").string());
  RecordRelocatedRoots();
  EXPECT_FALSE(fs::exists(cache / kMarkerName));
}

TEST_F(SurveyTest, LeftBehindNamesStateFoldersStillInTheHomeFolder) {
  const fs::path state = dir() / "state";
  configure("[storage]\nstate = \"" + state.string() + "\"\n");
  fs::create_directories(quillmotHome() / "appearance");
  fs::create_directories(quillmotHome() / "repair");
  // Three names, three outcomes: "themes" is a file and does not count, "repair" is in both
  // places, and only "appearance" is left behind.
  WriteFile(quillmotHome() / "themes", "a file, not a folder");
  fs::create_directories(state / "repair");
  auto [home, names] = LeftBehind();
  EXPECT_EQ(home, quillmotHome().string());
  EXPECT_EQ(names, std::vector<std::string>{"appearance"});
  fs::create_directories(state / "appearance");
  EXPECT_EQ(LeftBehind().second, std::vector<std::string>{});
  // The state root in the home root (a trailing separator too): nothing.
  configure("[storage]\nstate = \"" + quillmotHome().string() + "/\"\n");
  EXPECT_EQ(LeftBehind().first, "");
}

}  // namespace
}  // namespace qm::storage
