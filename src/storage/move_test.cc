/*
 * Exercises storage moves on real files: a test writes a configuration and some data, calls
 * PlanMove, hands the plan to Move, then compares both folders, the configured location and the
 * journal with what should be left. The fixture's recorder keeps the progress calls, so a test can
 * check the order of phases, or act inside one by writing files or cancelling. Storage locations
 * are cached in the process, so code that changes the configuration by hand must invalidate them
 * before planning. The crash rounds run the mover as a child process, kill it at a numbered step
 * and let the parent finish the move from what is on disk.
 */
#include "storage/move.h"

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "config/storage.h"
#include "config/test_env.h"
#include "config/well_known.h"
#include "fileutil/atomic.h"
#include "platform/env.h"
#include "storage/storage.h"
#include "storage/survey.h"
#include "testing/child_process.h"
#include "testing/crash_harness.h"
#include "testing/temp_dir.h"

namespace qm::storage {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// Every regular file below dir by relative path, with its content; temporary
// copies of an interrupted move are left out.
std::map<std::string, std::string> tree(const fs::path& dir) {
  // A folder that does not exist gives an empty map rather than a failure, because the iterator
  // reports through ec. The crash rounds rely on this when a finished move has removed the source.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string name = it->path().filename().string();
    // A kill may leave a temporary file of a write; it is never data.
    if (name.starts_with(".quillmot-move-") || name.starts_with(".atomic-") || name == kMarkerName) continue;
    // Keys are relative to dir, so the trees of the old and new folder can be compared directly.
    out[fs::relative(it->path(), dir).string()] = ReadFile(it->path());
  }
  return out;
}

// Keeps the order of the refusals, so tests that expect several codes also fix which one comes
// first.
std::vector<std::string> refusalCodes(const Plan& p) {
  std::vector<std::string> out;
  for (const auto& r : p.Refusals) out.push_back(r.Code);
  return out;
}

// One progress call, held as owned strings because the string_view arguments need not outlive the
// call.
struct Call {
  std::string phase;
  int64_t handled, total, files;
  std::string detail;
};

// Fixture for moves run inside the test process. Its helpers write the configuration and source
// data, and calls_ gathers progress across moves until a test clears it.
class MoveTest : public config::testenv::ConfigEnvTest {
 protected:
  fs::path userConfig() { return quillmotHome() / "config.toml"; }
  // Replaces the whole configuration file; storage is the text placed below [storage], one key per
  // line. Without the invalidation, the next plan could still use the locations cached from the
  // previous file.
  void configure(const std::string& storage) {
    WriteFile(userConfig(), "default_model = \"a/b\"\n\n[storage]\n" + storage, 0600);
    config::InvalidateStorageDirs();
  }
  // A state root outside the home root with a few sessions and stats.
  fs::path stateWithData() {
    const fs::path state = dir() / "state";
    configure("state = \"" + state.string() + "\"\n");
    // Four files belong to the state root, with 3000 + 3 + 3 + 3 = 3009 bytes. The sizes differ
    // enough to tell a.jsonl apart, and c.jsonl carries its own mode so that permissions can be
    // checked after a copy.
    WriteFile(state / "sessions" / "a.jsonl", std::string(3000, 'a'));
    WriteFile(state / "sessions" / "b.jsonl", "bbb");
    WriteFile(state / "sessions" / "sub" / "c.jsonl", "ccc", 0600);
    WriteFile(state / "stats" / "2026-01-01.jsonl", "{}\n");
    // A file in the same folder that is not part of the root: it must be neither counted, copied
    // nor removed.
    WriteFile(state / "notes.txt", "not state's");
    return state;
  }
  // The returned function captures this, so it must not be used after the fixture is gone.
  Progress recorder() {
    return [this](std::string_view phase, int64_t handled, int64_t total, int64_t files, std::string_view detail) {
      calls_.push_back({std::string(phase), handled, total, files, std::string(detail)});
    };
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.phase);
    return out;
  }
  std::vector<Call> calls_;
};

