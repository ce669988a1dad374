// install_source: planning a local skill root of 200 skills beside reading
// the same files, and one 2 MiB fetch on loopback beside curl of that URL.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "installsource/installsource.h"
#include "installsource/internal.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Creates lib/s000 to lib/s199, each with one SKILL.md, and an empty ws folder beside them. The
// static flag makes this happen once, and the static temporary folder lasts until the program
// ends, so both skill benchmarks read the same files.
const fs::path& skillRoot() {
  static qm::testing::TempDir dir;
  static const bool made = [] {
    for (int i = 0; i < 200; ++i) {
      // Holds a letter, three digits and the closing zero: 5 of the 16 bytes.
      char name[16];
      std::snprintf(name, sizeof name, "s%03d", i);
      const fs::path p = dir.Path() / "lib" / name / "SKILL.md";
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "---\nname: " << name << "\ndescription: Skill " << name << "\n---\nDo the thing.\n";
    }
    fs::create_directories(dir.Path() / "ws");
    return true;
  }();
  (void)made;
  return dir.Path();
}

void BM_PlanSkillRoot(benchmark::State& state) {
  const fs::path base = skillRoot();
  qm::installsource::ToolOptions o;
  // Root and Home both lie in the temporary tree, so the plan does not depend on the home folder
  // of whoever runs the benchmark.
  o.Root = (base / "ws").string();
  o.Home = base.string();
  auto t = qm::installsource::NewTool(o);
  const std::string args = R"({"source":")" + (base / "lib").string() + R"("})";
  for (auto _ : state) {
    auto r = t->Execute(qm::Background(), args);
    // Looks for the count in the result text, so a plan that found only some of the skills is
    // reported as an error instead of as a fast run.
    if (!r || r->find("\"skillCount\":200") == std::string::npos) state.SkipWithError("plan failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PlanSkillRoot)->Unit(benchmark::kMillisecond);

// The reference: list the same folders and read every file once.
void BM_ReadSkillFiles(benchmark::State& state) {
  const fs::path lib = skillRoot() / "lib";
  for (auto _ : state) {
    size_t bytes = 0;
    // The order of the folders is unspecified, which does not matter here: only the total size is
    // kept.
    for (const auto& d : fs::directory_iterator(lib)) {
      std::ifstream in(d.path() / "SKILL.md", std::ios::binary);
      std::string s((std::istreambuf_iterator<char>(in)), {});
      bytes += s.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadSkillFiles)->Unit(benchmark::kMillisecond);

// The server and its single route are set up once and shared by both fetch benchmarks. The body is
// 2 x 1024 x 1024 = 2,097,152 bytes.
qm::testing::HTTPTestServer& origin() {
  static qm::testing::HTTPTestServer s;
  static const bool made = [] {
    s.Handle("GET", "/big.md", qm::testing::Response::Text(200, std::string(2097152, 'x')));
    return true;
  }();
  (void)made;
  return s;
}

void BM_FetchText2MiB(benchmark::State& state) {
  qm::installsource::toolState t;
  t.proxy = qm::netclient::ProxySpec{.mode = "off"};
  const std::string url = origin().URL() + "/big.md";
  for (auto _ : state) {
    auto r = t.fetchText(qm::Background(), url);
    // The exact size is checked, so a shortened body counts as a failure.
    if (!r || r->size() != 2097152) state.SkipWithError("fetch failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FetchText2MiB)->Unit(benchmark::kMillisecond);

// The reference: the curl program fetching the same URL (its start included).
void BM_Curl2MiB(benchmark::State& state) {
  // Calling origin() here starts the server before the loop. The body is discarded, so no disk
  // write is measured.
  const std::string cmd = "curl -s -o /dev/null " + origin().URL() + "/big.md";
  // std::system runs the command through a shell, so the shell's start is part of each iteration
  // as well.
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
}
BENCHMARK(BM_Curl2MiB)->Unit(benchmark::kMillisecond);

}  // namespace
