/*
 * Builds scripted answers for a fake model provider and plays them over HTTP. The builder methods
 * only record state on a turn: blocks, usage, stop reason, fault and timing. Nothing is rendered
 * until a request arrives, when its path selects one of three renderers. That renderer walks the
 * same blocks and returns finished event strings, and Play wraps them in status, headers, pauses
 * and a way of ending the connection. Renderer and Play both read the ending and error fields, so
 * a change to one usually needs a matching change in the other. The shell helpers at the end
 * prepare npm packages.
 */
#include "testing/provider_server.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qm::testing {

namespace {

using OJson = nlohmann::ordered_json;

// Frames one server-sent event. dump() without an indent writes the JSON on one line and escapes
// newlines inside strings, so the blank line added here is the only event separator. dump() throws
// on invalid UTF-8, so a scripted piece must not split a multi-byte character.
std::string Event(std::string_view name, const OJson& data) {
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  out += data.dump();
  out += "\n\n";
  return out;
}

// The payload's field name changes with the delta type, so the caller passes both. Delta(0,
// "text_delta", "text", "Hel") gives
// {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}}.
OJson Delta(int index, std::string_view type, std::string_view key, std::string_view value) {
  OJson d = OJson::object();
  d["type"] = type;
  d[std::string(key)] = value;
  return OJson{{"type", "content_block_delta"}, {"index", index}, {"delta", d}};
}

OJson BlockStart(int index, OJson block) {
  return OJson{{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(block)}};
}

OJson BlockStop(int index) { return OJson{{"type", "content_block_stop"}, {"index", index}}; }

}  // namespace

// Each call opens a new block with its own index, even straight after another text block. An empty
// list still makes a block, which the Anthropic stream shows as a start and a stop with no delta
// between them.
ScriptedTurn& ScriptedTurn::TextDeltas(std::vector<std::string> pieces) {
  ScriptedBlock b;
  b.kind = ScriptedBlock::Kind::kText;
  b.pieces = std::move(pieces);
  blocks_.push_back(std::move(b));
  return *this;
}

// The signature is rendered differently per protocol: a signature_delta for Anthropic,
// encrypted_content for Responses, and nothing in chat completions. An empty one is left out of
// all three.
ScriptedTurn& ScriptedTurn::ThinkingDeltas(std::vector<std::string> pieces, std::string signature) {
  ScriptedBlock b;
  b.kind = ScriptedBlock::Kind::kThinking;
  b.pieces = std::move(pieces);
  b.signature = std::move(signature);
  blocks_.push_back(std::move(b));
  return *this;
}

// Only a stop reason still equal to "end_turn" is switched to "tool_use", so an earlier
// StopReason("max_tokens") survives. To end a tool turn with "end_turn", call StopReason after
// this method, not before.
ScriptedTurn& ScriptedTurn::ToolUse(std::string id, std::string name, std::vector<std::string> partial_json) {
  ScriptedBlock b;
  b.kind = ScriptedBlock::Kind::kToolUse;
  b.id = std::move(id);
  b.name = std::move(name);
  b.pieces = std::move(partial_json);
  blocks_.push_back(std::move(b));
  if (stop_reason_ == "end_turn") stop_reason_ = "tool_use";
  return *this;
}

// Adds two neighbouring blocks that share one id. ResponsesEvents relies on the result directly
// following its search, since it merges both into one output item. The stop reason and the web
// search count in the usage are not touched; results_json is parsed only at rendering.
ScriptedTurn& ScriptedTurn::WebSearch(std::string id, std::vector<std::string> partial_json, std::string results_json) {
  ScriptedBlock use;
  use.kind = ScriptedBlock::Kind::kServerToolUse;
  // Copied here, because the result block below takes the same id by move.
  use.id = id;
  use.name = "web_search";
  use.pieces = std::move(partial_json);
  blocks_.push_back(std::move(use));
  ScriptedBlock result;
  result.kind = ScriptedBlock::Kind::kWebSearchResult;
  result.id = std::move(id);
  result.content = std::move(results_json);
  blocks_.push_back(std::move(result));
  return *this;
}