// Each case names the full list of codes it expects, so an extra refusal fails the test as much as
// a missing one.
TEST_F(MoveTest, PlansRefuseWhatCannotMove) {
  const fs::path state = stateWithData();
  // Zero free space counts as unknown and never refuses, which keeps target.too_small out of the
  // expected lists whatever drive runs the test.
  ScopedVolumeReader vols([](const std::string& p) { return Volume{p, 0, 0}; });
  fs::create_directories(dir() / "occupied");
  WriteFile(dir() / "occupied" / "x", "x");
  // A regular file where a parent folder is needed: creating afile/sub below it must fail, even
  // for a user whom permissions would not stop.
  WriteFile(dir() / "afile", "x");
  fs::create_directories(dir() / "repo" / ".git");
  WriteFile(dir() / "proj" / "quillmot.toml", "");
  // The link sits outside the repository but leads into it, so a check on the spelled path alone
  // would miss the project.
  fs::create_symlink(dir() / "repo", dir() / "link");
  struct Case {
    std::string name, root, target;
    std::vector<std::string> codes;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"home", "home", "/x", {"root.immovable"}, "home has to stay where every instance can find it"},
      {"locks", "locks", "/x", {"root.immovable"}, "locks has to stay where every instance can find it"},
      {"unknown", "media", "/x", {"root.immovable"}, "media has to stay where every instance can find it"},
      {"blank", "state", " \t", {"target.empty"}, "choose a folder to move it to"},
      {"same, with a trailing separator", "state", state.string() + "/", {"target.same"}, "that is where it already is"},
      {"inside", "state", (state / "inner").string(), {"target.inside_source"},
       "that folder is inside the one being moved"},
      {"relative to the current folder", "state", "data", {"target.relative"}, "choose a full path: "},
      {"relative with a variable", "state", "${QM_NO_SUCH_VAR}data", {"target.relative"}, "choose a full path: "},
      {"a NUL byte", "state", (dir() / "nul").string() + std::string(1, '\0') + "x", {"target.invalid"},
       "a folder name cannot hold a NUL character"},
      {"the system's root", "state", "/", {"target.system"}, "that is a system folder"},
      {"a system folder", "state", "/etc/quillmot-data", {"target.system"}, "that is a system folder"},
      {"below a system folder", "state", "/usr/local/share/q", {"target.system"}, "that is a system folder"},
      {"inside a repository", "state", (dir() / "repo" / "data").string(), {"target.in_workspace"},
       "that folder is inside the project " + (dir() / "repo").string()},
      {"inside a project", "state", (dir() / "proj" / "a" / "b").string(), {"target.in_workspace"},
       "that folder is inside the project " + (dir() / "proj").string()},
      {"through a link into a repository", "state", (dir() / "link" / "data").string(), {"target.in_workspace"},
       "that folder is inside the project "},
      {"inside the home root", "state", (fs::path(config::storageRootDir("home")) / "skills" / "s").string(),
       {"target.in_home"}, "that folder is inside "},
      {"inside an agent folder of the home", "state", (home() / ".claude" / "data").string(), {"target.in_home"},
       "that folder is inside "},
      {"holds the source", "state", dir().string(), {"source.inside_target", "target.not_empty"},
       "the folder being moved is inside that one"},
      {"unwritable", "state", (dir() / "afile" / "sub").string(), {"target.unwritable"},
       "that folder cannot be written to: "},
      {"occupied", "state", (dir() / "occupied").string(), {"target.not_empty"},
       "that folder holds something else; choose an empty one, or one that already holds this data and it will be "
       "pointed at as it is"},
  };
  // The cases share one source and nothing is moved between them, so a plan that created or
  // changed something could alter the result of a later case.
  for (const auto& c : cases) {
    Plan p = PlanMove(Background(), c.root, c.target);
    EXPECT_EQ(refusalCodes(p), c.codes) << c.name;
    if (!p.Refusals.empty()) {
      // Compared as a prefix because some details end in a path or a system message. Only the
      // first refusal's text is checked: for the target that holds the source, that is
      // source.inside_target, not target.not_empty.
      EXPECT_TRUE(p.Refusals[0].Detail.starts_with(c.detail)) << c.name << ": " << p.Refusals[0].Detail;
    }
  }
  // Planning creates nothing, neither a target nor the text before a NUL.
  EXPECT_FALSE(fs::exists(state / "inner"));
  // The path was built as "nul", a NUL and "x". Passed to a C interface it would end at "nul", so
  // a folder of that name would show that the text had been cut and used.
  EXPECT_FALSE(fs::exists(dir() / "nul"));
  EXPECT_FALSE(fs::exists(dir() / "repo" / "data"));
  Plan unwritable = PlanMove(Background(), "state", (dir() / "afile" / "sub").string());
  EXPECT_EQ(unwritable.Free, 0);

  // A pinned root names its variable and has no source.
  env().Set("QUILLMOT_CACHE_HOME", (dir() / "c").string());
  Plan pinned = PlanMove(Background(), "cache", "/x");
  // The pin is the only refusal, although the target /x is given too: a root set by the
  // environment is refused without judging the target.
  EXPECT_EQ(refusalCodes(pinned), std::vector<std::string>{"root.pinned"});
  EXPECT_EQ(pinned.Refusals[0].Detail, "QUILLMOT_CACHE_HOME is set in the environment; unset it to choose a location here");
  EXPECT_EQ(pinned.From, "");

  // A refused plan moves nothing.
  Plan same = PlanMove(Background(), "state", state.string());
  // An Error tests true on failure. Move looks at the plan's refusals itself and puts the first
  // one's detail in its message, so a caller that skips OK() still moves nothing.
  Error e = Move(Background(), nullptr, same);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "storage: move refused: that is where it already is");
  // The refusal comes before the journal is written, so nothing is left that would hold back a
  // later move.
  Journal j;
  EXPECT_FALSE(PendingMove(j));
}

