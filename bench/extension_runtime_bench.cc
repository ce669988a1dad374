// The extension runtime of a typical runtime (23 built-in tools, 50 skills,
// 10 MCP servers with 200 tools, 20 hooks): its snapshot built with the
// graph and the plan against the previous generation, beside building the
// catalog alone; boot_bench times the BuildRuntime these run inside.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "boot/extension_runtime.h"
#include "extension_snapshot/adapters.h"
#include "extension_snapshot/snapshot.h"
#include "tool/contract.h"

namespace {

namespace ext = qm::extension;

// Assembles a fixed list of contributions and times two ways of processing it: a full snapshot
// with graph and plan, and a catalog filled and frozen on its own. The full path first builds
// generation 1 as a baseline, then plans every later generation against it. As the list never
// changes, each of those plans must come out as a no-op, which the loop checks.
const std::string kSchema =
    R"({"type":"object","properties":{"path":{"type":"string","description":"file"},"limit":{"type":"integer"}},"required":["path"]})";

// Yields 303 entries: 23 built-in tools, 200 server tools, 50 skills, 10 servers and 20 hooks.
std::vector<ext::Contribution> typicalContributions() {
  std::vector<ext::Contribution> out;
  // The name serves as both the contribution's ID and the contract's name, so the two stay equal.
  auto tool = [&](std::string name, ext::ContributionSource src) {
    ext::Contribution c;
    c.Kind = "tool";
    c.ID = name;
    c.Source = std::move(src);
    qm::tool::ContractEntry e;
    e.Name = name;
    e.Description = "does " + name;
    e.Schema = kSchema;
    c.Payload = ext::MakePayload(std::move(e));
    out.push_back(std::move(c));
  };
  for (int i = 0; i < 23; ++i) tool("builtin_" + std::to_string(i), {.Origin = "builtin", .Scope = "builtin"});
  for (int s = 0; s < 10; ++s) {
    const std::string server = "srv" + std::to_string(s);
    for (int t = 0; t < 20; ++t) {
      // The plugin ID matches the name given to the server's own entry below, and the server
      // prefix keeps tool names distinct: srv3 and srv4 both have a tool7.
      tool("mcp__" + server + "__tool" + std::to_string(t), {.PluginID = server, .Origin = "user_config", .Scope = "plugin"});
    }
  }
  for (int i = 0; i < 50; ++i) {
    qm::skill::Skill sk;
    sk.Name = "skill-" + std::to_string(i);
    sk.Scope = i % 2 ? "project" : "global";
    sk.Path = "/ws/.quillmot/skills/" + sk.Name + "/SKILL.md";
    out.push_back(ext::SkillContribution(sk));
  }
  for (int s = 0; s < 10; ++s) {
    qm::plugin::Spec spec;
    spec.Name = "srv" + std::to_string(s);
    spec.Command = "node";
    spec.Args = {"server.js", spec.Name};
    spec.ConfigSource = "user_config";
    out.push_back(ext::MCPServerContribution(spec));
  }
  for (int i = 0; i < 20; ++i) {
    qm::hook::ResolvedHook h;
    h.Event = i % 2 ? "PreToolUse" : "Stop";
    h.Scope = "global";
    h.Source = "/home/.quillmot/settings.json";
    // Events alternate, so i / 2 numbers the hooks within each event: i = 4 is Stop 2 and i = 5 is
    // PreToolUse 2. No event and index pair repeats.
    out.push_back(ext::HookContribution(h, i / 2));
  }
  return out;
}

// Pass null for previous to build a first generation, which is then planned against no graph, no
// snapshot and generation 0. A failed build or graph returns early with Plan unset, which is how
// the caller recognises failure.
ext::RuntimeBuild buildOnce(const std::vector<ext::Contribution>& list, uint64_t gen, const ext::RuntimeBuild* previous) {
  ext::Builder b;
  b.Contributors = {ext::StaticContributor("boot-legacy", list)};
  b.Generation = gen;
  // A 24 KiB prompt (24,576 bytes), created anew on each call and so part of the measured time.
  b.SystemPrompt = std::string(24 << 10, 'p');
  b.ConflictPolicy = ext::ConflictReport;
  auto built = b.Build(qm::Background());
  ext::RuntimeBuild out;
  if (!built) return out;
  out.Snapshot = built->Snapshot;
  out.Set = built->Set;
  auto graph = qm::boot::buildRuntimeGraph("", out.Snapshot.get());
  if (!graph) return out;
  return qm::boot::attachPlanAndStatus(std::move(out), previous ? previous->Graph.get() : nullptr, *graph,
                                       previous ? previous->Generation() : 0,
                                       previous ? previous->Snapshot.get() : nullptr);
}

void BM_SnapshotGraphAndPlanOfATypicalRuntime(benchmark::State& state) {
  const auto list = typicalContributions();
  const ext::RuntimeBuild previous = buildOnce(list, 1, nullptr);
  if (!previous.Plan) {
    state.SkipWithError("the typical runtime does not build");
    return;
  }
  // Generation 1 is the baseline, so the numbering goes on from 2. The baseline is not replaced,
  // and each iteration does the same comparison.
  uint64_t gen = 2;
  for (auto _ : state) {
    ext::RuntimeBuild next = buildOnce(list, gen++, &previous);
    if (!ext::IsNoOp(next.Plan.get())) state.SkipWithError("an unchanged runtime planned a change");
    benchmark::DoNotOptimize(next);
  }
  state.counters["contributions"] = static_cast<double>(list.size());
}
BENCHMARK(BM_SnapshotGraphAndPlanOfATypicalRuntime)->Unit(benchmark::kMicrosecond);

void BM_CatalogAloneOfATypicalRuntime(benchmark::State& state) {
  const auto list = typicalContributions();
  for (auto _ : state) {
    // A fresh catalog per iteration, because the previous one has been frozen.
    ext::Catalog c;
    c.Add(list);
    c.Freeze();
    benchmark::DoNotOptimize(c.Len());
  }
}
BENCHMARK(BM_CatalogAloneOfATypicalRuntime)->Unit(benchmark::kMicrosecond);

}  // namespace