ScriptedTurn& ScriptedTurn::StopReason(std::string reason) {
  stop_reason_ = std::move(reason);
  return *this;
}

// Replaces all counts at once, so values from an earlier call are lost. usage_set_ tells a
// scripted usage of zeros from none at all: without this call the renderers leave the counts out
// or null.
ScriptedTurn& ScriptedTurn::Usage(int64_t input, int64_t output, int64_t cache_creation, int64_t cache_read,
                                  int64_t web_search_requests) {
  usage_ = ScriptedUsage{input, output, cache_creation, cache_read, web_search_requests};
  usage_set_ = true;
  return *this;
}

ScriptedTurn& ScriptedTurn::Model(std::string model) {
  model_ = std::move(model);
  return *this;
}

ScriptedTurn& ScriptedTurn::Ping(bool on) {
  ping_ = on;
  return *this;
}

// Takes precedence over Failed and End: each renderer stops right after writing the error, and
// Play then finishes the body properly.
ScriptedTurn& ScriptedTurn::ErrorEvent(std::string type, std::string message) {
  error_event_ = std::make_pair(std::move(type), std::move(message));
  return *this;
}

// The ending works in two places. Renderers drop the protocol's closing events for anything but
// kComplete, and Play decides what happens to the connection once the events are sent.
ScriptedTurn& ScriptedTurn::End(Ending ending) {
  ending_ = ending;
  return *this;
}

ScriptedTurn& ScriptedTurn::EventDelay(std::chrono::milliseconds d) {
  delay_ = d;
  return *this;
}

// A non-zero status is what marks a turn as an HTTP error. Play then sends only this status, body
// and headers and ignores the rendered events, so blocks added to such a turn have no effect.
ScriptedTurn ScriptedTurn::HTTPError(int status, std::string body,
                                     std::vector<std::pair<std::string, std::string>> headers) {
  ScriptedTurn t;
  t.http_status_ = status;
  t.http_body_ = std::move(body);
  t.http_headers_ = std::move(headers);
  return t;
}