TEST_F(MoveTest, FreeSpaceAndTheRecordedTarget) {
  const fs::path state = dir() / "state";
  configure("state = \"" + state.string() + "\"\n");
  WriteFile(state / "sessions" / "big.jsonl", std::string(10 << 20, 'x'));
  {
    // The reader reports 100 MiB free. The data takes 10 MiB and the headroom 256 MiB, so the move
    // needs 266 MiB and is refused.
    ScopedVolumeReader vols([](const std::string& p) { return Volume{p, 100 << 20, 1 << 30}; });
    Plan p = PlanMove(Background(), "state", (dir() / "small").string());
    EXPECT_EQ(p.Bytes, 10 << 20);
    EXPECT_EQ(p.Need, (10 << 20) + kMoveHeadroom);
    ASSERT_EQ(refusalCodes(p), std::vector<std::string>{"target.too_small"});
    EXPECT_EQ(p.Refusals[0].Detail, "that drive has 100 MB free; the move needs 266 MB");
  }
  {
    // A volume that reports nothing free never refuses.
    ScopedVolumeReader vols([](const std::string& p) { return Volume{p, 0, 0}; });
    EXPECT_TRUE(PlanMove(Background(), "state", (dir() / "small").string()).OK());
  }
  // "~" is the user's home folder, where the configuration will point.
  Plan tilde = PlanMove(Background(), "state", "~/Q");
  EXPECT_EQ(tilde.To, (home() / "Q").string());
  // The scoped readers have ended, so this plan goes by the real drive, which needs about 266 MiB
  // free unless it reports nothing.
  ASSERT_TRUE(tilde.OK()) << tilde.Refusals[0].Detail;
  ASSERT_FALSE(Move(Background(), nullptr, tilde));
  // The saved location is read back through the configuration, which shows that the plan's
  // expanded path and the recorded one name the same folder.
  EXPECT_EQ(config::storageRootDir("state"), (home() / "Q").string());
  EXPECT_EQ(ReadFile(home() / "Q" / "sessions" / "big.jsonl").size(), size_t{10 << 20});
}

