// The folder maintenance under SIGKILL: a child moves a recovery branch to
// the trash, renames an overlong transcript, or imports a legacy folder, and
// is killed at each of its write steps and at random moments. After the next
// start-up pass (and, for the import, the next import) every session exists
// exactly once, live or published, with all its companions and its
// revision; no stage with a pending file is left; a second pass changes
// nothing.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "store/legacy.h"
#include "store/load.h"
#include "store/maintenance_test.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/reconcile.h"
#include "store/recovery.h"
#include "store/store_crash_test.h"
#include "store/store_test.h"
#include "store/trash.h"
#include "testing/child_process.h"
#include "testing/crash_harness.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace qm::store {
namespace {

namespace fs = std::filesystem;
using namespace testmsg;
using testing::IsOk;

// The stem has 230 characters, so even with .guardian.jsonl.cursor, 22 more, the file name is 252
// long and stays within the 255 that common file systems allow.
const std::string kLongStem = std::string(226, 'o') + "-old";
const std::string kBranch = "s-recovery-a";

// ---- Fixtures, the same in the child and the checker

void BuildTrashFixture(const fs::path& f) {
  testfix::SaveSession((f / "s.jsonl").string(), Conversation(4));
  const std::string b = (f / (kBranch + ".jsonl")).string();
  testfix::MakeBranch(b, Conversation(2), "s", DefaultClock().Now() - std::chrono::hours(48));
  testing::WriteFile(SessionGoalState(b), "{}");
  testing::WriteFile(SessionOutputsDir(b) + "/spill.txt", "spill");
  testing::WriteFile(SessionCheckpointsDir(b) + "/x", "ckpt");
  // FileSubagentLister compares the whole content of this file with the parent stem, so both sa_1
  // files belong to the branch and have to move with it.
  testing::WriteFile(f / "subagents" / "sa_1.meta.json", kBranch);
  testing::WriteFile(f / "subagents" / "sa_1.jsonl", "{}");
}

void BuildOverlongFixture(const fs::path& f) {
  const std::string old_path = (f / (kLongStem + ".jsonl")).string();
  testfix::SaveSession(old_path, Conversation(3));
  testing::WriteFile(SessionContext(old_path), "{}");
  testing::WriteFile(SessionGuardianLog(old_path), "");
  testing::WriteFile(SessionGuardianLog(old_path) + ".cursor", "0");
  testing::WriteFile(SessionOutputsDir(old_path) + "/spill.txt", "spill");
  // This session names the overlong one as its parent, so the rename must also rewrite the parent
  // id here; CheckOverlong reads it back.
  testfix::MakeBranch((f / "child.jsonl").string(), Conversation(1), kLongStem, DefaultClock().Now());
}

struct ImportPaths {
  fs::path src, dst, ws, ws_sessions;
  explicit ImportPaths(const fs::path& f)
      : src(f / "old"), dst(f / "sessions"), ws(f / "ws"), ws_sessions(f / "ws-sessions") {}
  WorkspaceSessionResolver resolver() const {
    // Both strings are captured by value, so the resolver stays valid after the ImportPaths object
    // is gone.
    return
        [w = ws.string(), s = ws_sessions.string()](const std::string& root) { return root == w ? s : std::string(); };
  }
};

// Sessions the import brings: name -> (folder, first message).
std::map<std::string, std::pair<std::string, std::string>> ImportExpected(const ImportPaths& p) {
  // Only l1 has a meta file naming a workspace, and the resolver maps that root to ws-sessions.
  // The other four belong in the import's destination folder.
  return {{"l1.jsonl", {p.ws_sessions.string(), "log one"}},
          {"l2.jsonl", {p.dst.string(), "log two"}},
          {"l3.jsonl", {p.dst.string(), "log three"}},
          {"t1.jsonl", {p.dst.string(), "plain one"}},
          {"t2.jsonl", {p.dst.string(), "plain two"}}};
}

void BuildImportFixture(const fs::path& f) {
  ImportPaths p(f);
  fs::create_directories(p.ws);
  // The two events stand back to back with no line break between them, so the import can't rely on
  // one event per line here.
  testing::WriteFile(p.src / "l1.events.jsonl",
                     R"({"type":"user.message","text":"log one"}{"type":"model.final","content":"a"})");
  testing::WriteFile(p.src / "l1.meta.json", "{\"workspace\":\"" + p.ws.string() + "\",\"summary\":\"One\"}");
  testing::WriteFile(p.src / "l2.events.jsonl", R"({"type":"user.message","text":"log two"})");
  testing::WriteFile(p.src / "l3.events.jsonl", R"({"type":"user.message","text":"log three"})");
  testing::WriteFile(p.src / "t1.jsonl", "{\"role\":\"user\",\"content\":\"plain one\"}\n");
  testing::WriteFile(p.src / "t2.jsonl", "{\"role\":\"user\",\"content\":\"plain two\"}\n");
}

// ---- The children

TEST(StoreMaintenanceCrashChild, Worker) {
  // The role is set only in a process started for a crash round, so an ordinary test run skips
  // this test.
  const std::string role = testing::ChildRole();
  if (!role.starts_with("maint-")) GTEST_SKIP() << "runs only as a crash-test child";
  const fs::path f = platform::Getenv("QM_MAINT_DIR");
  // The lister is process state and the child is a process of its own, so the one installed by the
  // checker doesn't reach it.
  testfix::ScopedSubagentLister subagents(testfix::FileSubagentLister());
  testcrash::KillAtWriteStep killer;
  testing::ChildReport("start");
  Error err;
  if (role == "maint-trash") {
    err = ErrorOf(trashCoveredRecoveryBranch((f / (kBranch + ".jsonl")).string(), f.string(), true));
  } else if (role == "maint-overlong") {
    err = ErrorOf(ReconcileSessionSidecars(f.string()));
  } else {
    ImportPaths p(f);
    err = MigrateLegacySessions(p.src.string(), p.dst.string(), p.resolver()).err;
  }
  // An error ends the child here, before "done" is reported.
  ASSERT_FALSE(err) << err.Message();
  testing::ChildReport("done");
}

// ---- The checks

// Every file below root with its content (folders by name), for "changes nothing".
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    // A folder gets a fixed marker, so only its presence is compared. Modification times aren't
    // recorded and a changed one doesn't count as a difference.
    out[rel] = e.is_regular_file() ? testing::ReadFile(e.path()) : "<dir>";
  }
  return out;
}