std::vector<std::string> ScriptedTurn::AnthropicEvents() const {
  std::vector<std::string> events;
  // The opening message carries at most one output token, as generation has barely begun;
  // message_delta brings the full count. Usage(12, 3) starts with output_tokens 1 and ends with 3,
  // while a scripted 0 stays 0.
  OJson usage_start = {{"input_tokens", usage_.input_tokens},
                       {"cache_creation_input_tokens", usage_.cache_creation_input_tokens},
                       {"cache_read_input_tokens", usage_.cache_read_input_tokens},
                       {"output_tokens", std::min<int64_t>(usage_.output_tokens, 1)}};
  OJson message = {{"id", "msg_scripted"},      {"type", "message"},      {"role", "assistant"},     {"model", model_},
                   {"content", OJson::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr}};
  if (usage_set_) message["usage"] = usage_start;
  events.push_back(Event("message_start", OJson{{"type", "message_start"}, {"message", message}}));
  if (ping_) events.push_back("event: ping\ndata: {\"type\": \"ping\"}\n\n");

  // Counts each block, search results included, unlike ResponsesEvents, where a search and its
  // result share one index.
  int index = 0;
  for (const ScriptedBlock& b : blocks_) {
    switch (b.kind) {
      case ScriptedBlock::Kind::kText:
        events.push_back(Event("content_block_start", BlockStart(index, OJson{{"type", "text"}, {"text", ""}})));
        for (const auto& p : b.pieces)
          events.push_back(Event("content_block_delta", Delta(index, "text_delta", "text", p)));
        break;
      case ScriptedBlock::Kind::kThinking:
        events.push_back(Event("content_block_start",
                               BlockStart(index, OJson{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}})));
        for (const auto& p : b.pieces) {
          events.push_back(Event("content_block_delta", Delta(index, "thinking_delta", "thinking", p)));
        }
        // The signature has to come after the thinking text and before the block's stop event, as
        // it belongs to the same block.
        if (!b.signature.empty()) {
          events.push_back(Event("content_block_delta", Delta(index, "signature_delta", "signature", b.signature)));
        }
        break;
      case ScriptedBlock::Kind::kToolUse:
      case ScriptedBlock::Kind::kServerToolUse: {
        const char* type = b.kind == ScriptedBlock::Kind::kToolUse ? "tool_use" : "server_tool_use";
        events.push_back(Event(
            "content_block_start",
            BlockStart(index, OJson{{"type", type}, {"id", b.id}, {"name", b.name}, {"input", OJson::object()}})));
        // An empty fragment comes first, so even a tool call scripted without pieces has one
        // delta. It adds nothing when a client joins the fragments.
        events.push_back(Event("content_block_delta", Delta(index, "input_json_delta", "partial_json", "")));
        for (const auto& p : b.pieces) {
          events.push_back(Event("content_block_delta", Delta(index, "input_json_delta", "partial_json", p)));
        }
        break;
      }
      case ScriptedBlock::Kind::kWebSearchResult: {
        // An empty string is not valid JSON, so it is replaced by an empty list. Malformed results
        // throw here, whereas ResponsesEvents parses the same text without exceptions.
        OJson content = OJson::parse(b.content.empty() ? std::string("[]") : b.content);
        events.push_back(Event("content_block_start", BlockStart(index, OJson{{"type", "web_search_tool_result"},
                                                                              {"tool_use_id", b.id},
                                                                              {"content", std::move(content)}})));
        break;
      }
    }
    events.push_back(Event("content_block_stop", BlockStop(index)));
    ++index;
  }

  // Each block already has its stop event by now, so the error falls between blocks. Returning
  // here leaves out message_delta and message_stop.
  if (error_event_) {
    events.push_back(
        Event("error",
              OJson{{"type", "error"}, {"error", {{"type", error_event_->first}, {"message", error_event_->second}}}}));
    return events;
  }
  if (ending_ != Ending::kComplete) return events;
  OJson delta_usage = {{"output_tokens", usage_.output_tokens}};
  // Input counts are repeated at the end only if one of them is non-zero. Usage(12, 3) sends 12,
  // 0, 0 and 3, while Usage(0, 3) sends just output_tokens 3.
  if (usage_set_ && (usage_.input_tokens || usage_.cache_creation_input_tokens || usage_.cache_read_input_tokens)) {
    delta_usage = {{"input_tokens", usage_.input_tokens},
                   {"cache_creation_input_tokens", usage_.cache_creation_input_tokens},
                   {"cache_read_input_tokens", usage_.cache_read_input_tokens},
                   {"output_tokens", usage_.output_tokens}};
  }
  // Must come after the assignment above, which replaces the whole object and would drop this
  // entry.
  if (usage_.web_search_requests > 0)
    delta_usage["server_tool_use"] = {{"web_search_requests", usage_.web_search_requests}};
  OJson message_delta = {{"type", "message_delta"},
                         {"delta", {{"stop_reason", stop_reason_}, {"stop_sequence", nullptr}}}};
  if (usage_set_) message_delta["usage"] = delta_usage;
  events.push_back(Event("message_delta", message_delta));
  events.push_back(Event("message_stop", OJson{{"type", "message_stop"}}));
  return events;
}

// Turns rendered events into a response script. The name of the request id header is a parameter
// because Anthropic uses "request-id" and the other two protocols "x-request-id"; the id itself is
// fixed, so tests can compare it.
Response ScriptedTurn::Play(const std::vector<std::string>& events, std::string_view request_id_header) const {
  Response r;
  if (http_status_ != 0) {
    r.Status(http_status_)
        .Header("Content-Type", "application/json")
        .Header(std::string(request_id_header), "req_scripted");
    for (const auto& [k, v] : http_headers_) r.Header(k, v);
    r.Body(http_body_);
    return r;
  }
  r.Status(200)
      .Header("Content-Type", "text/event-stream; charset=utf-8")
      .Header("Cache-Control", "no-cache")
      .Header(std::string(request_id_header), "req_scripted")
      .StartChunked();
  for (const auto& e : events) {
    // The pause precedes each event, the first included, so five events with a 10 ms delay take at
    // least 50 ms. The headers are scripted before the first pause.
    if (delay_.count() > 0) r.Sleep(delay_);
    r.Chunk(e);
  }
  // A scripted error or failure overrides the ending, so its event is followed by a properly
  // finished body. kComplete and kCleanEOF end the connection alike; they differ only in the
  // closing events, which the renderer has already left out for kCleanEOF. The other endings skip
  // EndChunks, so the chunked body stays unterminated.
  switch (error_event_ || failed_ ? Ending::kComplete : ending_) {
    case Ending::kComplete:
    case Ending::kCleanEOF: r.EndChunks(); break;
    case Ending::kCutBody: r.Close(); break;
    case Ending::kReset: r.Reset(); break;
    case Ending::kStall: r.Stall(); break;
  }
  return r;
}

