// Encoding and decoding a conversation-like document of about 1 MiB.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "json/decode.h"
#include "json/encode.h"
#include "json/writer.h"

namespace {

// Keep freed memory in the process, as a long-running one's warm heap does:
// otherwise every iteration's megabyte of output is fresh pages from the
// kernel, and on a VM the page faults cost more than the encoding.
[[maybe_unused]] const bool kWarmHeap = [] {
#if defined(__GLIBC__)
  // 256 << 20 bytes is 256 MiB. glibc hands the free top of the heap back to the kernel only when
  // it grows past this, far above what one iteration frees.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
#endif
  // The value itself carries nothing. It lets the calls above run as the initialiser of a
  // namespace-scope constant, before any benchmark starts.
  return true;
}();

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // raw JSON text sent as a string, as providers do
};

// One struct serves all three roles: MakeConversation fills tool_calls only for assistant messages
// and tool_call_id only for tool messages. Both encoders leave these two out when empty.
struct Message {
  std::string role;
  std::string content;
  std::vector<ToolCall> tool_calls;
  std::string tool_call_id;
  std::string created_at;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  double cost = 0;
};

// The mix makes an encoder meet quotes, backslashes, tabs, CR and LF, the HTML characters < > &,
// and UTF-8 sequences of two, three and four bytes beside plain ASCII. A \x escape swallows every
// hex digit after it, so the character following one must not be 0-9 or a-f.
const char* const kPieces[] = {
    "Let me look at the build failure first. ",
    "The compiler says: error: no match for 'operator<' (operand types are 'Foo' and 'Bar').\n",
    "if (a < b && b > c) { return x & mask; }\n",
    "\tindented line with \"quotes\" and a back\\slash\n",
    "R\xC3\xA9sum\xC3\xA9 of the change: caf\xC3\xA9, na\xC3\xAFve, \xE4\xB8\x96\xE7\x95\x8C, done \xF0\x9F\x9A\x80. ",
    "<div class=\"note\">Tom &amp; Jerry</div>\n",
    "Running `ctest --output-on-failure` now; 42 tests passed, 0 failed.\r\n",
    "The quick brown fox jumps over the lazy dog while the tests run in the background. ",
};

// Adds messages, cycling through user, assistant and tool, until the estimated size reaches
// target_bytes, so the last one usually overshoots it. The fixed seed gives a build the same
// conversation on each run, which keeps its timings comparable.
std::vector<Message> MakeConversation(size_t target_bytes) {
  std::vector<Message> msgs;
  size_t total = 0;
  uint64_t seed = 12345;
  auto next = [&] {
    // A linear congruential step that relies on unsigned wraparound at 64 bits. The low bits of
    // such a generator repeat after short periods, so only the top 31 are returned.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(seed >> 33);
  };
  const char* roles[] = {"user", "assistant", "tool"};
  for (int i = 0; total < target_bytes; ++i) {
    Message m;
    m.role = roles[i % 3];
    // Gives 40 to 1839. Whole pieces are then appended until the content is at least that long, so
    // it may run over by part of a piece but never cuts a UTF-8 sequence.
    const size_t len = 40 + next() % 1800;
    while (m.content.size() < len) m.content += kPieces[next() % std::size(kPieces)];
    // The role is tested first, so other messages draw no number here. Swapping the two conditions
    // would shift every later draw and change the document.
    if (m.role == "assistant" && next() % 2 == 0) {
      for (uint32_t k = 0, n = 1 + next() % 3; k < n; ++k) {
        // The arguments are themselves JSON held in a string, so their quotes are escaped once
        // more when the message is encoded.
        m.tool_calls.push_back({"call_" + std::to_string(i) + "_" + std::to_string(k), "read_file",
                                "{\"path\":\"src/agent/loop_" + std::to_string(next() % 100) +
                                    ".cc\",\"offset\":" + std::to_string(next() % 5000) + ",\"limit\":200}"});
      }
    }
    // A tool message has i % 3 == 2, so i - 1 is the assistant message before it: message 2
    // answers call_1_0.
    if (m.role == "tool") m.tool_call_id = "call_" + std::to_string(i - 1) + "_0";
    // The sum stays between 100000000 and 999999998, so the fraction has nine digits without any
    // padding.
    m.created_at = "2026-03-14T15:09:26." + std::to_string(100000000 + next() % 899999999) + "Z";
    m.input_tokens = next() % 200000;
    m.output_tokens = next() % 8000;
    m.cost = static_cast<double>(next() % 1000000) / 1e7;
    // Only the content is measured; the rest is a flat allowance. A message with 1000 bytes of
    // content and two calls counts as 1000 + 160 + 240 = 1400.
    total += m.content.size() + 160 + m.tool_calls.size() * 120;
    msgs.push_back(std::move(m));
  }
  return msgs;
}

