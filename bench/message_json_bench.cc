// The transcript line codec: writing and reading back a conversation's
// messages, beside nlohmann's own dump and parse of the same lines.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "provider/message.h"

namespace {

using namespace qm;
using namespace qm::provider;

// A conversation of user, assistant (with tool calls) and tool messages,
// with the optional records a real transcript carries now and then.
std::vector<Message> Transcript(size_t* bytes) {
  // The text mixes quotes, a newline, a tab, two-, three- and one-byte UTF-8 characters and the
  // signs < > &, so string escaping is exercised as well as plain copying.
  const std::string prose =
      "The function \"ParseConfig\" reads the file line by line;\n\tit returns an error when a key repeats. "
      "Überprüfe die Eingabe — 检查输入 <tag> & more. ";
  std::vector<Message> out;
  // Each round appends four messages, one user, one assistant and two tool results, so 300 rounds
  // give 1,200 lines.
  for (int n = 0; n < 300; ++n) {
    Message u;
    u.Role = "user";
    u.Content = prose + prose;
    u.CreatedAt = 1765000000000 + n;
    Message a;
    a.Role = "assistant";
    a.Content = prose;
    a.ReasoningContent = prose;
    a.ReasoningSignature = "sig-" + std::to_string(n);
    a.WorkDurationMs = 1200;
    a.CreatedAt = u.CreatedAt + 1;
    for (int k = 0; k < 2; ++k) {
      ToolCall call;
      call.ID = "toolu_" + std::to_string(n) + "_" + std::to_string(k);
      call.Name = k == 0 ? "read_file" : "edit_file";
      call.Arguments = R"({"path":"src/config/load.cc","offset":120,"limit":400})";
      call.Added = k;
      call.ResolvedReadOnly = k == 0;
      a.ToolCalls.push_back(call);
    }
    // The optional records fall on different rounds: receipts when n is a multiple of 5, citations
    // when it is a multiple of 7, and both only at multiples of 35, such as 0, 35 and 70. The
    // second receipt is nullopt, so the codec also meets an empty entry inside the list.
    if (n % 5 == 0) a.DecisionReceipts = {DecisionReceipt{"r1", "tool", "bash", "make", "allow"}, std::nullopt};
    if (n % 7 == 0) {
      MemoryCitation c;
      c.Source = "memory/notes.md";
      c.LineStart = 3;
      c.LineEnd = 9;
      a.MemoryCitations.push_back(c);
    }
    out.push_back(std::move(u));
    out.push_back(std::move(a));
    for (int k = 0; k < 2; ++k) {
      Message t;
      t.Role = "tool";
      // Built from the same n and k as the assistant's call.ID above, so each tool message answers
      // one call. Change the two formats together.
      t.ToolCallID = "toolu_" + std::to_string(n) + "_" + std::to_string(k);
      t.Name = k == 0 ? "read_file" : "edit_file";
      for (int i = 0; i < 4; ++i) t.Content += prose;
      // Only the second result of a round, the edit_file one, carries an execution record, so half
      // of the tool lines take the longer form.
      if (k == 1) {
        ToolExecution x;
        x.Kind = "shell";
        x.Shell = "bash";
        x.SupportsAndAnd = true;
        x.State = "completed";
        x.ExitCode = 0;
        x.DurationMs = 40;
        x.DiagnosticLines = {12, 40};
        t.ToolExecution = x;
      }
      out.push_back(std::move(t));
    }
  }
  *bytes = 0;
  // Counts the encoded lines, not the strings in memory, so the byte rates below are measured in
  // transcript text. The sum has to be taken after the last push_back.
  for (const auto& m : out) *bytes += ToJSON(m)->size();
  return out;
}

// Gives the decoding and nlohmann benchmarks their input. value() is used because an encoding
// failure leaves nothing to measure.
std::vector<std::string> Lines(const std::vector<Message>& msgs) {
  std::vector<std::string> lines;
  for (const auto& m : msgs) lines.push_back(ToJSON(m).value());
  return lines;
}

void BM_MessageEncode(benchmark::State& state) {
  size_t bytes = 0;
  auto msgs = Transcript(&bytes);
  for (auto _ : state) {
    for (const auto& m : msgs) {
      auto line = ToJSON(m);
      benchmark::DoNotOptimize(line->data());
    }
  }
  // One iteration encodes the whole transcript, so the bytes processed are iterations times the
  // transcript's size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MessageEncode)->Unit(benchmark::kMillisecond);

void BM_MessageDecode(benchmark::State& state) {
  size_t bytes = 0;
  // Encoding happens here, ahead of the timed loop, so only the reading back is measured.
  auto lines = Lines(Transcript(&bytes));
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto m = MessageFromJSON(line);
      benchmark::DoNotOptimize(m->Role.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MessageDecode)->Unit(benchmark::kMillisecond);

// Reference: nlohmann dumping documents it already holds.
void BM_NlohmannDump(benchmark::State& state) {
  size_t bytes = 0;
  std::vector<nlohmann::json> docs;
  // Parsing is done before the loop, so the loop times dump alone. The byte count still comes from
  // the ToJSON lines, which puts this rate on the same scale as BM_MessageEncode.
  for (const auto& line : Lines(Transcript(&bytes))) docs.push_back(nlohmann::json::parse(line));
  for (auto _ : state) {
    for (const auto& d : docs) {
      auto text = d.dump();
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

// Reference: nlohmann parsing the same lines into documents (no record read).
void BM_NlohmannParse(benchmark::State& state) {
  size_t bytes = 0;
  auto lines = Lines(Transcript(&bytes));
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto d = nlohmann::json::parse(line);
      // Using a value of the parsed document keeps the compiler from dropping the parse. The
      // document is also destroyed in each pass, so freeing it is part of the time.
      benchmark::DoNotOptimize(d.size());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace
