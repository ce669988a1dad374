// "GET /tree" of the hub over 10 remembered workspaces of 500 stored
// sessions each (a few recovery copies among them), answered in-process.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <fmt/format.h>

#include "config/storage.h"
#include "platform/env.h"
#include "serve/http/recorder_test.h"
#include "serve/hub/hub.h"
#include "serve/routes/workspaces.h"
#include "store/meta.h"
#include "store/session.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace qm;

// Builds a large tree of stored sessions in a temporary home, then times requests made directly to
// the hub's handler, with no socket between. storedTree does the slow work once in its
// constructor: it saves three prototype sessions, copies their files under new names into the
// session folder of each workspace, remembers the workspaces and then creates the hub. The
// environment override must be in place before a storage path is resolved, which the order of its
// members ensures.
constexpr int kWorkspaces = 10;
constexpr int kSessions = 500;
constexpr int kCopies = 20;  // recovery copies per workspace, among the 500

provider::Message said(const std::string& role, const std::string& text) {
  provider::Message m;
  m.Role = role;
  m.Content = text;
  return m;
}

struct storedTree {
  qm::testing::TempDir tmp;
  // Declared after tmp, whose path it uses, and initialized before the constructor body, so the
  // paths resolved there lie under the temporary folder.
  platform::ScopedEnv env{{{"QUILLMOT_HOME", (tmp.Path() / "home").string()},
                           {"QUILLMOT_STATE_HOME", (tmp.Path() / "state").string()},
                           {"QUILLMOT_CACHE_HOME", (tmp.Path() / "cache").string()}}};
  std::unique_ptr<serve::Hub> hub;
  serve::Handler handler;

  storedTree() {
    config::InvalidateStorageDirs();
    // Saves are synced and slow: save one folder's three kinds of session once, copy them.
    fs::path proto = tmp.Path() / "proto";
    save(proto / "s0.jsonl", 0, false);
    save(proto / "s1.jsonl", 1, false);
    save(proto / "s0-recovery-1.jsonl", 2, true);
    for (int w = 0; w < kWorkspaces; ++w) {
      fs::path root = tmp.Path() / fmt::format("ws{}", w);
      fs::create_directories(root);
      fs::path dir = serve::SessionDirFor(root.string());
      fs::create_directories(dir);
      for (int i = 0; i < kSessions; ++i) {
        // Of the 500 sessions, index 0 is s0, indexes 1 to 20 are its recovery copies and 21 to
        // 499 are 479 ordinary ones, so the copies count towards kSessions.
        bool copy = i >= 1 && i <= kCopies;
        if (i == 0) {
          copyStem(proto, "s0", dir, "s0");
        } else if (copy) {
          copyStem(proto, "s0-recovery-1", dir, fmt::format("s0-recovery-{}", i));
        } else {
          copyStem(proto, "s1", dir, fmt::format("s{}", i));
        }
      }
      serve::rememberWorkspace(root.string());
    }
    serve::HubOptions ho;
    ho.Auth.Mode = "none";
    hub = std::make_unique<serve::Hub>(std::move(ho));
    handler = hub->Handler();
  }
  static void save(const fs::path& path, int n, bool copy) {
    fs::create_directories(path.parent_path());
    store::Session s({said("user", fmt::format("question {} of a long conversation", n)), said("assistant", "answer")});
    (void)s.Save(path.string());
    auto m = store::LoadBranchMeta(path.string());
    if (!m) return;
    store::BranchMeta meta = m->meta;
    // Fixed times one second apart, from 2026-01-01 00:00:00 UTC for n = 0, keep the data the same
    // from run to run. The files copied from one prototype share its time.
    meta.UpdatedAt = Time(std::chrono::seconds(1767225600 + n));
    if (copy) {
      meta.Recovered = true;
      meta.RecoveryDigest = "d";
      // This parent exists in each workspace because the s0 prototype is copied there under its
      // own name.
      meta.ParentID = "s0";
    }
    (void)store::SaveBranchMetaPreserveUpdated(path.string(), meta);
  }
  // Every file of a saved session, under another stem.
  static void copyStem(const fs::path& from, const std::string& stem, const fs::path& to, const std::string& name) {
    for (const auto& e : fs::directory_iterator(from)) {
      std::string f = e.path().filename().string();
      // The dot ends the stem: with "s0" it accepts s0.jsonl but not s0-recovery-1.jsonl.
      if (!f.starts_with(stem + ".") || !e.is_regular_file()) continue;
      // What follows the stem is kept, so s1.jsonl copied as s37 becomes s37.jsonl, and a
      // companion file keeps its longer suffix.
      fs::copy_file(e.path(), to / (name + f.substr(stem.size())), fs::copy_options::overwrite_existing);
    }
  }
  ~storedTree() { config::InvalidateStorageDirs(); }
};

void BM_Tree(benchmark::State& state) {
  // Built before the loop, so creating the 5000 sessions is not timed.
  storedTree t;
  size_t bytes = 0;
  for (auto _ : state) {
    serve::Recorder rec(false);
    t.handler(rec, serve::MakeRequest("GET", "/tree"));
    if (rec.status != 200) state.SkipWithError("GET /tree failed");
    bytes = rec.body.size();
    benchmark::DoNotOptimize(rec.body.data());
  }
  // The body size of the last response, not a sum over the iterations.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Tree)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