TEST_F(MoveTest, MovingTheStateRootCarriesOnlyItsOwnEntries) {
  const fs::path state = stateWithData();
  WriteFile(userConfig().parent_path() / ".env", "SECRET_KEY=sk-never-in-config\n", 0600);
  // Taken before the move, since the source entries are gone afterwards and the copies could no
  // longer be compared with them.
  const auto before = tree(state);
  const fs::path to = dir() / "new-state";
  Plan p = PlanMove(Background(), "state", to.string());
  ASSERT_TRUE(p.OK()) << p.Refusals[0].Detail;
  // Five files lie in the folder, but notes.txt is not counted.
  EXPECT_EQ(p.Files, 4);
  ASSERT_FALSE(Move(Background(), recorder(), p));
  // Owned entries moved; the folder's other files stay.
  auto moved = tree(to);
  EXPECT_EQ(moved.size(), 4u);
  // at() throws for a path the source never had, so a stray file in the target fails the test too.
  for (const auto& [rel, body] : moved) EXPECT_EQ(before.at(rel), body) << rel;
  EXPECT_EQ(tree(state), (std::map<std::string, std::string>{{"notes.txt", "not state's"}}));
  // The mode 0600 given to the source file has to survive the copy; a copy made with default
  // permissions would open a private session to others.
  EXPECT_EQ(fs::status(to / "sessions" / "sub" / "c.jsonl").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto m = ReadMarker(to.string());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Root, "state");
  // The marker also records where the data came from, not just which root it belongs to.
  EXPECT_EQ(m->From, state.string());
  EXPECT_EQ(config::storageRootDir("state"), to.string());
  const std::string cfg = ReadFile(userConfig());
  EXPECT_NE(cfg.find(to.string()), std::string::npos);
  // The move rewrites the configuration, and the neighbouring .env must not leak into it.
  EXPECT_EQ(cfg.find("sk-never-in-config"), std::string::npos);
  // With the old data fully removed there is nothing left to report, so the journal goes as well.
  // A move that keeps part of the source leaves it at "done" instead.
  EXPECT_FALSE(fs::exists(journalPath()));
  // Progress: one call per copied file, then the phases.
  EXPECT_EQ(phases(), (std::vector<std::string>{"copying", "copying", "copying", "copying", "verifying", "committed",
                                                "done"}));
  // Handled bytes reach the planned total of 3009, so a bar drawn from these calls ends full.
  EXPECT_EQ(calls_.back().handled, p.Bytes);
  EXPECT_EQ(calls_.back().detail, "");
}

TEST_F(MoveTest, ACacheMoveLeavesOtherRootsData) {
  // The cache root shares its folder with the lock folders and the worktrees.
  const fs::path cache = home() / ".cache" / "quillmot";
  // The worktrees root is placed inside the cache folder on purpose, so moving one root meets
  // another root's data below it.
  configure("cache = \"" + cache.string() + "\"\nworktrees = \"" + (cache / "worktrees").string() + "\"\n");
  // A precondition of the test: if the lock folders lived elsewhere, the check that they stay
  // would prove nothing.
  ASSERT_EQ(config::storageRootDir("locks"), cache.string());
  WriteFile(cache / "updates" / "release.zip", "zip");
  // An open catalog's files change under any copy: they are left out, and
  // the catalog is built again in the new folder.
  WriteFile(cache / "history-search" / "v1.sqlite", "db");
  WriteFile(cache / "history-search" / "v1.sqlite-wal", "wal");
  WriteFile(cache / "worktrees" / "wt1" / "file", "worktree");
  WriteFile(cache / "workspace-leases" / "l.json", "lease");
  WriteFile(cache / "repair-mutation-locks" / "x.lock", "");
  const fs::path to = dir() / "new-cache";
  Plan p = PlanMove(Background(), "cache", to.string());
  ASSERT_TRUE(p.OK()) << p.Refusals[0].Detail;
  // The plan counts release.zip and both catalog files, though only release.zip arrives: the count
  // covers what the root owns, not what is copied.
  EXPECT_EQ(p.Files, 3);
  ASSERT_FALSE(Move(Background(), recorder(), p));
  EXPECT_EQ(tree(to), (std::map<std::string, std::string>{{"updates/release.zip", "zip"}}));
  // The catalog files are missing here too: they are removed from the source without having been
  // copied, while the lock, lease and worktree files stay.
  EXPECT_EQ(tree(cache), (std::map<std::string, std::string>{{"repair-mutation-locks/x.lock", ""},
                                                             {"workspace-leases/l.json", "lease"},
                                                             {"worktrees/wt1/file", "worktree"}}));
  // An empty detail means the old data was removed in full; the entries of other roots do not
  // count as leftovers.
  EXPECT_EQ(calls_.back().detail, "");
}

