// The layered load of a typical setup: a user file, a project file, the
// project's .mcp.json and two installed plugin packages; the bounds pass
// every TOML text gets before the TOML reader, beside that reader's own parse
// of the same text; and hostile texts that the bounds refuse.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

// Both macros must stand before the include: they switch toml++ from its header-only form to the
// declarations of the shared library, whose compiled parser is then linked.
#define TOML_HEADER_ONLY 0
#define TOML_SHARED_LIB 1
#include <toml++/toml.h>

#include "config/load.h"
#include "config/storage.h"
#include "config/toml_bounds.h"
#include "platform/env.h"
#include "platform/userdirs.h"
#include "testing/temp_dir.h"

namespace {

// Writes the whole setup into a temporary directory, loads it once to check it, and then times the
// same load again and again. The files stay unchanged during the loop.
void BM_LoadTypicalConfig(benchmark::State& state) {
  qm::testing::TempDir tmp;
  const std::string home = (tmp.Path() / "home").string();
  const auto ws = tmp.Path() / "ws";
  std::filesystem::create_directories(ws);
  qm::platform::UserDirQueries q;
  // The lambdas hold copies of the path. Every directory query is answered from the temporary tree
  // or with an empty string, so the configuration of the person running the benchmark plays no
  // part.
  q.home = [home]() -> qm::Result<std::string> { return home; };
  q.account_home = q.home;
  q.config = [home]() -> qm::Result<std::string> { return home + "/.config"; };
  q.cache = [home]() -> qm::Result<std::string> { return home + "/.cache"; };
  q.roaming_app_data = [] { return std::string(); };
  q.local_app_data = [] { return std::string(); };
  q.user_id = [] { return std::string("1000"); };
  qm::platform::ScopedUserDirs dirs(q);
  // These variables are overridden with no value, so the home directory given above decides where
  // the user file is looked for, whatever the calling shell has set.
  qm::platform::ScopedEnv env({{"QUILLMOT_HOME", std::nullopt},
                               {"QUILLMOT_STATE_HOME", std::nullopt},
                               {"QUILLMOT_CACHE_HOME", std::nullopt},
                               {"XDG_CONFIG_HOME", std::nullopt}});
  // Must follow both overrides and precede the first load, or directories found earlier in the
  // process could still be in use.
  qm::config::InvalidateStorageDirs();
  qm::testing::WriteFile(std::filesystem::path(home) / ".quillmot" / "config.toml",
                         "default_model = \"work/m1\"\n[desktop]\nprovider_access = [\"work\"]\n"
                         "[agent]\ntemperature = 0.2\n[permissions]\ndeny = [\"rm -rf\"]\n"
                         "[[providers]]\nname = \"work\"\nbase_url = \"https://llm.example\"\n"
                         "models = [\"m1\", \"m2\"]\napi_key_env = \"WORK_KEY\"\n"
                         "[[plugins]]\nname = \"fs\"\ncommand = \"npx -y @scope/fs\"\n");
  // No providers: an untrusted workspace may not choose where the conversation goes.
  qm::testing::WriteFile(ws / "quillmot.toml",
                         "[permissions]\nask = [\"git push\"]\n[[plugins]]\nname = \"db\"\ncommand = \"uvx db-mcp\"\n");
  qm::testing::WriteFile(ws / ".mcp.json",
                         R"({"mcpServers":{"search":{"command":"npx -y @scope/search"},)"
                         R"("docs":{"type":"http","url":"https://docs.example/mcp","headers":{"X":"y"}}}})");
  const std::filesystem::path qhome = std::filesystem::path(home) / ".quillmot";
  // Each package gets its two folders and a manifest that declares one MCP server, which adds one
  // plugin per package to the loaded list.
  for (const char* name : {"lint", "deploy"}) {
    const std::filesystem::path root = qhome / "plugins" / name;
    std::filesystem::create_directories(root / "skills");
    std::filesystem::create_directories(root / "commands");
    // The name is spliced in twice: for lint the manifest reads "name":"lint" and its server is
    // "lint-mcp". The ${...} parts are written to the file as they stand.
    qm::testing::WriteFile(root / "quillmot-plugin.json",
                           std::string(R"({"apiVersion":"quillmot.dev/plugin/v2","name":")") + name +
                               R"(","version":"1.0.0","skills":"skills","commands":"commands",)"
                               R"("mcpServers":{")" +
                               name +
                               R"(-mcp":{"command":"${CLAUDE_PLUGIN_ROOT}/bin/server",)"
                               R"("args":["--root","${CLAUDE_PROJECT_DIR}"]}}})");
  }
  // The roots are relative to the .quillmot directory, where the loop above created the packages.
  // One entry carries a version and the other does not.
  qm::testing::WriteFile(qhome / "plugin-packages.json",
                         R"({"version":1,"plugins":[{"name":"deploy","root":"plugins/deploy","enabled":true},)"
                         R"({"name":"lint","root":"plugins/lint","version":"1.0.0","enabled":true}]})");
  // Six plugins are expected: fs from the user file, db from the project file, search and docs
  // from .mcp.json, and one server from each of the two packages. A source that dropped out would
  // make the load look faster than it is, so a different count or a load warning ends the
  // benchmark. The test of c comes first because the others read its value.
  if (auto c = qm::config::loadForRoot(ws.string(), false); !c || c->Plugins.size() != 6 || c->HasLoadWarnings()) {
    state.SkipWithError("the typical configuration did not load as expected");
    return;
  }
  for (auto _ : state) {
    auto c = qm::config::loadForRoot(ws.string(), false);
    benchmark::DoNotOptimize(c);
  }
  // Drops the directories of the temporary tree, so that a later benchmark in this process does
  // not start from them.
  qm::config::InvalidateStorageDirs();
}
BENCHMARK(BM_LoadTypicalConfig)->Unit(benchmark::kMillisecond);

