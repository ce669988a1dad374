/*
 * Tests the converters by sending values to the protocol form and back and comparing what
 * survives. Fields with no protocol counterpart are filled on purpose so that their loss can be
 * seen. The chunk test goes one way only, from protocol record to agent chunk, and covers kinds,
 * errors, usage and tool calls.
 */
#include "extension_providerconv/convert.h"

#include <gtest/gtest.h>

#include "extension/protocol/decode.h"
#include "provider/errors.h"

namespace qm::extension::providerconv {
namespace {

// Uses only fields that cross in both directions, so whole-message equality is a fair check after
// a round trip.
provider::Message toolMessage() {
  provider::Message m;
  m.Role = "tool";
  m.Content = "ok";
  m.ToolCallID = "c1";
  return m;
}

// Compares one message as encoded JSON and as a value, then checks a second one field by field
// because it cannot come back equal.
TEST(ProviderConversion, MessagesCrossWithTheSharedFieldsOnly) {
  // A message using only carried fields comes back equal.
  const provider::Message tool = toolMessage();
  const auto wire = MessagesToProtocol({tool});
  // Guards the index below; with an empty result wire[0] would be out of range.
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(*protocol::Encode(wire[0]), R"({"role":"tool","content":"ok","tool_call_id":"c1"})");
  EXPECT_EQ(MessagesFromProtocol(wire), std::vector<provider::Message>{tool});

  provider::Message a;
  a.Role = "assistant";
  a.Content = "shown";
  // RawContent and ReasoningID are not copied by the converter, so both must come back empty
  // although they are set here.
  a.RawContent = "raw";
  a.ReasoningID = "r1";
  a.Images = {"data:image/png;base64,AA=="};
  // Two calls with different ids let the later check on index 1 prove that order is kept.
  for (const char* id : {"1", "2"}) {
    provider::ToolCall c;
    c.ID = id;
    c.Name = "read";
    c.Arguments = "{}";
    // Stays behind as well, while Name, set to "read", crosses.
    c.ResolvedName = "read_file";
    a.ToolCalls.push_back(c);
  }
  const auto back = MessagesFromProtocol(MessagesToProtocol({a}));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Content, "shown");
  EXPECT_EQ(back[0].RawContent, "");
  EXPECT_EQ(back[0].ReasoningID, "");
  EXPECT_EQ(back[0].Images, a.Images);
  ASSERT_EQ(back[0].ToolCalls.size(), 2u);
  EXPECT_EQ(back[0].ToolCalls[1].ID, "2");
  EXPECT_EQ(back[0].ToolCalls[1].ResolvedName, "");
  EXPECT_TRUE(MessagesToProtocol({}).empty());
}

// Every request field set here must return, apart from EffortOverride.
TEST(ProviderConversion, ARequestRoundTripsButItsEffortOverride) {
  provider::Request r;
  r.Messages = {toolMessage()};
  r.Tools = {{.Name = "read", .Description = "Read a file", .Parameters = R"({"type":"object"})"}};
  r.Temperature = 0.2;
  r.MaxTokens = 512;
  r.ResponseFormat = provider::ResponseFormat{.Type = "json_object"};
  r.EffortOverride = "high";
  const auto wire = RequestToProtocol(r);
  // The validator must accept what the converter makes, as this record is what a sidecar receives.
  EXPECT_TRUE(protocol::ValidateRecord(wire));
  provider::Request back = RequestFromProtocol(wire);
  EXPECT_EQ(back.EffortOverride, "");
  // Puts the lost field back after its absence has been checked; the remaining fields are then
  // compared one at a time.
  back.EffortOverride = "high";
  EXPECT_EQ(back.Messages, r.Messages);
  EXPECT_EQ(back.Tools, r.Tools);
  EXPECT_EQ(back.Temperature, r.Temperature);
  EXPECT_EQ(back.MaxTokens, r.MaxTokens);
  EXPECT_EQ(back.ResponseFormat, r.ResponseFormat);

  // A default request separates present from empty: both lists must exist, while temperature and
  // response format stay unset.
  const auto bare = RequestToProtocol(provider::Request{});
  ASSERT_TRUE(bare.Tools.has_value());
  EXPECT_TRUE(bare.Tools->empty());
  ASSERT_TRUE(bare.Messages.has_value());
  EXPECT_FALSE(bare.Temperature.has_value());
  EXPECT_FALSE(bare.ResponseFormat.has_value());
}

// Runs each kind through the public converter, since the mapping function itself is local to its
// source file.
TEST(ProviderConversion, ChunksTakeTheAgentsKindsAndMaskErrors) {
  struct Case {
    std::string type;
    provider::ChunkType want;
  };
  // "surprise" stands for any unknown kind and must give the same result as "error".
  for (const Case& c : std::vector<Case>{{"text", provider::ChunkText},
                                         {"reasoning", provider::ChunkReasoning},
                                         {"tool_call_start", provider::ChunkToolCallStart},
                                         {"tool_call_args_delta", provider::ChunkToolCallProgress},
                                         {"tool_call", provider::ChunkToolCall},
                                         {"usage", provider::ChunkUsage},
                                         {"done", provider::ChunkDone},
                                         {"error", provider::ChunkError},
                                         {"surprise", provider::ChunkError}}) {
    protocol::ProviderChunk pc;
    pc.Type = c.type;
    EXPECT_EQ(ChunkFromProtocol(pc).Type, c.want) << c.type;
  }

  protocol::ProviderChunk err;
  err.Type = "error";
  // The message holds a key-shaped text, so one input checks both the masking and the interruption
  // flag.
  err.Error = protocol::ProviderError{.Code = "provider_interrupted", .Message = "key sk-abcdefghijklmnopqrstuvwxyz0123"};
  const provider::Chunk interrupted = ChunkFromProtocol(err);
  EXPECT_TRUE(provider::IsStreamInterrupted(interrupted.Err));
  EXPECT_EQ(interrupted.Err.Message(), "key ****");
  // Same message under another code: the masking must stay and the interruption must go.
  err.Error->Code = "provider_failed";
  const provider::Chunk failed = ChunkFromProtocol(err);
  EXPECT_FALSE(provider::IsStreamInterrupted(failed.Err));
  EXPECT_EQ(failed.Err.Message(), "key ****");

  protocol::ProviderChunk usage;
  usage.Type = "usage";
  usage.Usage = protocol::ProviderUsage{.PromptTokens = 10, .CompletionTokens = 3, .TotalTokens = 13,
                                        .CacheHitTokens = 4, .CacheMissTokens = 6, .ReasoningTokens = 2,
                                        .FinishReason = "stop"};
  const provider::Chunk u = ChunkFromProtocol(usage);
  ASSERT_TRUE(u.Usage.has_value());
  EXPECT_EQ(u.Usage->CacheHitTokens, 4);
  EXPECT_EQ(u.Usage->ReasoningTokens, 2);
  // The protocol record has no such count, so it reads zero even though its neighbours are filled.
  EXPECT_EQ(u.Usage->CacheWriteTokens, 0);
  EXPECT_EQ(u.Usage->FinishReason, "stop");

  protocol::ProviderChunk call;
  call.Type = "tool_call";
  call.ToolCall = protocol::ProviderToolCall{.ID = "1", .Name = "read", .Arguments = "{}", .ThoughtSignature = "sig"};
  const provider::Chunk tc = ChunkFromProtocol(call);
  ASSERT_TRUE(tc.ToolCall.has_value());
  EXPECT_EQ(tc.ToolCall->ThoughtSignature, "sig");
  // No error was given, so Err must test false; a reader relies on this to tell good chunks from
  // failed ones.
  EXPECT_FALSE(tc.Err);
}

}  // namespace
}  // namespace qm::extension::providerconv
