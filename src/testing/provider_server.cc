#include "testing/provider_server.h"

#include <nlohmann/json.hpp>

namespace qm::testing {

namespace {

using OJson = nlohmann::ordered_json;

std::string Event(std::string_view name, const OJson& data) {
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  out += data.dump();
  out += "\n\n";
  return out;
}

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

ScriptedTurn& ScriptedTurn::TextDeltas(std::vector<std::string> pieces) {
  ScriptedBlock b;
  b.kind = ScriptedBlock::Kind::kText;
  b.pieces = std::move(pieces);
  blocks_.push_back(std::move(b));
  return *this;
}

ScriptedTurn& ScriptedTurn::ThinkingDeltas(std::vector<std::string> pieces, std::string signature) {
  ScriptedBlock b;
  b.kind = ScriptedBlock::Kind::kThinking;
  b.pieces = std::move(pieces);
  b.signature = std::move(signature);
  blocks_.push_back(std::move(b));
  return *this;
}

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

ScriptedTurn& ScriptedTurn::WebSearch(std::string id, std::vector<std::string> partial_json, std::string results_json) {
  ScriptedBlock use;
  use.kind = ScriptedBlock::Kind::kServerToolUse;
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

ScriptedTurn& ScriptedTurn::ErrorEvent(std::string type, std::string message) {
  error_event_ = std::make_pair(std::move(type), std::move(message));
  return *this;
}

ScriptedTurn& ScriptedTurn::End(Ending ending) {
  ending_ = ending;
  return *this;
}

ScriptedTurn& ScriptedTurn::EventDelay(std::chrono::milliseconds d) {
  delay_ = d;
  return *this;
}

ScriptedTurn ScriptedTurn::HTTPError(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  ScriptedTurn t;
  t.http_status_ = status;
  t.http_body_ = std::move(body);
  t.http_headers_ = std::move(headers);
  return t;
}

std::vector<std::string> ScriptedTurn::AnthropicEvents() const {
  std::vector<std::string> events;
  OJson usage_start = {{"input_tokens", usage_.input_tokens},
                       {"cache_creation_input_tokens", usage_.cache_creation_input_tokens},
                       {"cache_read_input_tokens", usage_.cache_read_input_tokens},
                       {"output_tokens", std::min<int64_t>(usage_.output_tokens, 1)}};
  OJson message = {{"id", "msg_scripted"},     {"type", "message"},         {"role", "assistant"},
                   {"model", model_},          {"content", OJson::array()}, {"stop_reason", nullptr},
                   {"stop_sequence", nullptr}};
  if (usage_set_) message["usage"] = usage_start;
  events.push_back(Event("message_start", OJson{{"type", "message_start"}, {"message", message}}));
  if (ping_) events.push_back("event: ping\ndata: {\"type\": \"ping\"}\n\n");

  int index = 0;
  for (const ScriptedBlock& b : blocks_) {
    switch (b.kind) {
      case ScriptedBlock::Kind::kText:
        events.push_back(Event("content_block_start", BlockStart(index, OJson{{"type", "text"}, {"text", ""}})));
        for (const auto& p : b.pieces) events.push_back(Event("content_block_delta", Delta(index, "text_delta", "text", p)));
        break;
      case ScriptedBlock::Kind::kThinking:
        events.push_back(
            Event("content_block_start", BlockStart(index, OJson{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}})));
        for (const auto& p : b.pieces) {
          events.push_back(Event("content_block_delta", Delta(index, "thinking_delta", "thinking", p)));
        }
        if (!b.signature.empty()) {
          events.push_back(Event("content_block_delta", Delta(index, "signature_delta", "signature", b.signature)));
        }
        break;
      case ScriptedBlock::Kind::kToolUse:
      case ScriptedBlock::Kind::kServerToolUse: {
        const char* type = b.kind == ScriptedBlock::Kind::kToolUse ? "tool_use" : "server_tool_use";
        events.push_back(Event("content_block_start",
                               BlockStart(index, OJson{{"type", type}, {"id", b.id}, {"name", b.name},
                                                       {"input", OJson::object()}})));
        events.push_back(Event("content_block_delta", Delta(index, "input_json_delta", "partial_json", "")));
        for (const auto& p : b.pieces) {
          events.push_back(Event("content_block_delta", Delta(index, "input_json_delta", "partial_json", p)));
        }
        break;
      }
      case ScriptedBlock::Kind::kWebSearchResult: {
        OJson content = OJson::parse(b.content.empty() ? std::string("[]") : b.content);
        events.push_back(Event("content_block_start",
                               BlockStart(index, OJson{{"type", "web_search_tool_result"},
                                                       {"tool_use_id", b.id},
                                                       {"content", std::move(content)}})));
        break;
      }
    }
    events.push_back(Event("content_block_stop", BlockStop(index)));
    ++index;
  }

  if (error_event_) {
    events.push_back(Event("error", OJson{{"type", "error"},
                                         {"error", {{"type", error_event_->first}, {"message", error_event_->second}}}}));
    return events;
  }
  if (ending_ != Ending::kComplete) return events;
  OJson delta_usage = {{"output_tokens", usage_.output_tokens}};
  if (usage_set_ && (usage_.input_tokens || usage_.cache_creation_input_tokens || usage_.cache_read_input_tokens)) {
    delta_usage = {{"input_tokens", usage_.input_tokens},
                   {"cache_creation_input_tokens", usage_.cache_creation_input_tokens},
                   {"cache_read_input_tokens", usage_.cache_read_input_tokens},
                   {"output_tokens", usage_.output_tokens}};
  }
  if (usage_.web_search_requests > 0) delta_usage["server_tool_use"] = {{"web_search_requests", usage_.web_search_requests}};
  OJson message_delta = {{"type", "message_delta"},
                         {"delta", {{"stop_reason", stop_reason_}, {"stop_sequence", nullptr}}}};
  if (usage_set_) message_delta["usage"] = delta_usage;
  events.push_back(Event("message_delta", message_delta));
  events.push_back(Event("message_stop", OJson{{"type", "message_stop"}}));
  return events;
}

Response ScriptedTurn::AnthropicResponse() const {
  Response r;
  if (http_status_ != 0) {
    r.Status(http_status_).Header("Content-Type", "application/json").Header("request-id", "req_scripted");
    for (const auto& [k, v] : http_headers_) r.Header(k, v);
    r.Body(http_body_);
    return r;
  }
  r.Status(200)
      .Header("Content-Type", "text/event-stream; charset=utf-8")
      .Header("Cache-Control", "no-cache")
      .Header("request-id", "req_scripted")
      .StartChunked();
  for (const auto& e : AnthropicEvents()) {
    if (delay_.count() > 0) r.Sleep(delay_);
    r.Chunk(e);
  }
  switch (error_event_ ? Ending::kComplete : ending_) {
    case Ending::kComplete:
    case Ending::kCleanEOF: r.EndChunks(); break;
    case Ending::kCutBody: r.Close(); break;
    case Ending::kReset: r.Reset(); break;
    case Ending::kStall: r.Stall(); break;
  }
  return r;
}

void ScriptedProviderServer::Enqueue(ScriptedTurn turn) { server_.Enqueue(turn.AnthropicResponse()); }

}  // namespace qm::testing