TEST_F(MoveTest, DataWrittenToTheSourceDuringTheMoveIsKept) {
  const fs::path state = stateWithData();
  const fs::path to = dir() / "new-state";
  Plan p = PlanMove(Background(), "state", to.string());
  ASSERT_TRUE(p.OK());
  // Runs inside Move, on its thread of control, so the writes land exactly between the commit and
  // the removal of the old data.
  Progress writeLate = [&](std::string_view phase, int64_t h, int64_t t, int64_t f, std::string_view d) {
    calls_.push_back({std::string(phase), h, t, f, std::string(d)});
    if (phase == "committed") {
      // After the copy was verified: a new session and a changed one.
      WriteFile(state / "sessions" / "late.jsonl", "late");
      WriteFile(state / "sessions" / "b.jsonl", "bbb and more");
    }
  };
  // Finding newer data is not an error: the new location is already in force, and only the
  // clean-up is cut short.
  ASSERT_FALSE(Move(Background(), writeLate, p));
  EXPECT_EQ(ReadFile(state / "sessions" / "late.jsonl"), "late");
  EXPECT_EQ(ReadFile(state / "sessions" / "b.jsonl"), "bbb and more");
  // Removal is decided file by file: a.jsonl still matches its copy and goes, while the new and
  // the changed file stay.
  EXPECT_FALSE(fs::exists(state / "sessions" / "a.jsonl"));
  EXPECT_EQ(calls_.back().phase, "done");
  // The user is never sent to delete a folder that holds what the copy lacks.
  const std::string& detail = calls_.back().detail;
  EXPECT_EQ(detail.find("deleted by hand"), std::string::npos) << detail;
  EXPECT_TRUE(detail.starts_with("moved; the old folder was kept because " + (state / "sessions").string()))
      << detail;
  Journal j;
  // "done" does not count as unfinished, so the journal can stay on disk with its note and not
  // block another move.
  EXPECT_FALSE(PendingMove(j));
  EXPECT_NE(ReadFile(journalPath()).find("\"phase\": \"done\""), std::string::npos);
}

TEST_F(MoveTest, AnInterruptedMoveResumesAndAWrongCopyIsCopiedAgain) {
  const fs::path state = stateWithData();
  const fs::path to = dir() / "new-state";
  Plan p = PlanMove(Background(), "state", to.string());
  ASSERT_TRUE(p.OK());
  // Cancelled after the first file.
  auto [ctx, cancel] = WithCancel(Background());
  // Cancels from within the first progress call, so the move stops with copying begun and nothing
  // committed.
  Progress stopAfterOne = [&, c = cancel](std::string_view, int64_t, int64_t, int64_t, std::string_view) { c(); };
  Error e = Move(ctx, stopAfterOne, p);
  ASSERT_TRUE(e);
  EXPECT_TRUE(Is(e, ErrMoveInterrupted)) << e.Message();
  Journal j;
  ASSERT_TRUE(PendingMove(j));
  EXPECT_EQ(j.Phase, "copying");
  EXPECT_EQ(j.To, to.string());
  // The configuration changes only at commit, so after an early stop the program still uses the
  // complete old folder.
  EXPECT_EQ(config::storageRootDir("state"), state.string());

  // A copy of the right size with other bytes fails the verification once.
  WriteFile(to / "sessions" / "b.jsonl", "XXX");
  Plan again = PlanMove(Background(), "state", to.string());
  ASSERT_TRUE(again.OK()) << again.Refusals[0].Detail;  // the occupied target resumes
  // Drops earlier calls so that the count of "copying" below belongs to the second run alone.
  calls_.clear();
  e = Move(Background(), recorder(), again);
  ASSERT_TRUE(e);
  // "XXX" has the same three bytes of length as "bbb", so the file is taken as already copied and
  // only the hash comparison exposes it.
  EXPECT_EQ(e.Message(), "verify sessions/b.jsonl: the copy does not match the original");
  // Files already there were not copied again.
  const auto seen = phases();
  EXPECT_LT(std::count(seen.begin(), seen.end(), "copying"), 4);

  Plan third = PlanMove(Background(), "state", to.string());
  ASSERT_TRUE(third.OK());
  // Succeeds only because the failed verification did not leave the wrong copy to be accepted
  // again: b.jsonl is copied afresh from the source, which is still whole.
  ASSERT_FALSE(Move(Background(), nullptr, third));
  EXPECT_EQ(ReadFile(to / "sessions" / "b.jsonl"), "bbb");
  EXPECT_FALSE(PendingMove(j));
}