// Two hours ahead of the real clock, so a file written just before the kill already looks about
// two hours old to the pass.
Time Later() { return DefaultClock().Now() + std::chrono::hours(2); }

void StartUpPass(const fs::path& folder) {
  // Temporary files of killed writers count as an hour old by then.
  ScopedMaintenanceClock clock(Later());
  (void)ReconcileCleanupPending(folder.string(), nullptr);
}

// Compares in both directions: the first loop finds entries changed or removed, the second finds
// entries created. The snapshot covers all of root, not just the folders passed over, so for an
// import a change to the source folder shows up too.
void ExpectSecondPassChangesNothing(const fs::path& root, const std::vector<fs::path>& folders) {
  const auto before = Tree(root);
  for (const auto& f : folders) StartUpPass(f);
  const auto after = Tree(root);
  for (const auto& [k, v] : before) {
    auto it = after.find(k);
    EXPECT_TRUE(it != after.end() && it->second == v) << "a second pass changed or removed " << k;
  }
  for (const auto& [k, v] : after) EXPECT_TRUE(before.contains(k)) << "a second pass created " << k;
}

void CheckTrash(const fs::path& f, int64_t revision) {
  testfix::ScopedSubagentLister subagents(testfix::FileSubagentLister());
  StartUpPass(f);
  // Before anything reads the sessions: a load may repair what a kill left.
  ExpectSecondPassChangesNothing(f, {f});
  // A trash item is a folder named after the transcript, and the transcript keeps its name inside:
  // .trash/s-recovery-a.jsonl/s-recovery-a.jsonl.
  const fs::path item = f / ".trash" / (kBranch + ".jsonl");
  const bool live = fs::exists(f / (kBranch + ".jsonl"));
  const bool published = fs::exists(item / (kBranch + ".jsonl"));
  ASSERT_NE(live, published) << "the branch must exist exactly once";
  // The transcript decides where the session lives. Its companions have the same relative names in
  // both places, so the loop can demand each one at home and its absence at the other place.
  const fs::path home = live ? f : item;
  const fs::path other = live ? item : f;
  for (const std::string& n : {kBranch + ".jsonl.meta", kBranch + ".events.jsonl", kBranch + ".display-index.json",
                               kBranch + ".goal-state.json", kBranch + ".outputs/spill.txt", kBranch + ".ckpt/x",
                               std::string("subagents/sa_1.jsonl"), std::string("subagents/sa_1.meta.json")}) {
    EXPECT_TRUE(fs::exists(home / n)) << n << (live ? " live" : " published");
    EXPECT_FALSE(fs::exists(other / n)) << n << " split";
  }
  auto meta = LoadBranchMeta((home / (kBranch + ".jsonl")).string());
  ASSERT_THAT(meta, IsOk());
  // The revision was read before the child started: moving a session must not count as a new save
  // of its content.
  EXPECT_EQ(meta->meta.Revision, revision);
  if (published) {
    EXPECT_TRUE(fs::exists(item / kRecoveryTrashMetaName));
  }
  // A child killed early may leave the branch live with no trash folder at all, which is a valid
  // outcome.
  if (fs::exists(f / ".trash")) {
    // Looks at every item and not just the expected one, since an unfinished stage may have a
    // different name.
    for (const auto& e : fs::directory_iterator(f / ".trash")) {
      EXPECT_FALSE(fs::exists(e.path() / kRecoveryTrashPendingName)) << e.path() << " kept its pending file";
    }
  }
  EXPECT_TRUE(fs::exists(f / "s.jsonl"));
}

