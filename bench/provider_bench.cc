// Provider hot paths: the request body of a long conversation, and reading a
// recorded Anthropic event stream into chunks.
#include <benchmark/benchmark.h>

#include <thread>

#include "json/encode.h"
#include "netclient/http.h"
#include "provider/anthropic/anthropic.h"
#include "provider/normalize.h"

namespace {

using namespace qm;
using namespace qm::provider;

// Builds a client from configuration alone. Callers vary only the base URL, so the model and
// effort setting are the same in every benchmark here.
std::shared_ptr<anthropic::client> Client(std::string base) {
  Config cfg;
  cfg.Name = "bench";
  cfg.BaseURL = std::move(base);
  cfg.Model = "deepseek-v4-flash";
  cfg.Extra["effort"] = std::string("high");
  return anthropic::NewClient(cfg).value();
}

// About 1 MiB of conversation: prose with quotes, newlines and non-ASCII
// text, tool calls with JSON arguments and their results.
Request Conversation(size_t* bytes) {
  const std::string prose =
      "The function \"ParseConfig\" reads the file line by line;\n\tit returns an error when a key repeats. "
      "Überprüfe die Eingabe — 检查输入 <tag> & more. ";
  Request r;
  Message sys;
  sys.Role = "system";
  sys.Content = "You are a careful coding agent.";
  r.Messages.push_back(sys);
  // Counts message text only, without roles, IDs or JSON framing, so rates based on it describe
  // conversation text and not the length of the request body.
  size_t total = sys.Content.size();
  int n = 0;
  // The limit is 1,048,576 bytes and is tested before each round, so the result overshoots by less
  // than one round. A round holds 33 copies of prose, 20 from the user, 3 from the assistant and
  // 10 from the tool, plus the call's arguments.
  while (total < (1u << 20)) {
    Message u;
    u.Role = "user";
    for (int i = 0; i < 20; ++i) u.Content += prose;
    Message a;
    a.Role = "assistant";
    a.Content = prose;
    a.ReasoningContent = prose + prose;
    ToolCall call;
    call.ID = "toolu_" + std::to_string(n);
    call.Name = "read_file";
    call.Arguments = R"({"path":"src/config/load.cc","offset":120,"limit":400})";
    a.ToolCalls.push_back(call);
    Message t;
    t.Role = "tool";
    // The result repeats the ID of the call just before it, so every call in the history has its
    // answer. BM_NormalizeWellFormed depends on this pairing.
    t.ToolCallID = call.ID;
    t.Name = call.Name;
    for (int i = 0; i < 10; ++i) t.Content += prose;
    // The sizes must be added before the moves below, which leave the strings in an unspecified
    // state.
    total += u.Content.size() + a.Content.size() + a.ReasoningContent.size() + call.Arguments.size() + t.Content.size();
    r.Messages.push_back(std::move(u));
    r.Messages.push_back(std::move(a));
    r.Messages.push_back(std::move(t));
    ++n;
  }
  r.Tools.push_back(
      ToolSchema{"read_file", "Reads a file.", R"({"properties":{"path":{"type":"string"}},"type":"object"})"});
  *bytes = total;
  return r;
}

void BM_AnthropicRequestBody(benchmark::State& state, std::string base) {
  auto c = Client(std::move(base));
  size_t bytes = 0;
  // The client and the conversation are made once, and each iteration builds the body again from
  // the same request.
  Request r = Conversation(&bytes);
  for (auto _ : state) {
    auto body = anthropic::buildRequest(*c, r);
    benchmark::DoNotOptimize(body->json.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
// The two registrations differ only in the base URL, so any gap between their results comes from
// how the client treats that address.
BENCHMARK_CAPTURE(BM_AnthropicRequestBody, deepseek, std::string("https://api.deepseek.com/anthropic"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnthropicRequestBody, gateway, std::string("https://gateway.example"))
    ->Unit(benchmark::kMillisecond);

void BM_NormalizeWellFormed(benchmark::State& state) {
  size_t bytes = 0;
  Request r = Conversation(&bytes);
  // The messages are reused in every pass. The rate is given in messages, not bytes.
  for (auto _ : state) benchmark::DoNotOptimize(NormalizeMessages(r.Messages));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * r.Messages.size()));
}
BENCHMARK(BM_NormalizeWellFormed);

// A recorded stream of about 1 MiB: reasoning, text and tool-argument deltas
// of a few words each, framed as the service frames them.
std::string RecordedStream() {
  // Frames one server-sent event: a name line, a data line and the blank line that ends it. The
  // data must stay on one line, which holds because line breaks inside values are escaped.
  auto event = [](std::string_view name, std::string data) {
    return "event: " + std::string(name) + "\ndata: " + data + "\n\n";
  };
  // Only value goes through json::Quote, which also adds its quotation marks. The type and key are
  // inserted as they are and must be plain names.
  auto delta = [&](int index, std::string_view type, std::string_view key, std::string_view value) {
    return event("content_block_delta", "{\"type\":\"content_block_delta\",\"index\":" + std::to_string(index) +
                                            ",\"delta\":{\"type\":\"" + std::string(type) + "\",\"" + std::string(key) +
                                            "\":" + json::Quote(value, false) + "}}");
  };
  // Short pieces with quotes, a line break and non-ASCII letters make the reader undo escapes and
  // carry multi-byte text.
  const std::string words[] = {"Let",     " me",    " check", " the",  " \"config\"",
                               " loader", " first", ".\n",    " Über", " 检查"};
  std::string out = event(
      "message_start",
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
      R"("model":"deepseek-v4-flash","content":[],"stop_reason":null,"stop_sequence":null,)"
      R"("usage":{"input_tokens":1000,"cache_creation_input_tokens":10,"cache_read_input_tokens":20,"output_tokens":1}}})");
  out += event("content_block_start",
               R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})");
  // The limit applies to the whole stream so far and not to this block. Reasoning therefore fills
  // it up to 400 KiB, and the text block below adds about another 400 KiB to reach 800.
  for (int i = 0; out.size() < 400 * 1024; ++i) out += delta(0, "thinking_delta", "thinking", words[i % 10]);
  out += delta(0, "signature_delta", "signature", "c2ln");
  out += event("content_block_stop", R"({"type":"content_block_stop","index":0})");
  out += event("ping", R"({"type": "ping"})");
  out += event("content_block_start",
               R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})");
  for (int i = 0; out.size() < 800 * 1024; ++i) out += delta(1, "text_delta", "text", words[(i + 3) % 10]);
  out += event("content_block_stop", R"({"type":"content_block_stop","index":1})");
  out += event(
      "content_block_start",
      R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_1","name":"write_file","input":{}}})");
  // This is JSON text in its own right, so line breaks in the file content are written as a
  // backslash and an n. Each delta then quotes its piece again, and the reader must undo one layer
  // to get the argument text back.
  std::string args = R"({"path":"src/main.cc","content":")";
  while (args.size() < 100 * 1024) args += "int main() {\\n  return 0;\\n}\\n";
  args += "\"}";
  // Cuts the arguments into 40-byte pieces, about 2,560 deltas, with a shorter last one. The text
  // is pure ASCII, so a cut cannot fall inside a character. A single piece is not valid JSON; only
  // all of them joined are.
  for (size_t i = 0; i < args.size(); i += 40) out += delta(2, "input_json_delta", "partial_json", args.substr(i, 40));
  out += event("content_block_stop", R"({"type":"content_block_stop","index":2})");
  out += event(
      "message_delta",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":5000}})");
  out += event("message_stop", R"({"type":"message_stop"})");
  return out;
}

