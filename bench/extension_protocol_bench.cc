// Strict decoding of received extension protocol frames: a 1 MiB provider
// stream opening (200 messages) and a 2 KiB intercept, each beside
// nlohmann::json::parse of the same bytes, the reference for "just reading
// the JSON".
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "extension/protocol/decode.h"

namespace {

namespace protocol = qm::extension::protocol;

// Two synthetic JSON frames, one large and one small, are each decoded by the strict typed decoder
// and by a generic parse, so each pair of timings covers identical bytes. The heap is tuned during
// static initialisation, before any benchmark runs. A frame is built on first use and then kept,
// and the benchmark wrappers fetch it before the timed loop starts.
[[maybe_unused]] const bool kWarmHeap = [] {
#if defined(__GLIBC__)
  // Free memory at the top of the heap stays with the process up to 256 MiB, and blocks below 64
  // MiB come from the heap instead of their own mapping. Iterations can then reuse pages instead
  // of faulting them in again.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
#endif
  return true;
}();

// Returns at least n bytes, stopping after the word that reaches n. The escapes are already in
// JSON form, so the text can be spliced straight into a string literal. Stepping by 7 through 15
// words visits all of them before repeating: seed 3 starts at index 21 % 15 = 6, "code", then 28 %
// 15 = 13, "0;".
std::string Prose(size_t n, int seed) {
  static constexpr std::string_view kWords[] = {"the", "file", "reads", "a", "line", "of", "code", "with", "\\\"quotes\\\"",
                                                "and", "tabs\\t", "caf\\u00e9", "return", "0;", "\\n"};
  std::string s;
  for (int i = seed; s.size() < n; ++i) {
    s += kWords[static_cast<size_t>(i * 7) % std::size(kWords)];
    s += ' ';
  }
  return s;
}

// The prose alone comes to 67 tool messages of 7,000 bytes, 67 user messages of 6,000 and 66
// assistant messages of 2,000, about 1,003,000 bytes.
std::string StreamOpenFrame() {
  std::string messages;
  for (int i = 0; i < 200; ++i) {
    if (i) messages += ',';
    if (i % 3 == 2) {
      messages += R"({"role":"assistant","content":")" + Prose(2000, i) +
                  R"(","tool_calls":[{"id":"call_)" + std::to_string(i) +
                  R"(","name":"read_file","arguments":"{\"path\":\"src/main.cc\",\"limit\":200}"}]})";
    } else if (i % 3 == 0) {
      // The id names the call made by the message just before: message 3 answers call_2.
      messages += R"({"role":"tool","content":")" + Prose(7000, i) + R"(","tool_call_id":"call_)" +
                  std::to_string(i - 1) + R"(","name":"read_file"})";
    } else {
      messages += R"({"role":"user","content":")" + Prose(6000, i) + R"("})";
    }
  }
  return R"({"streamId":"stream-1","providerRef":"plugin/acme/fast","model":"fast-1","request":{"messages":[)" +
         messages +
         R"(],"tools":[{"name":"read_file","description":"Reads a file.","parameters":{"type":"object","properties":{"path":{"type":"string"},"limit":{"type":"integer"}},"required":["path"]}}],"temperature":0.2,"maxTokens":4096},"seqBase":1,"generation":3})";
}

std::string InterceptFrame() {
  return R"({"event":"tool.before","seq":42,"payload":{"tool":"bash","callId":"call_9","args":{"command":")" +
         Prose(1600, 3) + R"(","timeout":120000,"cwd":"/work/repo"},"session":"s-1"},"timeoutMillis":2000})";
}

template <class T>
void BM_Strict(benchmark::State& state, const std::string& frame) {
  for (auto _ : state) {
    auto r = protocol::Decode<T>(frame);
    // A rejected frame is reported as an error, so an early refusal cannot pass for fast decoding.
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  state.counters["bytes"] = static_cast<double>(frame.size());
}

void BM_NlohmannParse(benchmark::State& state, const std::string& frame) {
  for (auto _ : state) {
    // Builds a generic tree without checking fields against a type; malformed text would throw, so
    // there is no result to test.
    auto j = nlohmann::json::parse(frame);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

const std::string& Open() {
  static const std::string f = StreamOpenFrame();
  return f;
}
const std::string& Intercept() {
  static const std::string f = InterceptFrame();
  return f;
}

void BM_StreamOpenStrict(benchmark::State& s) { BM_Strict<protocol::StreamOpenParams>(s, Open()); }
void BM_StreamOpenNlohmann(benchmark::State& s) { BM_NlohmannParse(s, Open()); }
void BM_InterceptStrict(benchmark::State& s) { BM_Strict<protocol::InterceptParams>(s, Intercept()); }
void BM_InterceptNlohmann(benchmark::State& s) { BM_NlohmannParse(s, Intercept()); }

BENCHMARK(BM_StreamOpenStrict)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamOpenNlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InterceptStrict)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InterceptNlohmann)->Unit(benchmark::kMicrosecond);

}  // namespace