// Unlike the trash move, this job has a single valid outcome. The start-up pass does the same
// rename as the child, so the new name must exist however early the child was killed.
void CheckOverlong(const fs::path& f, int64_t revision) {
  StartUpPass(f);
  ExpectSecondPassChangesNothing(f, {f});
  const std::string old_path = (f / (kLongStem + ".jsonl")).string();
  const std::string new_stem = recoveryParentStem(kLongStem);
  const std::string new_path = (f / (new_stem + ".jsonl")).string();
  ASSERT_TRUE(fs::exists(new_path));
  EXPECT_FALSE(fs::exists(old_path));
  for (const char* suffix : {".events.jsonl", ".display-index.json", ".context.json", ".guardian.jsonl",
                             ".guardian.jsonl.cursor", ".jsonl.meta"}) {
    EXPECT_TRUE(fs::exists(f / (new_stem + suffix))) << suffix;
    EXPECT_FALSE(fs::exists(f / (kLongStem + suffix))) << suffix << " left behind";
  }
  // The outputs folder is the exception: it stays under the old stem while the companions above
  // take the new one.
  EXPECT_TRUE(fs::exists(SessionOutputsDir(old_path) + "/spill.txt"));
  auto meta = LoadBranchMeta(new_path);
  ASSERT_THAT(meta, IsOk());
  EXPECT_EQ(meta->meta.ID, new_stem);
  EXPECT_EQ(meta->meta.Revision, revision);
  EXPECT_EQ(LoadBranchMeta((f / "child.jsonl").string())->meta.ParentID, new_stem);
  EXPECT_EQ((*LoadSession(new_path))->Snapshot(), Conversation(3));
}

void CheckImport(const fs::path& f) {
  ImportPaths p(f);
  // The repeated import has to finish what the killed child left undone, so its files count
  // towards the checks below.
  auto again = MigrateLegacySessions(p.src.string(), p.dst.string(), p.resolver());
  EXPECT_FALSE(again.err) << again.err.Message();
  StartUpPass(p.dst);
  StartUpPass(p.ws_sessions);
  ExpectSecondPassChangesNothing(f, {p.dst, p.ws_sessions});
  for (const auto& [name, where] : ImportExpected(p)) {
    int copies = 0;
    for (const fs::path& d : {p.dst, p.ws_sessions}) copies += fs::exists(d / name) ? 1 : 0;
    // Counting over both folders catches a lost session (0) and one brought in twice (2). The load
    // that follows uses the expected folder, so a single copy in the wrong place fails as well.
    EXPECT_EQ(copies, 1) << name;
    auto s = LoadSession((fs::path(where.first) / name).string());
    ASSERT_THAT(s, IsOk()) << name;
    ASSERT_FALSE((*s)->Snapshot().empty()) << name;
    EXPECT_EQ((*s)->Snapshot()[0].Content, where.second) << name;
  }
  for (const fs::path& d : {p.dst, p.ws_sessions}) {
    if (!fs::exists(d)) continue;
    for (const auto& e : fs::directory_iterator(d)) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    }
  }
  EXPECT_TRUE(fs::exists(p.dst / ".legacy-imported.v3-jsonl"));
  // A further import finds nothing left to bring over.
  EXPECT_EQ(MigrateLegacySessions(p.src.string(), p.dst.string(), p.resolver()).count, 0);
}

