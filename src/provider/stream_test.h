// What a consumer assembles from one provider stream, for the adapter tests:
// every chunk kind gathered, in order, until the stream closes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "provider/provider.h"

namespace qm::provider {

struct Assembled {
  std::string text;
  std::string reasoning;
  std::string signature;  // the last reasoning signature
  std::string reasoningID, reasoningStatus;
  std::vector<ToolCall> starts;
  std::vector<ToolCall> calls;
  std::vector<int64_t> progress;
  std::vector<Usage> usages;
  std::optional<Usage> usage;      // the last one
  std::vector<std::string> items;  // responses items
  std::vector<Chunk> server_results;
  bool done = false;
  Error err;
  std::vector<ChunkType> order;
  std::vector<std::string> pieces;  // text and reasoning chunks as sent
};

// Receives until the stream closes (a stall of 10 s fails the test).
inline Assembled Drain(const ChunkStream& ch, const Context& ctx = Background()) {
  using namespace std::chrono_literals;
  Assembled a;
  while (true) {
    auto r = ch->Receive(ctx, 10s);
    if (r.status != ChanStatus::kOk) {
      EXPECT_EQ(r.status, ChanStatus::kClosed) << "the stream must close";
      break;
    }
    Chunk& c = *r.value;
    a.order.push_back(c.Type);
    switch (c.Type) {
      case ChunkText:
        a.text += c.Text;
        a.pieces.push_back("T:" + c.Text);
        break;
      case ChunkReasoning:
        a.reasoning += c.Text;
        a.pieces.push_back("R:" + c.Text);
        if (!c.Signature.empty()) a.signature = c.Signature;
        if (!c.ReasoningID.empty()) a.reasoningID = c.ReasoningID;
        if (!c.ReasoningStatus.empty()) a.reasoningStatus = c.ReasoningStatus;
        break;
      case ChunkToolCallStart: a.starts.push_back(*c.ToolCall); break;
      case ChunkToolCallProgress: a.progress.push_back(c.ArgChars); break;
      case ChunkToolCall: a.calls.push_back(*c.ToolCall); break;
      case ChunkUsage:
        a.usages.push_back(*c.Usage);
        a.usage = c.Usage;
        break;
      case ChunkResponsesItem: a.items.push_back(c.ResponsesItem); break;
      case ChunkServerToolResult: a.server_results.push_back(c); break;
      case ChunkDone: a.done = true; break;
      case ChunkError: a.err = c.Err; break;
    }
  }
  return a;
}

}  // namespace qm::provider
