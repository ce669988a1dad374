// The scripted server checked against a real client: the official SDK must
// assemble from each turn what the chat-completions and Responses adapters
// assemble.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "netclient/proxy.h"
#include "provider/openai/openai.h"
#include "provider/responses/responses.h"
#include "provider/test_print.h"
#include "testing/provider_server.h"

namespace qm::provider::openai {
namespace {

using testing::ScriptedProviderServer;
using testing::ScriptedTurn;
using Json = nlohmann::json;

// One turn as a reader of the stream ends up with it. Text and reasoning are joined from their
// pieces, and calls holds finished tool calls, not their start or progress chunks.
struct Assembled {
  std::string text, reasoning;
  std::vector<ToolCall> calls;
  std::vector<ToolCall> searches;
  std::optional<Usage> usage;
  Error err;
};

// A stream that fails to open and one that fails midway both end in err, so the tests check one
// field. Text that came before an error is kept. The loop ends when the stream closes or when a
// wait of 10 seconds brings no chunk.
Assembled Drain(Result<ChunkStream> ch) {
  Assembled a;
  if (!ch) {
    a.err = ch.error();
    return a;
  }
  while (auto r = (*ch)->Receive(Background(), 10s)) {
    Chunk& c = *r.value;
    switch (c.Type) {
      case ChunkText: a.text += c.Text; break;
      case ChunkReasoning: a.reasoning += c.Text; break;
      case ChunkToolCall: a.calls.push_back(*c.ToolCall); break;
      case ChunkServerToolResult: a.searches.push_back(*c.ToolCall); break;
      // A later usage chunk replaces an earlier one; nothing is added up.
      case ChunkUsage: a.usage = c.Usage; break;
      case ChunkError: a.err = c.Err; break;
      default: break;
    }
  }
  return a;
}

Request Ask() {
  Request r;
  Message m;
  m.Role = "user";
  m.Content = "hi";
  r.Messages = {m};
  return r;
}

// Node and the SDK, installed into the build folder on first use.
std::string SDKDir() {
  // The folder is a macro set by the build. If node or npm is absent the function returns an empty
  // string, which SetUp takes as the sign to skip.
  const std::string dir = QM_SDKCHECK_DIR;
  if (!testing::HaveProgram("node") || !testing::HaveProgram("npm")) return "";
  return dir;
}

// Both tests play these six turns. The argument pieces are cut inside a key and inside a value:
// {"pa, th": "src/ma and in.cc", "limit": 20} must join to valid JSON. The others cover reasoning,
// two calls in one turn, characters that need escapes, a stop at the output limit, and at index 5
// an error after some text.
std::vector<ScriptedTurn> Turns() {
  return {
      ScriptedTurn().Text("Hello there.").Usage(12, 3),
      ScriptedTurn().ThinkingDeltas({"First ", "I think."}, "").TextDeltas({"The ", "answer."}).Usage(100, 25, 0, 60),
      ScriptedTurn()
          .Text("Reading.")
          .ToolUse("call_01", "read_file", {R"({"pa)", R"(th": "src/ma)", R"(in.cc", "limit": 20})"})
          .Usage(50, 10),
      ScriptedTurn()
          .ToolUse("call_a", "grep", {R"({"pattern":"TODO"})"})
          .ToolUse("call_b", "glob", {R"({"glob":)", R"("**/*.h","deep":{"x":[1,2.5,null,true]}})"})
          .Usage(5, 6),
      ScriptedTurn().Text("h\u00e9llo \"q\" <b> & \\ \n\t\u2028 \U0001F600").StopReason("max_tokens").Usage(1, 1024),
      ScriptedTurn().Text("so far").ErrorEvent("server_error", "Overloaded").Usage(1, 1),
  };
}

class OfficialSDK : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = SDKDir();
    if (dir_.empty()) {
      GTEST_SKIP() << "node and npm are not installed, so the scripted server is not checked against the official "
                      "openai package (install the Debian packages nodejs and npm)";
    }
    // An empty string means the install worked; otherwise the text is shown in the failure.
    ASSERT_EQ(testing::InstallNpmPackages(dir_, "openai"), "");
  }

  // Plays every turn to our adapter, then the same turns to the SDK's check
  // script in the given mode.
  void RunBoth(ScriptedProviderServer& server, Provider& p, std::string_view mode,
               const std::vector<ScriptedTurn>& turns, std::vector<Assembled>& ours, Json& sdk) {
    // Our adapter drains each turn before the next is queued. For the SDK all the turns are queued
    // first, because one run of the script asks for them all, and it is told how many to expect.
    for (const auto& t : turns) {
      server.Enqueue(t);
      ours.push_back(Drain(p.Stream(Background(), Ask())));
    }
    for (const auto& t : turns) server.Enqueue(t);
    // Error output is merged in, so that when the script fails its message appears in the
    // assertions below.
    std::string out = testing::CaptureCommand(
        fmt::format("cd '{}' && node check.mjs '{}' {} {} 2>&1", dir_, server.OpenAIBaseURL(), mode, turns.size()));
    // Parsing without exceptions gives a discarded value on bad input. is_array is false for it,
    // and the test then fails with the script's whole output.
    sdk = Json::parse(out, nullptr, false);
    ASSERT_TRUE(sdk.is_array()) << out;
    ASSERT_EQ(sdk.size(), turns.size()) << out;
  }

  std::string dir_;
};

TEST_F(OfficialSDK, ChatCompletionsAssembleTheSameTurns) {
  ScriptedProviderServer server;
  Config cfg;
  cfg.Name = "p";
  cfg.Model = "m";
  cfg.APIKey = "k";
  cfg.BaseURL = server.OpenAIBaseURL();
  cfg.Extra["proxy_spec"] = netclient::ProxySpec{.mode = "off"};
  auto c = *NewClient(cfg);
  const auto turns = Turns();
  std::vector<Assembled> ours;
  Json sdk;
  RunBoth(server, *c, "chat", turns, ours, sdk);
  // A failed ASSERT in RunBoth returns from RunBoth alone. Without this check the loop would index
  // results that may not be there.
  if (HasFatalFailure()) return;
  for (size_t i = 0; i < turns.size(); ++i) {
    SCOPED_TRACE(fmt::format("turn {}", i));
    const Assembled& a = ours[i];
    const Json& s = sdk[i];
    // An error turn is compared by its message alone: both sides must report it, and the partial
    // text is not checked.
    if (a.err) {
      ASSERT_TRUE(s.contains("error")) << s.dump();
      EXPECT_NE(s["error"].get<std::string>().find("Overloaded"), std::string::npos) << s.dump();
      EXPECT_NE(a.err.Message().find("Overloaded"), std::string::npos) << a.err;
      continue;
    }
    ASSERT_FALSE(s.contains("error")) << s.dump();
    EXPECT_EQ(s["text"], a.text);
    EXPECT_EQ(s["reasoning"], a.reasoning);
    ASSERT_EQ(s["tools"].size(), a.calls.size());
    for (size_t k = 0; k < a.calls.size(); ++k) {
      EXPECT_EQ(s["tools"][k]["id"], a.calls[k].ID);
      EXPECT_EQ(s["tools"][k]["name"], a.calls[k].Name);
      // Parsed on both sides, so that spacing in the arguments does not count. The Responses test
      // compares the strings themselves.
      EXPECT_EQ(Json::parse(s["tools"][k]["arguments"].get<std::string>()), Json::parse(a.calls[k].Arguments));
    }
    ASSERT_TRUE(a.usage);
    EXPECT_EQ(s["finish_reason"], a.usage->FinishReason);
    EXPECT_EQ(s["usage"]["prompt_tokens"], a.usage->PromptTokens);
    EXPECT_EQ(s["usage"]["completion_tokens"], a.usage->CompletionTokens);
    EXPECT_EQ(s["usage"]["total_tokens"], a.usage->TotalTokens);
    EXPECT_EQ(s["usage"]["prompt_tokens_details"]["cached_tokens"], a.usage->CacheHitTokens);
  }
}

TEST_F(OfficialSDK, ResponsesAssembleTheSameTurns) {
  ScriptedProviderServer server;
  responses::Config cfg;
  cfg.Name = "r";
  cfg.Model = "m";
  cfg.APIKey = "k";
  cfg.BaseURL = server.OpenAIBaseURL();
  cfg.WebSearch = true;
  cfg.Proxy = netclient::ProxySpec{.mode = "off"};
  auto c = *responses::New(cfg);
  auto turns = Turns();
  // These two extra turns get the indexes 6 and 7: a web search with its answer, and a response
  // that fails after partial text.
  turns.push_back(ScriptedTurn()
                      .WebSearch("ws_1", {R"({"query":"quillmot"})"}, R"([{"url":"https://q.example"}])")
                      .Text("Found it.")
                      .ResponseID("resp_search")
                      .Usage(7, 8));
  turns.push_back(ScriptedTurn().Text("partial").Failed("server_error", "The model failed."));
  std::vector<Assembled> ours;
  Json sdk;
  RunBoth(server, *c, "responses", turns, ours, sdk);
  if (HasFatalFailure()) return;
  for (size_t i = 0; i < turns.size(); ++i) {
    SCOPED_TRACE(fmt::format("turn {}", i));
    const Assembled& a = ours[i];
    const Json& s = sdk[i];
    if (a.err) {
      ASSERT_TRUE(s.contains("error")) << s.dump();
      // Two turns fail: index 7, the last, with its own message, and index 5 from the shared list
      // with "Overloaded".
      std::string want = i == turns.size() - 1 ? "The model failed." : "Overloaded";
      EXPECT_NE(s["error"].get<std::string>().find(want), std::string::npos) << s.dump();
      EXPECT_NE(a.err.Message().find(want), std::string::npos) << a.err;
      continue;
    }
    ASSERT_FALSE(s.contains("error")) << s.dump();
    EXPECT_EQ(s["text"], a.text);
    EXPECT_EQ(s["reasoning"], a.reasoning);
    ASSERT_EQ(s["tools"].size(), a.calls.size());
    for (size_t k = 0; k < a.calls.size(); ++k) {
      EXPECT_EQ(s["tools"][k]["id"], a.calls[k].ID);
      EXPECT_EQ(s["tools"][k]["name"], a.calls[k].Name);
      EXPECT_EQ(s["tools"][k]["arguments"], a.calls[k].Arguments);
    }
    ASSERT_EQ(s["searches"].size(), a.searches.size());
    for (size_t k = 0; k < a.searches.size(); ++k) {
      EXPECT_EQ(s["searches"][k]["id"], a.searches[k].ID);
      // Our side keeps the search input as JSON text, while the script reports the query by
      // itself, so ours is parsed first.
      EXPECT_EQ(Json::parse(a.searches[k].Arguments)["query"], s["searches"][k]["query"]);
    }
    ASSERT_TRUE(a.usage);
    EXPECT_EQ(s["usage"]["input_tokens"], a.usage->PromptTokens);
    EXPECT_EQ(s["usage"]["output_tokens"], a.usage->CompletionTokens);
    EXPECT_EQ(s["usage"]["total_tokens"], a.usage->TotalTokens);
    EXPECT_EQ(s["usage"]["input_tokens_details"]["cached_tokens"], a.usage->CacheHitTokens);
    // The script reports a status here and no finish reason. "incomplete" stands for a stop at the
    // output limit; other statuses must match "stop", also in turns that end with tool calls.
    EXPECT_EQ(s["status"] == "incomplete" ? "length" : "stop", a.usage->FinishReason);
  }
}

}  // namespace
}  // namespace qm::provider::openai