int Rounds(int base) {
  const std::string s = platform::Getenv("QM_CRASH_ROUNDS");
  // The variable can only raise the number of rounds: with a base of 200, "1000" gives 1000, while
  // "50" or text that isn't a number gives 200.
  return s.empty() ? base : std::max(base, std::atoi(s.c_str()));
}

struct Plan {
  std::string role;
  int step = 0;  // 0: a random moment
};

TEST(StoreMaintenanceCrashTest, KilledMaintenanceLosesNoSession) {
  // A child must not start rounds of its own.
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  const uint32_t seed = testing::CrashSeed();
  SCOPED_TRACE("QM_CRASH_SEED=" + std::to_string(seed));
  const std::vector<std::string> roles = {"maint-trash", "maint-overlong", "maint-import"};
  // Every write step of each job, found by running until a child finishes on its own.
  std::vector<Plan> plans;
  const int random_rounds = Rounds(200);
  // The roles take turns: 200 rounds give 67 for the trash, 67 for the overlong name and 66 for
  // the import.
  for (int i = 0; i < random_rounds; ++i) plans.push_back({roles[i % roles.size()], 0});
  std::atomic<int> killed{0};
  std::atomic<int> step_rounds{0};
  // Runs one child in a folder of its own and checks what it leaves. The result is true when the
  // child finished unkilled, which tells the step loop that it has gone past the job's last write
  // step.
  auto runRound = [&](const Plan& plan, std::chrono::microseconds delay) -> bool {
    testing::MemoryTempDir dir;
    const fs::path f = dir.Path();
    int64_t revision = 0;
    if (plan.role == "maint-trash") {
      BuildTrashFixture(f);
      // Taken before the child runs, as the value the checks compare with.
      revision = LoadBranchMeta((f / (kBranch + ".jsonl")).string())->meta.Revision;
    } else if (plan.role == "maint-overlong") {
      BuildOverlongFixture(f);
      revision = LoadBranchMeta((f / (kLongStem + ".jsonl")).string())->meta.Revision;
    } else {
      BuildImportFixture(f);
    }
    auto out = testing::RunCrashRound("StoreMaintenanceCrashChild.Worker", plan.role, {{"QM_MAINT_DIR", f.string()}},
                                      plan.step, delay);
    // gtest keeps traces per thread, so this one labels just the failures of this round.
    SCOPED_TRACE(plan.role + " step " + std::to_string(plan.step) + " delay_us " + std::to_string(delay.count()));
    EXPECT_TRUE(out.finished || out.killed) << "the child failed on its own";
    if (out.killed) ++killed;
    if (plan.role == "maint-trash") {
      CheckTrash(f, revision);
    } else if (plan.role == "maint-overlong") {
      CheckOverlong(f, revision);
    } else {
      CheckImport(f);
    }
    return out.finished;
  };
  // Each job killed at its first, second, ... write step until it runs through.
  {
    std::vector<std::jthread> workers;
    for (const auto& role : roles) {
      workers.emplace_back([&, role] {
        // A job with 12 write steps is killed in rounds 1 to 12 and finishes in round 13, which
        // ends the loop. The limit of 400 stops a job that never runs through, and a failure in
        // any thread ends the others' loops too.
        for (int step = 1; step < 400 && !::testing::Test::HasFailure(); ++step) {
          ++step_rounds;
          if (runRound({role, step}, std::chrono::microseconds(0))) break;
        }
      });
    }
  }
  {
    // Must stay equal to the number of roles. Plan r has role r % 3 and worker w takes plans w, w
    // + 3, w + 6, so a worker keeps to one role and a single thread runs CheckTrash. The sub-agent
    // lister set there is shared by the process: with two such threads, the end of one round would
    // clear it under the other.
    constexpr int kWorkers = 3;
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        // A generator per worker needs no lock and makes the delays repeatable from the seed,
        // whatever the order in which the threads run.
        std::mt19937 rng(seed + 31 * w);
        for (size_t r = w; r < plans.size() && !::testing::Test::HasFailure(); r += kWorkers) {
          runRound(plans[r], std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(rng)));
        }
      });
    }
  }
  // The jthreads joined at the end of their blocks, so the counters are final here.
  std::printf("killed the maintenance in %d of %zu rounds (%d at write steps)\n", killed.load(),
              plans.size() + step_rounds.load(), step_rounds.load());
}

}  // namespace
}  // namespace qm::store
