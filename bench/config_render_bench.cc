// The configuration writer: the whole commented user file of a rich
// configuration and the project delta of a typical project file, each
// beside the TOML reader's parse of the very text it produced (the
// reference: writing should cost less than reading it back).
#include <benchmark/benchmark.h>

#include <string>

#define TOML_HEADER_ONLY 0
#define TOML_SHARED_LIB 1
#include <toml++/toml.h>

#include "config/decode.h"
#include "config/render/render.h"
#include "config/render/render_rich_test.h"

namespace {

using qm::config::Config;

// A project file as a team keeps it: agent and tool settings, one provider,
// rules and one MCP server.
Config typicalProject() {
  Config c = qm::config::Default();
  const std::string text =
      "[agent]\nplanner_model = \"deepseek-pro\"\ntemperature = 0.3\nmax_subagent_depth = 1\n"
      "[[providers]]\nname = \"gw\"\nkind = \"openai\"\nbase_url = \"https://gw.example/v1\"\n"
      "models = [\"a\", \"b\"]\napi_key_env = \"GW_KEY\"\nprices = { a = { input = 1, output = 2, currency = \"USD\" } }\n"
      "[tools]\nenabled = [\"read_file\", \"bash\"]\nbash_timeout_seconds = 300\n"
      "[permissions]\ndeny = [\"Bash(git push*)\"]\nask = [\"Edit(src/**)\"]\n"
      "[sandbox]\nallow_write = [\"/tmp\"]\n"
      "[[plugins]]\nname = \"fs\"\ncommand = \"mcp-fs\"\nargs = [\"--root\", \".\"]\n";
  if (!qm::config::decodeTOMLBytes(text, c)) c = qm::config::Default();
  return c;
}

void BM_RenderUserFileRich(benchmark::State& state) {
  const Config c = qm::config::testfixture::richConfig();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = qm::config::RenderTOMLForScope(c, "user");
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ParseUserFileRich(benchmark::State& state) {
  const std::string text = qm::config::RenderTOMLForScope(qm::config::testfixture::richConfig(), "user");
  for (auto _ : state) benchmark::DoNotOptimize(toml::parse(text));
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_RenderProjectDelta(benchmark::State& state) {
  const Config c = typicalProject();
  for (auto _ : state) benchmark::DoNotOptimize(qm::config::RenderTOMLProjectDelta(c));
}

void BM_ParseProjectDelta(benchmark::State& state) {
  const std::string text = qm::config::RenderTOMLProjectDelta(typicalProject());
  if (text.empty()) return state.SkipWithError("empty delta");
  for (auto _ : state) benchmark::DoNotOptimize(toml::parse(text));
  state.counters["bytes"] = static_cast<double>(text.size());
}

}  // namespace

BENCHMARK(BM_RenderUserFileRich)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseUserFileRich)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderProjectDelta)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseProjectDelta)->Unit(benchmark::kMicrosecond);
