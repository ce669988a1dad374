// Checkpoints on the tool path: an edit_file of a 1 MiB file with its
// pre-image and after-image captured, beside the same edit without an
// observer; and the start of a turn (its checkpoint written, retention and
// the blob quota measured) over 100 checkpoints holding 5,000 blobs, beside a
// plain walk of the same blob folder. Folders live in /dev/shm when there is
// one, so the figures are the program's work rather than the disk's syncs.
// A code rewind of 200 files of 16 KiB (preview and commit, on the disk,
// syncs included) beside `git checkout` of the same files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "checkpoint/store.h"
#include "platform/heap.h"
#include "testing/temp_dir.h"
#include "tool_builtin/write_file.h"

namespace {

namespace fs = std::filesystem;
using namespace qm;

// The allocator as `quillmot serve` sets it up, for both runs alike.
const bool kSteadyHeap = [] {
  // Runs while the namespace's constants are initialized, so before main starts any benchmark.
  platform::SteadyLargeBlocks();
  return true;
}();

// Returns an empty folder with a ws folder inside. The path depends on the name alone and whatever
// is there is deleted first, so two benchmarks whose stores are in use together need different
// names.
fs::path benchRoot(const std::string& name) {
  std::error_code ec;
  fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  fs::path p = base / ("qm-checkpoint-bench-" + name);
  fs::remove_all(p, ec);
  fs::create_directories(p / "ws");
  return p;
}

// Lines are added until the text reaches 1 MiB, then it is cut to exactly 1,048,576 bytes. The 8
// bytes from offset 524,288 become MARKER_A, which occurs nowhere else in the text, so the edit's
// old_string has a single match. MARKER_B is as long, so swapping the two keeps the size.
std::string oneMiB() {
  std::string body;
  for (int i = 0; body.size() < (size_t{1} << 20); ++i) body += "line " + std::to_string(i) + " of the file\n";
  body.resize(size_t{1} << 20);
  body.replace(body.size() / 2, 8, "MARKER_A");
  return body;
}

void BM_EditFile1MiB(benchmark::State& state) {
  // Argument 0 is the reference run and 1 the captured one; each has a folder of its own.
  const bool observed = state.range(0) == 1;
  const fs::path root = benchRoot(observed ? "edit-observed" : "edit-plain");
  const std::string ws = (root / "ws").string();
  const std::string file = (root / "ws" / "f.txt").string();
  qm::testing::WriteFile(file, oneMiB());
  tool::builtin::WriterBinding binding;
  binding.workDir = ws;
  tool::builtin::EditFileTool edit(binding);
  auto store = checkpoint::New((root / "s.ckpt").string(), ws);
  auto observer = std::make_shared<checkpoint::StoreObserver>(store);
  int64_t turn = 0;
  bool forward = true;
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration opens a new turn, untimed, so its edit is captured under a checkpoint of its
    // own and not under one that already knows f.txt.
    store->Begin(turn, "edit", turn);
    ++turn;
    // The edits alternate between A to B and B to A. The file is never rewritten between
    // iterations, so repeating one direction would find no old_string the second time.
    const std::string args = forward ? R"({"path":"f.txt","old_string":"MARKER_A","new_string":"MARKER_B"})"
                                     : R"({"path":"f.txt","old_string":"MARKER_B","new_string":"MARKER_A"})";
    forward = !forward;
    state.ResumeTiming();
    auto change = edit.Preview(Background(), args);  // the pipeline previews either way
    // Has to come before Execute, which replaces the content that the pre-image keeps; the
    // after-image below can only be taken once the new content is on disk.
    if (observed && change) observer->BeforeMutationFromChange("edit_file", *change);
    auto out = edit.Execute(Background(), args);
    if (observed) observer->AfterMutation("f.txt", "edit_file");
    if (!out) state.SkipWithError(out.error().Message().c_str());
  }
  state.SetLabel(observed ? "captured" : "reference: no observer");
}
BENCHMARK(BM_EditFile1MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(60);

// The capture alone (pre-image and after-image of the same edit), the edit
// itself untimed: the difference the two runs above show, without the noise
// of a loaded machine on the edit's own work.
void BM_CaptureOf1MiBEditAlone(benchmark::State& state) {
  const fs::path root = benchRoot("capture-alone");
  const std::string ws = (root / "ws").string();
  qm::testing::WriteFile(root / "ws" / "f.txt", oneMiB());
  tool::builtin::WriterBinding binding;
  binding.workDir = ws;
  tool::builtin::EditFileTool edit(binding);
  auto store = checkpoint::New((root / "s.ckpt").string(), ws);
  auto observer = std::make_shared<checkpoint::StoreObserver>(store);
  int64_t turn = 0;
  bool forward = true;
  for (auto _ : state) {
    state.PauseTiming();
    store->Begin(turn, "edit", turn);
    ++turn;
    const std::string args = forward ? R"({"path":"f.txt","old_string":"MARKER_A","new_string":"MARKER_B"})"
                                     : R"({"path":"f.txt","old_string":"MARKER_B","new_string":"MARKER_A"})";
    forward = !forward;
    // Previewed while the timing is paused. The observer needs the resulting change, so a failed
    // preview ends the run.
    auto change = edit.Preview(Background(), args);
    if (!change) {
      state.SkipWithError(change.error().Message().c_str());
      break;
    }
    // The clock runs only for the two observer calls: it stops again around Execute, which must
    // happen between them for the after-image to differ from the pre-image.
    state.ResumeTiming();
    observer->BeforeMutationFromChange("edit_file", *change);
    state.PauseTiming();
    auto out = edit.Execute(Background(), args);
    state.ResumeTiming();
    observer->AfterMutation("f.txt", "edit_file");
    if (!out) state.SkipWithError(out.error().Message().c_str());
  }
  state.SetLabel("pre-image and after-image only");
}
BENCHMARK(BM_CaptureOf1MiBEditAlone)->Unit(benchmark::kMillisecond)->Iterations(60);

// The root is kept beside the store so that the reference walk can find the blob folder of that
// same store.
struct filled {
  fs::path root;
  checkpoint::TurnStorePtr store;
};

// Filled once, on first use, and shared by the two benchmarks below: 100 turns of 50 captures make
// the 5,000 blobs. Both call it before their loop, so the filling is not timed.
const filled& hundredCheckpoints() {
  static const filled f = [] {
    filled out;
    out.root = benchRoot("begin");
    const std::string ws = (out.root / "ws").string();
    out.store = checkpoint::New((out.root / "s.ckpt").string(), ws);
    for (int t = 0; t < 100; ++t) {
      out.store->Begin(t, "turn", t);
      for (int i = 0; i < 50; ++i) {
        diff::Change c;
        c.Path = "f" + std::to_string(i) + ".txt";
        // The turn and file numbers make every text different, as in "turn 3 file 7", so no two
        // captures have equal content.
        c.OldText = "turn " + std::to_string(t) + " file " + std::to_string(i) + "\n";
        // The old text comes from the change alone; no f0.txt to f49.txt is written to the
        // workspace here.
        out.store->CaptureBeforeFromChange({}, c);
      }
    }
    return out;
  }();
  return f;
}

void BM_BeginOver100CheckpointsAnd5000Blobs(benchmark::State& state) {
  const filled& f = hundredCheckpoints();
  // Starts well clear of the turns 0 to 99 already stored; 30 iterations use 1000 to 1029.
  int64_t turn = 1000;
  for (auto _ : state) f.store->Begin(turn++, "next", 0);
  // The product of the two filling loops, not a count taken from the folder.
  state.counters["blobs"] = 5000;
}
BENCHMARK(BM_BeginOver100CheckpointsAnd5000Blobs)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_ReferenceWalkOfTheBlobFolder(benchmark::State& state) {
  const filled& f = hundredCheckpoints();
  const fs::path blobs = f.root / "s.ckpt" / "blobs";
  for (auto _ : state) {
    int64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(blobs))
      if (!e.is_directory()) total += static_cast<int64_t>(e.file_size());
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_ReferenceWalkOfTheBlobFolder)->Unit(benchmark::kMillisecond)->Iterations(30);

constexpr int kRewindFiles = 200;

std::string sixteenKiB(char c) { return std::string(size_t{16} << 10, c); }

// Like benchRoot, but without the preference for /dev/shm, because the rewind and git are compared
// with their disk work included. It too deletes what an earlier call with the same name left.
fs::path diskRoot(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("qm-checkpoint-bench-" + name);
  std::error_code ec;
  fs::remove_all(p, ec);
  fs::create_directories(p / "ws");
  return p;
}

void writeFiles(const fs::path& ws, char c) {
  for (int i = 0; i < kRewindFiles; ++i) qm::testing::WriteFile(ws / ("f" + std::to_string(i) + ".txt"), sixteenKiB(c));
}

void BM_CodeRewind200Files16KiB(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Every iteration starts from a new folder and store, since a commit has already put the files
    // back and would leave the next one nothing to restore.
    const fs::path root = diskRoot("rewind");
    const fs::path ws = root / "ws";
    writeFiles(ws, 'a');
    auto store = checkpoint::New((root / "s.ckpt").string(), ws.string());
    store->Begin(0, "edit them all", 0);
    for (int i = 0; i < kRewindFiles; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      // The order within this loop matters: the 'a' content is captured, then overwritten with
      // 'b', then the result is captured. Capturing first is what gives the rewind something to
      // return to.
      store->CaptureBefore(name, {});
      qm::testing::WriteFile(ws / name, sixteenKiB('b'));
      checkpoint::CaptureAfterOpts o;
      // Sequence numbers run from 1 to 200, one per file.
      o.Seq = i + 1;
      store->CaptureAfter(name, o);
    }
    state.ResumeTiming();
    auto plan = store->PrepareRewind(0, checkpoint::kScopeCode, 0, 0, false);
    if (!plan || !plan->CanFiles) {
      state.SkipWithError("the plan cannot restore the files");
      break;
    }
    // The commit takes the id of the plan just prepared, so the two calls belong together and are
    // timed as one. Fewer than 200 written files counts as a failure, so a partial rewind is not
    // reported as a fast one.
    auto [res, err] = store->CommitRewind(plan->PlanID, nullptr);
    if (err || res.Written.size() != kRewindFiles) state.SkipWithError(err ? err.Message().c_str() : "files missing");
  }
  state.SetLabel("preview and commit, on disk");
}
BENCHMARK(BM_CodeRewind200Files16KiB)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ReferenceGitCheckout200Files16KiB(benchmark::State& state) {
  const fs::path root = diskRoot("git");
  const fs::path ws = root / "ws";
  writeFiles(ws, 'a');
  const std::string git = "git -C " + ws.string() + " ";
  // The && chain stops at the first failing step. The identity is given on the command line, so
  // the commit works on a machine where git has no user configured.
  if (std::system((git + "init -q && " + git + "add -A && " + git +
                   "-c user.email=b@e -c user.name=b commit -qm base").c_str()) != 0) {
    state.SkipWithError("git is not available");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Dirties all 200 files again, untimed; after the first checkout they match the index, and the
    // next would have nothing to restore.
    writeFiles(ws, 'b');
    state.ResumeTiming();
    // The timed part includes starting a shell and the git process, not just the writing of the
    // files.
    if (std::system((git + "checkout -q -- .").c_str()) != 0) state.SkipWithError("git checkout failed");
  }
  state.SetLabel("reference: git checkout -- .");
}
BENCHMARK(BM_ReferenceGitCheckout200Files16KiB)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