TEST_F(MoveTest, OneMoverAtATimeAndAnUnfinishedJournalFinishesFirst) {
  const fs::path state = stateWithData();
  const fs::path to = dir() / "new-state", other = dir() / "other";
  Plan p = PlanMove(Background(), "state", to.string());
  ASSERT_TRUE(p.OK());
  {
    // The claim lives in this block and is freed at its end; held any longer, it would make the
    // later claims fail for the wrong reason.
    auto held = ClaimMove(p);
    ASSERT_TRUE(held) << held.error().Message();
    // A second claim, in this process or another, waits for nothing: refused.
    auto second = ClaimMove(p);
    ASSERT_FALSE(second);
    EXPECT_TRUE(Is(second.error(), ErrMoveRunning));
  }
  // A mover that stopped mid-copy leaves its journal: only that move may run.
  auto [ctx, cancel] = WithCancel(Background());
  Progress stop = [c = cancel](std::string_view, int64_t, int64_t, int64_t, std::string_view) { c(); };
  ASSERT_TRUE(Move(ctx, stop, p));
  auto elsewhere = ClaimMove(PlanMove(Background(), "state", other.string()));
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(Is(elsewhere.error(), ErrMoveRunning));
  // Both kinds of refusal carry ErrMoveRunning, so the text is what shows that the journal, not a
  // held lock, refused this claim, and it tells the user which move to finish.
  EXPECT_NE(elsewhere.error().Message().find("move state to that folder again"), std::string::npos);
  Plan again = PlanMove(Background(), "state", to.string());
  auto resume = ClaimMove(again);
  ASSERT_TRUE(resume) << resume.error().Message();
  // Move runs while the test holds the claim: the caller takes the right to move and Move does not
  // ask for it again.
  ASSERT_FALSE(Move(Background(), nullptr, again));
  // resume lives until the end of the test, so without this the last claim would meet a held lock.
  resume->Release();

  // A journal left at "committed" with the location already recorded holds nothing back.
  Journal j{"state", state.string(), to.string(), "committed", DefaultClock().Now(), {}};
  // Imitates a mover that stopped after saving the location but before clearing up. The finished
  // move above has already pointed the configuration at the journal's target.
  WriteFile(journalPath(), encodeJournal(j));
  Journal pending;
  ASSERT_TRUE(PendingMove(pending));
  auto next = ClaimMove(PlanMove(Background(), "state", other.string()));
  ASSERT_TRUE(next) << next.error().Message();
  // The leftover journal is settled by the time the claim is granted, so the new move starts with
  // none pending.
  EXPECT_FALSE(PendingMove(pending));
}

TEST_F(MoveTest, ATargetHoldingTheDataIsAdopted) {
  const fs::path state = stateWithData();
  const fs::path there = dir() / "there";
  WriteFile(there / "sessions" / "x.jsonl", "xx");
  // The marker is what makes the occupied folder acceptable: it names the same root as the plan,
  // so the data there is taken as that root's own.
  ASSERT_FALSE(WriteMarker(there.string(), "state", ""));
  Plan p = PlanMove(Background(), "state", there.string());
  ASSERT_TRUE(p.OK());
  EXPECT_TRUE(p.Adopt);
  // For an adoption Bytes measures what the target holds, the two bytes of x.jsonl. Nothing is
  // copied, so Need is the headroom alone, and Stays counts what remains in the old folder.
  EXPECT_EQ(p.Bytes, 2);
  EXPECT_EQ(p.Need, kMoveHeadroom);
  EXPECT_GT(p.Stays, 0);
  ASSERT_FALSE(Move(Background(), recorder(), p));
  EXPECT_EQ(phases(), (std::vector<std::string>{"adopting", "done"}));
  EXPECT_EQ(config::storageRootDir("state"), there.string());
  // Adopting only changes the location; the old data is neither merged nor removed.
  EXPECT_TRUE(fs::exists(state / "sessions" / "a.jsonl"));
  EXPECT_FALSE(fs::exists(journalPath()));
  // A marker naming another root: occupied by something else.
  ASSERT_FALSE(WriteMarker(there.string(), "cache", ""));
  // The adoption made there the current location. Pointing the root back is needed, or the plan
  // would be refused as target.same before the marker mattered.
  configure("state = \"" + state.string() + "\"\n");
  EXPECT_EQ(refusalCodes(PlanMove(Background(), "state", there.string())),
            std::vector<std::string>{"target.not_empty"});
}