Response ScriptedTurn::AnthropicResponse() const { return Play(AnthropicEvents(), "request-id"); }

namespace {

std::string Data(const OJson& data) { return "data: " + data.dump() + "\n\n"; }

// Turns are scripted with Anthropic's stop reasons, which are translated here. A reason without a
// counterpart passes through unchanged, so a test can also script a chat finish reason such as
// "content_filter" directly.
std::string ChatFinishReason(const std::string& stop) {
  if (stop == "end_turn" || stop == "stop_sequence") return "stop";
  if (stop == "tool_use") return "tool_calls";
  if (stop == "max_tokens") return "length";
  return stop;
}

}  // namespace

std::vector<std::string> ScriptedTurn::ChatCompletionEvents() const {
  std::vector<std::string> events;
  // Wraps a delta in the envelope the chunks share. The finish reason is null in all but the
  // closing chunk. Id, time and fingerprint are constants, which keeps the output the same from
  // run to run.
  auto chunk = [&](OJson delta, OJson finish) {
    OJson c = {{"id", "chatcmpl-scripted"},
               {"object", "chat.completion.chunk"},
               {"created", 1765800000},
               {"model", model_},
               {"system_fingerprint", "fp_scripted"},
               {"choices", OJson::array({OJson{{"index", 0},
                                               {"delta", std::move(delta)},
                                               {"logprobs", nullptr},
                                               {"finish_reason", std::move(finish)}}})}};
    events.push_back(Data(c));
  };
  chunk(OJson{{"role", "assistant"}, {"content", ""}}, nullptr);
  // Numbers tool calls only, not blocks: after a text block, the first tool call still has index 0
  // and the next one 1.
  int tool_index = 0;
  for (const ScriptedBlock& b : blocks_) {
    switch (b.kind) {
      case ScriptedBlock::Kind::kText:
        for (const auto& p : b.pieces) chunk(OJson{{"content", p}}, nullptr);
        break;
      case ScriptedBlock::Kind::kThinking:
        for (const auto& p : b.pieces) chunk(OJson{{"reasoning_content", p}}, nullptr);
        break;
      case ScriptedBlock::Kind::kToolUse: {
        // Only the first fragment names the call and gives its id. Later ones carry just the index
        // and more argument text, so a client has to match them by index and append.
        OJson first = {{"index", tool_index},
                       {"id", b.id},
                       {"type", "function"},
                       {"function", {{"name", b.name}, {"arguments", ""}}}};
        chunk(OJson{{"tool_calls", OJson::array({first})}}, nullptr);
        for (const auto& p : b.pieces) {
          chunk(OJson{{"tool_calls", OJson::array({OJson{{"index", tool_index}, {"function", {{"arguments", p}}}}})}},
                nullptr);
        }
        ++tool_index;
        break;
      }
      case ScriptedBlock::Kind::kServerToolUse:
      case ScriptedBlock::Kind::kWebSearchResult: break;  // chat completions has no provider-side tools
    }
  }
  // The error object takes the place of a chunk, and the stream then ends without a finish reason,
  // usage or [DONE].
  if (error_event_) {
    events.push_back(Data(OJson{
        {"error",
         {{"message", error_event_->second}, {"type", error_event_->first}, {"param", nullptr}, {"code", nullptr}}}}));
    return events;
  }
  if (ending_ != Ending::kComplete) return events;
  // The finish reason travels alone with an empty delta, after the content has been sent.
  chunk(OJson::object(), ChatFinishReason(stop_reason_));
  if (usage_set_) {
    // Chat completions counts cached tokens as part of the prompt, while the script holds them
    // apart, so they are summed. Usage(12, 3, 5, 20) gives prompt_tokens 37, cached_tokens 20 and
    // total_tokens 40.
    const int64_t prompt = usage_.input_tokens + usage_.cache_creation_input_tokens + usage_.cache_read_input_tokens;
    OJson u = {{"prompt_tokens", prompt},
               {"completion_tokens", usage_.output_tokens},
               {"total_tokens", prompt + usage_.output_tokens},
               {"prompt_tokens_details", {{"cached_tokens", usage_.cache_read_input_tokens}, {"audio_tokens", 0}}},
               {"completion_tokens_details", {{"reasoning_tokens", 0}, {"audio_tokens", 0}}}};
    // The usage chunk has an empty choices list, so a client must not read choices[0] without
    // checking.
    events.push_back(Data(OJson{{"id", "chatcmpl-scripted"},
                                {"object", "chat.completion.chunk"},
                                {"created", 1765800000},
                                {"model", model_},
                                {"choices", OJson::array()},
                                {"usage", u}}));
  }
  // The end marker is not JSON, so it is written out instead of going through Data.
  events.push_back("data: [DONE]\n\n");
  return events;
}