void BM_AnthropicReadStream(benchmark::State& state) {
  auto c = Client("https://api.deepseek.com/anthropic");
  const std::string sse = RecordedStream();
  int64_t chunks = 0;
  for (auto _ : state) {
    // The response is moved into readStream and so has to be made anew for each iteration.
    netclient::Response resp;
    resp.status_code = 200;
    resp.body = netclient::StringBody(sse);
    auto ch = MakeChannel<Chunk>(anthropic::kChunkBuffer);
    // The consumer must already be running while readStream fills the channel, since the channel
    // has limited room. Its loop ends when Receive returns nothing, so the join below depends on
    // the channel being closed at the end of the stream.
    std::thread consumer([&] {
      while (auto chunk = ch->Receive()) {
        benchmark::DoNotOptimize(chunk->Text.data());
        ++chunks;
      }
    });
    anthropic::readStream(Background(), *c, std::move(resp), ch);
    // Joining inside the loop makes the time include the hand-off of the last chunk. It also makes
    // the plain counter chunks valid: one consumer at a time writes it, and it is read only after
    // the join.
    consumer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sse.size()));
  // kAvgIterations divides the total by the iterations, so the counter shows chunks per stream.
  state.counters["chunks"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AnthropicReadStream)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
// The reader alone: a queue with room for every chunk, drained afterwards.
void BM_AnthropicReadStreamNoHandoff(benchmark::State& state) {
  auto c = Client("https://api.deepseek.com/anthropic");
  const std::string sse = RecordedStream();
  for (auto _ : state) {
    netclient::Response resp;
    resp.status_code = 200;
    resp.body = netclient::StringBody(sse);
    // The queue has 1,048,576 places. The stream is about 1 MiB and every event takes many bytes,
    // so the chunks fit with room to spare. That is required here, because nothing receives while
    // readStream runs on this same thread.
    auto ch = MakeChannel<Chunk>(1 << 20);
    anthropic::readStream(Background(), *c, std::move(resp), ch);
    benchmark::DoNotOptimize(ch->Size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sse.size()));
}
BENCHMARK(BM_AnthropicReadStreamNoHandoff)->Unit(benchmark::kMillisecond);
}  // namespace