TEST(MoveTextTest, HumanBytesAndTheJournal) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {-5, "-5 B"},          {1023, "1023 B"},         {1024, "1.0 KB"},          {1536, "1.5 KB"},
      {102400, "100 KB"},    {1048575, "1024 KB"},     {268435456, "256 MB"},     {int64_t{1} << 60, "1024 PB"},
  };
  // The unit is picked before rounding: 1048575 is just under 1 MB, so it stays in KB and 1023.999
  // rounds to 1024. Small values keep one decimal, 100 KB has none, and PB is the largest unit, so
  // 2^60 gives 1024 PB.
  for (const auto& [n, want] : cases) EXPECT_EQ(HumanBytes(n), want) << n;
  Journal j{"state", "/a", "/b", "copying", Time(std::chrono::seconds(1767225600)), Time(std::chrono::seconds(1767225601))};
  const std::string text = encodeJournal(j);
  EXPECT_TRUE(text.starts_with("{\n  \"root\": \"state\",\n  \"from\": \"/a\",\n  \"to\": \"/b\",\n  \"phase\": \"copying\""))
      << text;
  auto back = decodeJournal(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Started, j.Started);
  // A time that cannot be read fails the whole journal instead of becoming a zero time, and valid
  // JSON that is not an object is refused as well.
  EXPECT_FALSE(decodeJournal("{\"started\": \"yesterday\"}"));
  EXPECT_FALSE(decodeJournal("[1]"));
}

// ---- Crash rounds: a move killed anywhere and run again ends with every file in place once.

void configureIn(const fs::path& quillmotHome, const fs::path& state) {
  // Takes its folders as arguments because the crash fixture does not share MoveTest's helpers.
  WriteFile(quillmotHome / "config.toml", "default_model = \"a/b\"\n\n[storage]\nstate = \"" + state.string() + "\"\n",
            0600);
  config::InvalidateStorageDirs();
}

// The body of the child process: it plans and runs one move, counting steps, and is killed when
// the count reaches the step chosen by the parent. The parent passes the folders through
// environment variables.
TEST(MoveCrashChild, Mover) {
  if (testing::ChildRole() != "storage-mover") GTEST_SKIP() << "runs only as a crash-test child";
  // Points this process at the parent's test home, so both work on the same configuration and
  // journal. It must come before planning, and the invalidation drops locations cached earlier.
  platform::ScopedUserDirs dirs(config::testenv::QueriesFor(platform::Getenv("QM_MOVE_HOME")));
  config::InvalidateStorageDirs();
  testing::KillAtStep at;
  // One step before and one after each rename, so a kill can land with only the temporary file
  // written, or with the file in place but nothing done since. at is declared first because the
  // seam refers to it until it is destroyed.
  fileutil::ScopedMoveSeams seams([&](const fs::path& from, const fs::path& to) {
    at.Step();
    auto r = fileutil::SystemRename(from, to);
    at.Step();
    return r;
  });
  testing::ChildReport("start");
  Plan p = PlanMove(Background(), "state", platform::Getenv("QM_MOVE_TO"));
  ASSERT_TRUE(p.OK()) << p.Refusals[0].Detail;
  // Progress calls are steps too, which puts kills at the phase changes as well as around renames.
  Error e = Move(Background(), [&](std::string_view, int64_t, int64_t, int64_t, std::string_view) { at.Step(); }, p);
  ASSERT_FALSE(e) << e.Message();
  testing::ChildReport("steps " + std::to_string(at.steps()));
}

class MoveCrashTest : public config::testenv::ConfigEnvTest {};