Response ScriptedTurn::ChatCompletionResponse() const { return Play(ChatCompletionEvents(), "x-request-id"); }

std::vector<std::string> ScriptedTurn::ResponsesEvents() const {
  std::vector<std::string> events;
  int64_t seq = 0;
  // Puts the type and a running number, starting at 0, in front of the body's fields. Events must
  // be emitted in stream order, since the number is taken at the moment of the call.
  auto emit = [&](std::string_view type, OJson body) {
    OJson e = {{"type", type}, {"sequence_number", seq++}};
    for (auto& [k, v] : body.items()) e[k] = v;
    events.push_back(Event(type, e));
  };
  // Makes a fresh snapshot of the response object for the opening and closing events. Error,
  // incomplete_details and usage start as null, and the closing branches fill in those that apply.
  auto response = [&](std::string_view status, OJson output) {
    OJson r = {{"id", response_id_},
               {"object", "response"},
               {"created_at", 1765800000},
               {"status", status},
               {"error", nullptr},
               {"incomplete_details", nullptr},
               {"model", model_},
               {"output", std::move(output)},
               {"parallel_tool_calls", true},
               {"tool_choice", "auto"},
               {"tools", OJson::array()},
               {"usage", nullptr}};
    return r;
  };
  emit("response.created", OJson{{"response", response("in_progress", OJson::array())}});
  emit("response.in_progress", OJson{{"response", response("in_progress", OJson::array())}});

  // Collects the finished items, because the closing response repeats the whole output. index is
  // the position of the current item in that list.
  OJson output = OJson::array();
  int index = 0;
  for (const ScriptedBlock& b : blocks_) {
    // The "done" events repeat the full text after the deltas, so the pieces "Hel" and "lo" are
    // also needed as "Hello".
    std::string joined;
    for (const auto& p : b.pieces) joined += p;
    switch (b.kind) {
      case ScriptedBlock::Kind::kText: {
        std::string id = "msg_" + std::to_string(index);
        emit("response.output_item.added", OJson{{"output_index", index},
                                                 {"item",
                                                  {{"id", id},
                                                   {"type", "message"},
                                                   {"status", "in_progress"},
                                                   {"content", OJson::array()},
                                                   {"role", "assistant"}}}});
        // One object serves both part events: sent with empty text when the part opens, then
        // filled with the joined text for its end and for the finished item.
        OJson part = {
            {"type", "output_text"}, {"annotations", OJson::array()}, {"logprobs", OJson::array()}, {"text", ""}};
        emit("response.content_part.added",
             OJson{{"item_id", id}, {"output_index", index}, {"content_index", 0}, {"part", part}});
        for (const auto& p : b.pieces) {
          emit("response.output_text.delta", OJson{{"item_id", id},
                                                   {"output_index", index},
                                                   {"content_index", 0},
                                                   {"delta", p},
                                                   {"logprobs", OJson::array()}});
        }
        emit("response.output_text.done", OJson{{"item_id", id},
                                                {"output_index", index},
                                                {"content_index", 0},
                                                {"text", joined},
                                                {"logprobs", OJson::array()}});
        part["text"] = joined;
        emit("response.content_part.done",
             OJson{{"item_id", id}, {"output_index", index}, {"content_index", 0}, {"part", part}});
        OJson item = {{"id", id},
                      {"type", "message"},
                      {"status", "completed"},
                      {"content", OJson::array({part})},
                      {"role", "assistant"}};
        emit("response.output_item.done", OJson{{"output_index", index}, {"item", item}});
        output.push_back(item);
        break;
      }
      case ScriptedBlock::Kind::kThinking: {
        std::string id = "rs_" + std::to_string(index);
        emit(
            "response.output_item.added",
            OJson{{"output_index", index}, {"item", {{"id", id}, {"type", "reasoning"}, {"summary", OJson::array()}}}});
        emit("response.reasoning_summary_part.added", OJson{{"item_id", id},
                                                            {"output_index", index},
                                                            {"summary_index", 0},
                                                            {"part", {{"type", "summary_text"}, {"text", ""}}}});
        for (const auto& p : b.pieces) {
          emit("response.reasoning_summary_text.delta",
               OJson{{"item_id", id}, {"output_index", index}, {"summary_index", 0}, {"delta", p}});
        }
        emit("response.reasoning_summary_text.done",
             OJson{{"item_id", id}, {"output_index", index}, {"summary_index", 0}, {"text", joined}});
        OJson part = {{"type", "summary_text"}, {"text", joined}};
        emit("response.reasoning_summary_part.done",
             OJson{{"item_id", id}, {"output_index", index}, {"summary_index", 0}, {"part", part}});
        OJson item = {{"id", id}, {"type", "reasoning"}, {"summary", OJson::array({part})}};
        // The signature appears only in the finished item; no delta event carries it.
        if (!b.signature.empty()) item["encrypted_content"] = b.signature;
        emit("response.output_item.done", OJson{{"output_index", index}, {"item", item}});
        output.push_back(item);
        break;
      }
      case ScriptedBlock::Kind::kToolUse: {
        // A call has two ids. The events refer to this generated item id, such as "fc_1", while
        // call_id holds the scripted id, the one a client sends back with the tool's result.
        std::string id = "fc_" + std::to_string(index);
        OJson item = {{"id", id},        {"type", "function_call"}, {"status", "in_progress"},
                      {"arguments", ""}, {"call_id", b.id},         {"name", b.name}};
        emit("response.output_item.added", OJson{{"output_index", index}, {"item", item}});
        for (const auto& p : b.pieces) {
          emit("response.function_call_arguments.delta", OJson{{"item_id", id}, {"output_index", index}, {"delta", p}});
        }
        emit("response.function_call_arguments.done",
             OJson{{"item_id", id}, {"output_index", index}, {"arguments", joined}});
        // The item announced above is reused, so ids and name stay equal between the added and
        // done events.
        item["status"] = "completed";
        item["arguments"] = joined;
        emit("response.output_item.done", OJson{{"output_index", index}, {"item", item}});
        output.push_back(item);
        break;
      }
      case ScriptedBlock::Kind::kServerToolUse: {
        std::string id = b.id;
        emit("response.output_item.added",
             OJson{{"output_index", index},
                   {"item", {{"id", id}, {"type", "web_search_call"}, {"status", "in_progress"}}}});
        emit("response.web_search_call.in_progress", OJson{{"item_id", id}, {"output_index", index}});
        emit("response.web_search_call.searching", OJson{{"item_id", id}, {"output_index", index}});
        emit("response.web_search_call.completed", OJson{{"item_id", id}, {"output_index", index}});
        // Parsing without exceptions yields a discarded value for malformed input, which is not an
        // object, so the query becomes "". Pieces that join to {"query":"cats"} give "cats".
        OJson query = OJson::parse(joined.empty() ? std::string("{}") : joined, nullptr, false);
        OJson action = {{"type", "search"}, {"query", query.is_object() ? query.value("query", "") : ""}};
        // The sources come from the result block that follows.
        OJson item = {{"id", id}, {"type", "web_search_call"}, {"status", "completed"}, {"action", action}};
        // Stored without its done event, which waits for the sources. The result block finds this
        // item as the last one in the output, so nothing may be pushed in between.
        output.push_back(item);
        break;
      }
      case ScriptedBlock::Kind::kWebSearchResult: {
        // A result is merged only into a search call directly before it; otherwise no event is
        // emitted for it.
        if (output.empty() || output.back()["type"] != "web_search_call") break;
        // A reference, not a copy, so the sources added below also show up in the closing
        // response.
        OJson& item = output.back();
        OJson results = OJson::parse(b.content.empty() ? std::string("[]") : b.content, nullptr, false);
        OJson sources = OJson::array();
        if (results.is_array()) {
          for (const auto& r : results) {
            // Only the url of each result is kept; entries without one are skipped. Results that
            // are not a JSON list leave the sources empty.
            if (r.is_object() && r.contains("url")) sources.push_back(OJson{{"type", "url"}, {"url", r["url"]}});
          }
        }
        item["action"]["sources"] = sources;
        // The loop has already moved past the search call, so its position is index - 1. With the
        // search at 2, index is 3 here, and skipping the increment below gives 3 to the next
        // block.
        emit("response.output_item.done", OJson{{"output_index", index - 1}, {"item", item}});
        continue;  // shares the search call's output index
      }
    }
    ++index;
  }

  // This event is flat: it holds no response object, so neither the finished items nor the usage
  // are repeated.
  if (error_event_) {
    emit("error", OJson{{"code", error_event_->first}, {"message", error_event_->second}, {"param", nullptr}});
    return events;
  }
  // As in chat completions, input_tokens includes the cached tokens: Usage(12, 3, 5, 20) gives 37
  // input tokens, 20 of them cached, and a total of 40.
  OJson usage = {
      {"input_tokens", usage_.input_tokens + usage_.cache_creation_input_tokens + usage_.cache_read_input_tokens},
      {"input_tokens_details", {{"cached_tokens", usage_.cache_read_input_tokens}}},
      {"output_tokens", usage_.output_tokens},
      {"output_tokens_details", {{"reasoning_tokens", 0}}},
      {"total_tokens", usage_.input_tokens + usage_.cache_creation_input_tokens + usage_.cache_read_input_tokens +
                           usage_.output_tokens}};
  // Checked before the ending, so a failed turn closes with response.failed whatever End was
  // given. Items finished before the failure stay in its output.
  if (failed_) {
    OJson r = response("failed", output);
    r["error"] = {{"code", failed_->first}, {"message", failed_->second}};
    if (usage_set_) r["usage"] = usage;
    emit("response.failed", OJson{{"response", r}});
    return events;
  }
  if (ending_ != Ending::kComplete) return events;
  // Only "max_tokens" makes the response incomplete. Other stop reasons, "tool_use" among them,
  // end as completed, and a client recognises tool calls by the function_call items in the output.
  if (stop_reason_ == "max_tokens") {
    OJson r = response("incomplete", output);
    r["incomplete_details"] = {{"reason", "max_output_tokens"}};
    if (usage_set_) r["usage"] = usage;
    emit("response.incomplete", OJson{{"response", r}});
    return events;
  }
  OJson r = response("completed", output);
  if (usage_set_) r["usage"] = usage;
  emit("response.completed", OJson{{"response", r}});
  return events;
}