// Reserves the final size first, so long texts are built without regrowth. A count of zero gives
// an empty string.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t k = 0; k < n; k++) out += s;
  return out;
}

// A larger user file: twenty providers with their models and headers.
std::string TypicalTOML() {
  // default_model has to come before the first table header, since in TOML a key after a header
  // belongs to that table.
  std::string t = "default_model = \"p0/m1\"\n[agent]\ntemperature = 0.2\n[permissions]\ndeny = [\"rm -rf\"]\n";
  for (int i = 0; i < 20; i++) {
    const std::string n = std::to_string(i);
    // Each pass opens a new element of the providers array, p0 to p19, so the default "p0/m1"
    // names a provider and a model that exist. The trailing comment and the inline table give the
    // scan more than plain keys to go through.
    t += "[[providers]]\nname = \"p" + n + "\"\nbase_url = \"https://llm" + n + ".example/v1\"\n" +
         "models = [\"m1\", \"m2\", \"m3\"]  # the usual ones\napi_key_env = \"KEY_" + n + "\"\n" +
         "headers = { \"X-Team\" = \"core\", \"X-Trace\" = \"on\" }\n";
  }
  return t;
}

void BM_TOMLBoundsPass(benchmark::State& state) {
  const std::string text = TypicalTOML();
  for (auto _ : state) benchmark::DoNotOptimize(qm::config::CheckTOMLBounds(text));
  // Total bytes over all passes, from which the library reports a throughput. BM_TOMLReaderParse
  // uses the same text and the same formula, so the two rates can be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TOMLBoundsPass);

// Reference: the TOML reader's own parse of the same text.
void BM_TOMLReaderParse(benchmark::State& state) {
  const std::string text = TypicalTOML();
  for (auto _ : state) {
    auto t = toml::parse(text);
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TOMLReaderParse);

// Refusals of hostile texts: 100,000-part dotted key, 100,000 nested arrays.
void BM_TOMLBoundsRefuseHostile(benchmark::State& state) {
  // Argument 0 gives "a" and 99,999 times ".a", hence 100,000 key parts; argument 1 gives 100,000
  // opening and as many closing brackets. Both follow the TOML grammar, so it is their size and
  // depth that gets them refused, not a syntax error.
  const std::string text = state.range(0) == 0 ? "a" + Repeat(".a", 99999) + " = 1\n"
                                               : "a = " + Repeat("[", 100000) + Repeat("]", 100000) + "\n";
  for (auto _ : state) {
    auto r = qm::config::CheckTOMLBounds(text);
    // A true result means the text was accepted; the time would then not be that of a refusal, so
    // the run is marked as failed.
    if (r) state.SkipWithError("a hostile text passed the bounds");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TOMLBoundsRefuseHostile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
