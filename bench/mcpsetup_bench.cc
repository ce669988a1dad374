// The MCP setup parser over a paste of 1,000 lines (a JSON snippet of 200
// servers, five lines each), beside decoding the same JSON alone.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "json/decode.h"
#include "mcpsetup/mcpsetup.h"

namespace {

// Builds one JSON text and times the setup parser and the plain decoder on it, so the gap between
// them is the parser's own work. The servers take 200 * 5 = 1000 lines, with an opening and a
// closing line around them.
std::string pasteOf200Servers() {
  std::string paste = "{\"mcpServers\": {\n";
  for (int i = 0; i < 200; ++i) {
    // Doubled braces are fmt's way to write a literal one. Entry 199 gets no comma, as JSON
    // forbids a trailing one.
    paste += fmt::format("  \"srv{}\": {{\n    \"command\": \"npx\",\n    \"args\": [\"-y\", \"@scope/server-{}\"],\n"
                         "    \"env\": {{\"API_TOKEN\": \"literal-{}\"}}\n  }}{}\n",
                         i, i, i, i < 199 ? "," : "");
  }
  return paste + "}}";
}

void BM_ParseAPasteOf1000Lines(benchmark::State& state) {
  const std::string paste = pasteOf200Servers();
  for (auto _ : state) {
    auto parsed = qm::mcpsetup::Parse(paste);
    // Expects two risks per server, so 400; a change to the generated entries may need new numbers
    // here.
    if (!parsed || parsed->Entries.size() != 200 || parsed->Risks.size() != 400) {
      state.SkipWithError("the paste did not parse");
      break;
    }
    benchmark::DoNotOptimize(parsed->Risks.data());
  }
}
BENCHMARK(BM_ParseAPasteOf1000Lines)->Unit(benchmark::kMillisecond);

void BM_DecodeTheSameJSON(benchmark::State& state) {
  const std::string paste = pasteOf200Servers();
  for (auto _ : state) {
    auto doc = qm::json::Decode(paste);
    benchmark::DoNotOptimize(doc.has_value());
  }
}
BENCHMARK(BM_DecodeTheSameJSON)->Unit(benchmark::kMillisecond);

}  // namespace