Response ScriptedTurn::ResponsesResponse() const { return Play(ResponsesEvents(), "x-request-id"); }

// Matches the end of the path, so any base URL prefix works. An unknown path is not refused but
// gets the Anthropic stream.
Response ScriptedTurn::ResponseFor(const Request& req) const {
  if (req.path.ends_with("/chat/completions")) return ChatCompletionResponse();
  if (req.path.ends_with("/responses")) return ResponsesResponse();
  return AnthropicResponse();
}

// Only ResponsesEvents writes this error, but Play looks at it for each protocol when it picks the
// ending.
ScriptedTurn& ScriptedTurn::Failed(std::string code, std::string message) {
  failed_ = std::make_pair(std::move(code), std::move(message));
  return *this;
}

ScriptedTurn& ScriptedTurn::ResponseID(std::string id) {
  response_id_ = std::move(id);
  return *this;
}

// Relies on the shell's exit status, which is 0 only if the name resolves. The name is placed in
// the command unquoted, so it must be a single plain word.
bool HaveProgram(const char* program) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) == 0;
}

// Returns "" both when the command cannot be started and when it prints nothing, as the exit
// status is dropped. Error output is not captured unless the command redirects it. Appending by
// length keeps NUL bytes.
std::string CaptureCommand(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Checks without the lock first, then again under it, since another process may have finished the
// install during the wait. The marker path is relative because the shell command changes into dir,
// while the C++ check prefixes dir itself. touch runs only if npm succeeded, so a failed install
// is tried again by the next caller. dir is put in single quotes and must not contain one.
std::string InstallNpmPackages(const std::string& dir, const std::string& probe) {
  auto exists = [](const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
  };
  // The probe package appears while npm is still unpacking its neighbours, so
  // only a marker written after a whole install says the folder is ready.
  const std::string marker = "node_modules/.qm-installed";
  // Both files are required: a marker left by an install that lacked the probe package does not
  // count.
  if (exists(dir + "/" + marker) && exists(dir + "/node_modules/" + probe + "/package.json")) return "";
  // Tests of one folder run in parallel under ctest: one installs while the
  // others wait on the lock, then find the marker there.
  int rc = std::system(fmt::format("cd '{}' && flock .npm-install.lock sh -c '{{ [ -f {} ] && [ -f node_modules/{}/package.json ]; }} || "
                                   "{{ npm install --no-audit --no-fund --loglevel=error >npm.log 2>&1 && touch {}; }}'",
                                   dir, marker, probe, marker)
                           .c_str());
  if (rc == 0) return "";
  return "npm install failed:\n" + CaptureCommand(fmt::format("cat '{}/npm.log'", dir));
}

// The handler owns its copy of the ids, as it runs long after this call returns. They are inserted
// into the JSON text unescaped, so they must not contain quotes or backslashes. An empty list
// gives an empty data array.
void ScriptedProviderServer::ServeModels(std::vector<std::string> ids, int status) {
  server_.Handle("GET", "/v1/models", [ids = std::move(ids), status](const Request& req, ResponseWriter& w) {
    const bool anthropic = !req.Header("anthropic-version").empty();
    w.Status(status);
    w.Header("Content-Type", "application/json");
    if (status >= 300) {
      // Doubled braces are fmt's escape for a literal brace. With status 503 the message reads
      // "listing refused with 503".
      w.Body(fmt::format(R"({{"error":{{"type":"error","message":"listing refused with {}"}}}})", status));
      return;
    }
    std::string data;
    for (const auto& id : ids) {
      if (!data.empty()) data += ",";
      data += anthropic ? fmt::format(R"({{"type":"model","id":"{}","display_name":"{}"}})", id, id)
                        : fmt::format(R"({{"id":"{}","object":"model","owned_by":"scripted"}})", id);
    }
    w.Body(anthropic ? fmt::format(R"({{"data":[{}],"has_more":false}})", data)
                     : fmt::format(R"({{"object":"list","data":[{}]}})", data));
  });
}

void ScriptedProviderServer::Enqueue(ScriptedTurn turn) {
  // The turn moves into the closure and is rendered when its request comes in, because the
  // protocol is unknown before then. ResponseFor returns a script that is run at once against the
  // same request and writer, so an exception from rendering, such as one for malformed search
  // results, arises while serving and not in Enqueue.
  server_.Enqueue(Response().Then(
      [turn = std::move(turn)](const Request& req, ResponseWriter& w) { turn.ResponseFor(req)(req, w); }));
}

}  // namespace qm::testing
