// Building the capability catalog of a runtime: 23 registered tools, 50
// skills and 200 MCP tools known from the schema caches of 10 servers not
// running, beside the skill store's List() of the same 50 skills on disk;
// and the whole per-turn routing (catalog, route, block) beside the build alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>
#include <string>

#include "capability/catalog.h"
#include "capability/route.h"
#include "skill/store.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The constructor writes 50 skills to disk, reads them back through a real store and adds 10
// servers with 20 cached tools each, so the catalog's input and the store's listing hold the same
// skills. tmp is declared first and so destroyed last, after the store that was given paths inside
// it.
struct fixture {
  qm::testing::TempDir tmp;
  qm::capability::Inputs in;
  qm::skill::StorePtr store;
  fixture() {
    const char* tools[] = {"read_file",  "ls",           "glob",           "grep",         "write_file", "edit_file",
                           "multi_edit", "move_file",    "delete_range",   "code_index",   "web_fetch",  "todo_write",
                           "bash",       "job_output",   "job_stop",       "task",         "read_only_task",
                           "run_skill",  "read_skill",   "read_only_skill", "install_skill", "remember", "docs"};
    for (const char* t : tools) in.Tools.push_back({t, "A built-in tool that does its job.", true, "{}", {}});
    const fs::path root = tmp.Path() / "ws" / ".quillmot" / "skills";
    for (int i = 0; i < 50; ++i) {
      const std::string name = "skill-" + std::to_string(i);
      qm::testing::WriteFile(root / name / "SKILL.md", "---\nname: " + name + "\ndescription: Does task " +
                                                            std::to_string(i) + "\ntriggers: [run " + name +
                                                            "]\nrequires: mcp-server:s1\n---\n\nBody.\n");
      // Sets each file's modification time back an hour, so none looks as if it had just been
      // written.
      fs::last_write_time(root / name / "SKILL.md", fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    qm::skill::Options o;
    o.HomeDir = (tmp.Path() / "home").string();
    o.QuillmotHomeDir = (tmp.Path() / "home" / ".quillmot").string();
    o.ProjectRoot = (tmp.Path() / "ws").string();
    o.DisableBuiltins = true;
    o.Stderr = &qm::skill::DiscardWriter();
    store = qm::skill::New(o);
    in.Skills = store->List();
    // Fresh must hold a map before the loop below writes through it; dereferencing it while empty
    // would be undefined.
    in.Fresh = std::map<std::string, bool>{};
    // Servers with an even number are marked fresh, those with an odd number not. Every skill
    // above requires s1, an odd one, so its entry is false.
    for (int s = 0; s < 10; ++s) {
      qm::config::PluginEntry p;
      p.Name = "s" + std::to_string(s);
      in.Servers.push_back(p);
      // A reference into Cached: the tools pushed below land in the inputs themselves, where a
      // copy would leave the server's list empty.
      auto& list = in.Cached[p.Name];
      for (int t = 0; t < 20; ++t) {
        qm::plugin::CachedTool c;
        c.Name = "tool_" + std::to_string(t);
        c.Description = "  A cached tool.  ";
        c.Schema = R"({"type":"object"})";
        list.push_back(c);
      }
      (*in.Fresh)[p.Name] = s % 2 == 0;
    }
  }
};

// Built once, on the first call, and then shared read-only by the benchmarks here, so they all
// measure the same 50 skills and 200 cached tools.
const fixture& fx() {
  static const fixture f;
  return f;
}

void BM_BuildCatalog(benchmark::State& state) {
  size_t n = 0;
  for (auto _ : state) {
    auto c = qm::capability::BuildCatalog(fx().in);
    // Overwritten on each pass, not summed: the counter reports the size of one catalog.
    n = c.Entries.size();
    benchmark::DoNotOptimize(c);
  }
  state.counters["entries"] = static_cast<double>(n);
}
BENCHMARK(BM_BuildCatalog)->Unit(benchmark::kMicrosecond);

// The reference: the skill store listing the same skills.
void BM_StoreListSameSkills(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fx().store->List());
}
BENCHMARK(BM_StoreListSameSkills)->Unit(benchmark::kMicrosecond);

// One turn's routing as the controller does it, with the 99th percentile of
// the single turns beside the mean.
void BM_RouteTurn(benchmark::State& state) {
  std::vector<double> us;
  size_t lines = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto c = qm::capability::BuildCatalog(fx().in);
    // The prompt names one skill and one cached tool that exist in the fixture, skill-7 and tool_4
    // of s3, so routing has real names to look for among all the entries.
    auto d = qm::capability::Route("please run skill-7 now and check mcp__s3__tool_4 output", c.Entries);
    std::string block = qm::capability::RenderTransientBlock(d);
    benchmark::DoNotOptimize(block);
    // The elapsed time is computed before push_back runs, so growing the vector never counts in
    // the turn's own sample, though it does count in the mean the library reports.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    lines = d.Candidates.size();
  }
  std::sort(us.begin(), us.end());
  // The index is 99 hundredths of the sample count, rounded down: 1,000 turns give us[990], a
  // single turn gives us[0]. With no samples the counter is 0, since there is no element to read.
  state.counters["p99_us"] = us.empty() ? 0 : us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["candidates"] = static_cast<double>(lines);
}
BENCHMARK(BM_RouteTurn)->Unit(benchmark::kMicrosecond);

}  // namespace