TEST_F(MoveCrashTest, AMoveKilledInEachPhaseFinishesWhenRunAgain) {
  // A crash child must not start rounds of its own.
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  const fs::path state = dir() / "state", to = dir() / "to";
  std::map<std::string, std::string> data;
  // Lengths run 20, 27, 34 up to 55 and each file has its own letter, so a swapped, cut or mixed
  // copy cannot pass for the right one.
  for (int i = 0; i < 6; ++i) data["sessions/s" + std::to_string(i) + ".jsonl"] = std::string(20 + i * 7, 'a' + i);
  data["stats/2026-01-01.jsonl"] = "{}\n";
  // Each round starts from the same state, journal included; a leftover from the round before
  // would shift the steps and turn a fresh move into a resumed one.
  auto reset = [&] {
    fs::remove_all(state);
    fs::remove_all(to);
    fs::remove(quillmotHome() / "storage-move.json");
    for (const auto& [rel, body] : data) WriteFile(state / rel, body);
    configureIn(quillmotHome(), state);
  };
  const std::vector<std::pair<std::string, std::string>> env = {{"QM_MOVE_HOME", home().string()},
                                                                {"QM_MOVE_TO", to.string()}};
  // A whole run first, to count its steps.
  reset();
  // A step the run never reaches: it finishes and counts its steps.
  testing::CrashOutcome full = testing::RunCrashRound("MoveCrashChild.Mover", "storage-mover", env, 1 << 20,
                                                      std::chrono::seconds(30));
  ASSERT_TRUE(full.finished) << ::testing::PrintToString(full.reports);
  ASSERT_FALSE(full.reports.empty());
  // The last report reads like "steps 42"; dropping its first six characters leaves the number.
  const int steps = std::stoi(full.reports.back().substr(6));
  // Seven files and the three later phases give ten progress steps, so a count above ten shows
  // that renames are being counted as well.
  ASSERT_GT(steps, 10);
  std::set<std::string> phasesSeen;
  for (int step = 1; step <= steps; ++step) {
    reset();
    testing::CrashOutcome out = testing::RunCrashRound("MoveCrashChild.Mover", "storage-mover", env, step,
                                                       std::chrono::seconds(30));
    // The full run reached this step from the same starting state, so a child that finishes
    // instead means the steps are no longer repeatable.
    ASSERT_TRUE(out.killed) << "step " << step;
    // The child may have saved the new location in the file, which this process cannot see while
    // it holds cached locations.
    config::InvalidateStorageDirs();
    Journal j;
    // "none" covers a kill before the journal was written and one after it was finished or
    // removed.
    phasesSeen.insert(PendingMove(j) ? j.Phase : "none");
    // Run again as a user would: plan, then move when the plan allows it.
    Plan p = PlanMove(Background(), "state", to.string());
    if (p.OK()) {
      Error e = Move(Background(), nullptr, p);
      ASSERT_FALSE(e) << "step " << step << ": " << e.Message();
      // Checked only when the move ran again. After target.same no second clean-up takes place, so
      // parts of the source may rightly remain.
      EXPECT_FALSE(fs::exists(state / "sessions")) << "step " << step;
    } else {
      // Killed after the new location was saved: the root is there already.
      ASSERT_EQ(refusalCodes(p), std::vector<std::string>{"target.same"}) << "step " << step;
    }
    EXPECT_EQ(config::storageRootDir("state"), to.string()) << "step " << step;
    // Holds on both branches: once the new location is saved, the copy must already be complete,
    // even if the kill came right after.
    EXPECT_EQ(tree(to), data) << "step " << step;
    // The source, where anything is left of it, is the same data.
    for (const auto& [rel, body] : tree(state)) EXPECT_EQ(data.at(rel), body) << "step " << step << " " << rel;
  }
  // The kills landed in every phase the journal records.
  for (const char* phase : {"none", "copying", "verifying", "committed"}) {
    // Guards the test itself: if a change moved the steps so that no kill hit some phase, the loop
    // could pass without covering it.
    EXPECT_TRUE(phasesSeen.contains(phase)) << phase << " seed " << testing::CrashSeed();
  }
}

}  // namespace
}  // namespace qm::storage
