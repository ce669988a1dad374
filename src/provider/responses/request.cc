// buildRequestBody, the input items and the conversation digest.
#include <nlohmann/json.hpp>

#include "hash/hash.h"
#include "json/decode.h"
#include "json/encode.h"
#include "provider/responses/responses.h"
#include "provider/schema.h"
#include "text/strings.h"

namespace qm::provider::responses {

namespace {

using Json = nlohmann::json;

// The fields go through a std::map so that the result is an object by type. Given a bare braced
// list, nlohmann guesses between array and object from the contents.
Json Item(std::initializer_list<std::pair<const std::string, Json>> fields) {
  return Json(std::map<std::string, Json>(fields));
}

// What a body would carry: the projection without tool-execution records,
// then results paired with their calls.
Messages Prepare(const Messages& in) {
  Changed projected = ModelMessages(in);
  const Messages& p = Normalized(projected, in);
  Changed normalized = NormalizeMessages(p);
  return Normalized(normalized, p);
}

// The leading system message split off: (instructions, rest).
std::pair<std::string, Messages> SplitSystem(const Messages& messages) {
  // Only the first message is looked at; a later system message stays in the list and
  // messagesToInput turns it into a system item. A leading one with empty content is removed too,
  // and its "" makes both callers leave out the instructions.
  if (!messages.empty() && messages.front().Role == kRoleSystem) {
    return {messages.front().Content, Messages(messages.begin() + 1, messages.end())};
  }
  return {"", messages};
}

}  // namespace

std::optional<Json> decodeReplayableWebSearchItem(std::string_view raw) {
  // The size limit is tested before decoding, so an oversized item costs no parse.
  if (raw.empty() || raw.size() > kMaxReplayItemBytes) return std::nullopt;
  auto v = json::Decode(raw);
  if (!v || !v->is_object()) return std::nullopt;
  // A key that is missing or holds something other than a string gives nullopt, which the checks
  // below treat as a mismatch.
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = v->find(key);
    if (it == v->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto type = str("type");
  auto id = str("id");
  auto status = str("status");
  // An empty optional is unequal to any string literal, so a missing type or status is rejected by
  // the same comparison as a wrong one.
  if (type != "web_search_call" || !id || text::TrimSpace(*id).empty() || status != "completed") return std::nullopt;
  return std::move(*v);
}

// An assistant turn unfolds into several items in a fixed order: reasoning, replayed searches,
// text, then calls. With reasoning, text and two calls it gives four. Both the sent input and
// conversationDigest come from here, so a change to an item also changes the digests. A message
// with another role adds nothing.
Json messagesToInput(const Messages& messages, bool vision, bool web_search, const vendorCapabilities& caps) {
  Json items = Json::array();
  for (const Message& m : messages) {
    if (m.Role == kRoleTool) {
      items.push_back(Item({{"type", "function_call_output"}, {"call_id", m.ToolCallID}, {"output", m.Content}}));
    } else if (m.Role == kRoleAssistant) {
      if (!m.ReasoningContent.empty()) {
        Json r = Item({{"type", "reasoning"},
                       {"content", Json::array({Item({{"type", "reasoning_text"}, {"text", m.ReasoningContent}})})}});
        if (!caps.omitReasoningIdentity) {
          if (!m.ReasoningID.empty()) r["id"] = m.ReasoningID;
          if (!m.ReasoningStatus.empty()) r["status"] = m.ReasoningStatus;
        }
        // The third shape, summaryOmitted, matches neither branch and leaves the "summary" key out
        // altogether, which differs from the empty array sent for summaryEmpty.
        if (caps.summary == summaryShape::summaryEmpty) {
          r["summary"] = Json::array();
        } else if (caps.summary == summaryShape::summaryText) {
          r["summary"] = Json::array({Item({{"type", "summary_text"}, {"text", m.ReasoningContent}})});
        }
        items.push_back(std::move(r));
      }
      if (web_search) {
        for (const std::string& raw : m.ResponsesItems) {
          // A stored item that fails the replay rules is skipped without an error; the rest of the
          // turn is still sent.
          if (auto item = decodeReplayableWebSearchItem(raw)) items.push_back(std::move(*item));
        }
      }
      // Empty text is dropped only beside tool calls. A turn with neither text nor calls still
      // yields one item with empty content.
      if (!m.Content.empty() || m.ToolCalls.empty()) {
        items.push_back(Item({{"role", "assistant"}, {"content", m.Content}}));
      }
      for (const ToolCall& tc : m.ToolCalls) {
        items.push_back(
            Item({{"type", "function_call"}, {"call_id", tc.ID}, {"name", tc.Name}, {"arguments", tc.Arguments}}));
      }
    } else if (m.Role == kRoleUser) {
      // With vision off the images are ignored and the content stays a plain string. With vision
      // on and no text, the parts hold just the images.
      if (vision && !m.Images.empty()) {
        Json parts = Json::array();
        if (!m.Content.empty()) parts.push_back(Item({{"type", "input_text"}, {"text", m.Content}}));
        for (const std::string& img : m.Images) parts.push_back(Item({{"type", "input_image"}, {"image_url", img}}));
        items.push_back(Item({{"role", "user"}, {"content", std::move(parts)}}));
      } else {
        items.push_back(Item({{"role", "user"}, {"content", m.Content}}));
      }
    } else if (m.Role == kRoleSystem) {
      items.push_back(Item({{"role", "system"}, {"content", m.Content}}));
    }
  }
  return items;
}

// Covers the instructions and the input items only; model, tools and temperature do not enter it.
// The client's vision, web search and vendor settings do, through the items they shape.
std::string conversationDigest(const client& c, const Messages& messages) {
  auto [instructions, rest] = SplitSystem(messages);
  std::string text = "{";
  if (!instructions.empty()) {
    text += "\"instructions\":" + json::Quote(instructions) + ",";
  }
  auto input = json::Encode(messagesToInput(rest, c.vision, c.webSearch, c.caps));
  text += "\"input\":" + input.value_or("null") + "}";
  return hash::Sha256Hex(text);
}

Result<requestBody> buildRequestBody(const client& c, const Request& req) {
  requestBody out;
  out.prepared = Prepare(req.Messages);
  Json body = Json::object();
  body["model"] = c.model;
  body["stream"] = true;
  // " OFF " becomes "off" and is sent as "none", while an empty effort or "Auto" leaves
  // "reasoning" out of the body.
  std::string effort = text::ToLower(text::TrimSpace(c.effort));
  if (effort == "off" || effort == "disabled") effort = "none";
  if (!effort.empty() && effort != "auto") body["reasoning"] = Item({{"effort", effort}});
  // Zero means unset and falls through: first the request's limit, then the client's, then the
  // vendor's. A negative value stops the search and is not sent, so MaxTokens -1 suppresses even a
  // vendor default.
  int64_t budget = req.MaxTokens;
  if (budget == 0) budget = c.maxOutputTokens;
  if (budget == 0 && c.caps.defaultMaxOutputTokens > 0) {
    budget = c.vendor == "deepseek" || c.vendor == "mimo" ? responsesAutoOutputBudget(c.vendor, c.effort)
                                                          : c.caps.defaultMaxOutputTokens;
  }
  if (budget > 0) body["max_output_tokens"] = budget;
  if (req.ResponseFormat && !req.ResponseFormat->Type.empty()) {
    body["text"] = Item({{"format", Item({{"type", req.ResponseFormat->Type}})}});
  }
  if (req.Temperature && !c.caps.ignoresTemperature) body["temperature"] = *req.Temperature;
  if (c.webSearch || !req.Tools.empty()) {
    Json tools = Json::array();
    if (c.webSearch) tools.push_back(Item({{"type", "web_search"}}));
    for (const ToolSchema& t : req.Tools) {
      // A tool without parameters gets the canonical form of the empty schema. One schema that
      // does not decode fails the whole request.
      auto params = json::Decode(t.Parameters.empty() ? CanonicalizeSchema("") : t.Parameters);
      if (!params) return Fail(Wrap(std::move(params).error(), "responses: marshal request"));
      tools.push_back(
          Item({{"type", "function"}, {"name", t.Name}, {"description", t.Description}, {"parameters", *params}}));
    }
    body["tools"] = std::move(tools);
  }
  auto [instructions, rest] = SplitSystem(out.prepared);
  // Instructions are set whether or not the request is chained, so a chained body repeats them
  // beside the previous id.
  if (!instructions.empty()) body["instructions"] = instructions;

  // Chain only onto exactly the conversation the server stored.
  bool chained = false;
  // Only a trailing user message can be sent alone; after a tool result the whole list goes out.
  if (c.mode == "stateful" && !out.prepared.empty() && out.prepared.back().Role == kRoleUser) {
    auto [id, digest] = c.chain();
    if (!id.empty()) {
      // The prefix keeps its system message because conversationDigest splits that off itself.
      // Passing a part of rest instead would lose the instructions and the digests would differ.
      Messages prefix(out.prepared.begin(), out.prepared.end() - 1);
      if (conversationDigest(c, prefix) == digest) {
        body["input"] = out.prepared.back().Content;
        body["previous_response_id"] = id;
        chained = true;
      }
    }
  }
  // Uses rest, not out.prepared, since the leading system message already went into
  // "instructions".
  if (!chained) body["input"] = messagesToInput(rest, c.vision, c.webSearch, c.caps);
  out.chained = chained;
  auto text = json::Encode(body);
  if (!text) return Fail(Wrap(std::move(text).error(), "responses: marshal request"));
  out.json = std::move(*text);
  return out;
}

}  // namespace qm::provider::responses