// J decides the key order: ordered_json keeps the order of insertion, json sorts by key. The keys
// and their order here match ToJSON, so the tree and writer benchmarks encode the same document;
// change both together.
template <class J>
J ToTree(const std::vector<Message>& msgs) {
  // Made an array explicitly, because a default-constructed value is null and would stay null for
  // an empty list.
  J arr = J::array();
  for (const auto& m : msgs) {
    J o;
    o["role"] = m.role;
    o["content"] = m.content;
    if (!m.tool_calls.empty()) {
      J calls = J::array();
      for (const auto& c : m.tool_calls) {
        J f;
        f["name"] = c.name;
        f["arguments"] = c.arguments;
        J call;
        call["id"] = c.id;
        call["type"] = "function";
        call["function"] = std::move(f);
        calls.push_back(std::move(call));
      }
      o["tool_calls"] = std::move(calls);
    }
    if (!m.tool_call_id.empty()) o["tool_call_id"] = m.tool_call_id;
    o["created_at"] = m.created_at;
    // nlohmann reads a braced list whose elements are all pairs starting with a string as an
    // object, not as an array of arrays.
    o["usage"] = {{"input_tokens", m.input_tokens}, {"output_tokens", m.output_tokens}, {"cost", m.cost}};
    arr.push_back(std::move(o));
  }
  return J{{"version", 2}, {"messages", std::move(arr)}};
}

// Writes one message straight from the struct, without a tree in between. Each Begin needs its End
// on every path, including the one that skips tool_calls.
void ToJSON(qm::json::Writer& w, const Message& m) {
  w.BeginObject().KeyString("role", m.role).KeyString("content", m.content);
  if (!m.tool_calls.empty()) {
    w.Key("tool_calls").BeginArray();
    for (const auto& c : m.tool_calls) {
      w.BeginObject().KeyString("id", c.id).KeyString("type", "function");
      w.Key("function").BeginObject().KeyString("name", c.name).KeyString("arguments", c.arguments).EndObject();
      w.EndObject();
    }
    w.EndArray();
  }
  w.KeyStringOmitEmpty("tool_call_id", m.tool_call_id).KeyString("created_at", m.created_at);
  w.Key("usage")
      .BeginObject()
      .KeyInt("input_tokens", m.input_tokens)
      .KeyInt("output_tokens", m.output_tokens)
      .KeyDouble("cost", m.cost)
      .EndObject();
  w.EndObject();
}

// Built on the first call and shared from then on. Callers fetch it ahead of their timed loop, so
// generation is not measured.
const std::vector<Message>& Conversation() {
  static const std::vector<Message> msgs = MakeConversation(1 << 20);
  return msgs;
}

// Builds the tree once and times only its encoding. Throughput is the size of one output times the
// iterations, as each pass encodes the same tree.
template <class J>
void EncodeTree(benchmark::State& state, const qm::json::EncodeOptions& opts) {
  const J tree = ToTree<J>(Conversation());
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = qm::json::Encode(tree, opts);
    if (!out) state.SkipWithError(out.error().Message().c_str());
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}

void BM_EncodeOrderedTree(benchmark::State& state) { EncodeTree<nlohmann::ordered_json>(state, {}); }
void BM_EncodeSortedTree(benchmark::State& state) { EncodeTree<nlohmann::json>(state, {}); }
// Encodes the same tree as BM_EncodeOrderedTree, so the gap between the two comes from the options
// alone.
void BM_EncodeIndentedTree(benchmark::State& state) {
  EncodeTree<nlohmann::ordered_json>(state, qm::json::FileOptions());
}

// Times the whole way from the structs to the finished text, whereas the tree benchmarks leave the
// building of their tree out of the timing.
void BM_EncodeWriterRecords(benchmark::State& state) {
  const auto& msgs = Conversation();
  size_t bytes = 0;
  for (auto _ : state) {
    // A new writer for each pass, since Finish is called on it as an rvalue and ends its use.
    qm::json::Writer w;
    w.BeginObject().KeyInt("version", 2).Key("messages").BeginArray();
    for (const auto& m : msgs) ToJSON(w, m);
    w.EndArray().EndObject();
    auto out = std::move(w).Finish();
    if (!out) state.SkipWithError(out.error().Message().c_str());
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

// nlohmann's own dump, for comparison (it escapes differently).
void BM_NlohmannDump(benchmark::State& state) {
  const auto tree = ToTree<nlohmann::ordered_json>(Conversation());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = tree.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

// The text is encoded once before the loop, and throughput counts these input bytes.
void BM_DecodeOrdered(benchmark::State& state) {
  const std::string text = qm::json::Encode(ToTree<nlohmann::ordered_json>(Conversation())).value();
  for (auto _ : state) {
    auto v = qm::json::DecodeOrdered(text);
    if (!v) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(&*v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}

BENCHMARK(BM_EncodeOrderedTree)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeSortedTree)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeIndentedTree)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeWriterRecords)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeOrdered)->Unit(benchmark::kMicrosecond);

}  // namespace
