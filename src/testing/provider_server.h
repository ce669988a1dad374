// A scripted model-provider server on 127.0.0.1 for tests. Each scripted
// turn is one answer (text, thinking, tool calls, provider-side search,
// usage, stop reason) or one fault (HTTP error with body, error event, cut,
// reset or stalled stream); the server replays them in order, one per
// request, over real sockets, and records every request.
//
// Turns are protocol-neutral; each protocol renders them its own way, as the
// real services stream them: Anthropic Messages, chat completions (chunks
// with delta.content, reasoning_content and tool-call fragments by index,
// usage in the last chunk, then [DONE]) and the Responses API (typed
// response.* events ending in response.completed, .incomplete or .failed).
// The protocol of a request is told by its path: ".../chat/completions",
// ".../responses", anything else Anthropic.
//
//   ScriptedProviderServer server;
//   server.Enqueue(ScriptedTurn().Thinking("hmm", "sig").TextDeltas({"Hel", "lo"}).Usage(12, 3));
//   server.Enqueue(ScriptedTurn::HTTPError(503, R"({"error":"busy"})"));
//   cfg.BaseURL = server.AnthropicBaseURL();
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/http_server.h"

namespace qm::testing {

struct ScriptedBlock {
  enum class Kind { kText, kThinking, kToolUse, kServerToolUse, kWebSearchResult };
  Kind kind = Kind::kText;
  std::vector<std::string> pieces;  // deltas: text, thinking or partial JSON
  std::string signature;            // thinking
  std::string id;                   // tool use id (for a search result: the tool use it answers)
  std::string name;                 // tool name
  std::string content;              // search result: the raw JSON list of results
};

struct ScriptedUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t web_search_requests = 0;
};

class ScriptedTurn {
 public:
  enum class Ending {
    kComplete,  // message_delta and message_stop
    kCleanEOF,  // the body ends properly after the blocks, without message_stop
    kCutBody,   // the connection closes in the middle of the chunked body
    kReset,     // the connection is reset after the blocks
    kStall,     // nothing more is sent; the connection stays open
  };

  // A text block arriving as the given deltas.
  ScriptedTurn& TextDeltas(std::vector<std::string> pieces);
  ScriptedTurn& Text(std::string text) { return TextDeltas(std::vector<std::string>{std::move(text)}); }
  // A thinking block, then its signature.
  ScriptedTurn& ThinkingDeltas(std::vector<std::string> pieces, std::string signature);
  ScriptedTurn& Thinking(std::string text, std::string signature) {
    return ThinkingDeltas(std::vector<std::string>{std::move(text)}, std::move(signature));
  }
  // A tool call whose arguments arrive as the given partial JSON pieces.
  ScriptedTurn& ToolUse(std::string id, std::string name, std::vector<std::string> partial_json);
  // A provider-side web search: its query input, then its results.
  ScriptedTurn& WebSearch(std::string id, std::vector<std::string> partial_json, std::string results_json);
  ScriptedTurn& StopReason(std::string reason);
  ScriptedTurn& Usage(int64_t input, int64_t output, int64_t cache_creation = 0, int64_t cache_read = 0,
                      int64_t web_search_requests = 0);
  ScriptedTurn& Model(std::string model);
  ScriptedTurn& Ping(bool on);
  // An error event after the blocks, instead of the normal end. For the
  // Responses API type is the event's "code".
  ScriptedTurn& ErrorEvent(std::string type, std::string message);
  // Responses API: a "response.failed" event with this error after the
  // blocks, instead of the normal end.
  ScriptedTurn& Failed(std::string code, std::string message);
  // Responses API: the id of the response (default "resp_scripted").
  ScriptedTurn& ResponseID(std::string id);
  ScriptedTurn& End(Ending ending);
  ScriptedTurn& EventDelay(std::chrono::milliseconds d);

  // A refusal: status, body and extra headers (such as Retry-After).
  static ScriptedTurn HTTPError(int status, std::string body,
                                std::vector<std::pair<std::string, std::string>> headers = {});

  const std::vector<ScriptedBlock>& Blocks() const { return blocks_; }
  const std::string& StopReasonText() const { return stop_reason_; }
  const ScriptedUsage& UsageCounts() const { return usage_; }
  bool IsHTTPError() const { return http_status_ != 0; }

  // The server-sent events of the Anthropic Messages stream, each complete
  // with its "event:" and "data:" lines and the blank line after it.
  std::vector<std::string> AnthropicEvents() const;
  // The whole response script for the Anthropic protocol.
  Response AnthropicResponse() const;

  // The "data:" events of a chat-completions stream, "[DONE]" included.
  std::vector<std::string> ChatCompletionEvents() const;
  Response ChatCompletionResponse() const;

  // The events of a Responses API stream, each with its "event:" line.
  std::vector<std::string> ResponsesEvents() const;
  Response ResponsesResponse() const;

  // The script for a request, by its path.
  Response ResponseFor(const Request& req) const;

 private:
  Response Play(const std::vector<std::string>& events, std::string_view request_id_header) const;

  std::vector<ScriptedBlock> blocks_;
  std::string stop_reason_ = "end_turn";
  ScriptedUsage usage_;
  bool usage_set_ = false;
  std::optional<std::pair<std::string, std::string>> failed_;
  std::string response_id_ = "resp_scripted";
  std::string model_ = "scripted-model";
  bool ping_ = true;
  std::optional<std::pair<std::string, std::string>> error_event_;
  Ending ending_ = Ending::kComplete;
  std::chrono::milliseconds delay_{0};
  int http_status_ = 0;
  std::string http_body_;
  std::vector<std::pair<std::string, std::string>> http_headers_;
};

// For checks against official client packages from npm: whether a program
// is on PATH, and npm packages installed once into dir (which holds the
// package.json) when dir/node_modules/<probe>/package.json is missing.
// InstallNpmPackages returns "" or the failure with npm's log.
bool HaveProgram(const char* program);
std::string InstallNpmPackages(const std::string& dir, const std::string& probe);
// Standard output of a shell command.
std::string CaptureCommand(const std::string& command);

class ScriptedProviderServer {
 public:
  ScriptedProviderServer() = default;

  // "http://127.0.0.1:PORT"
  std::string URL() const { return server_.URL(); }
  // The base URL an Anthropic client is given; requests go to <base>/v1/messages.
  std::string AnthropicBaseURL() const { return server_.URL(); }
  // The base URL of chat-completions and Responses clients: <URL>/v1, to
  // which they add "/chat/completions" or "/responses".
  std::string OpenAIBaseURL() const { return server_.URL() + "/v1"; }

  // Turns are answered in order, one per request, whatever the path.
  void Enqueue(ScriptedTurn turn);
  std::size_t PendingTurns() const { return server_.PendingResponses(); }

  // GET <base>/v1/models answers the ids (OpenAI's listing, or Anthropic's
  // when the request carries "anthropic-version") with the status; an
  // error status answers an error body instead. Turns are left alone.
  void ServeModels(std::vector<std::string> ids, int status = 200);

  std::vector<Request> Requests() const { return server_.Requests(); }
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    return server_.WaitForRequests(n, timeout);
  }

  HTTPTestServer& HTTP() { return server_; }
  void Stop() { server_.Stop(); }

 private:
  HTTPTestServer server_;
};

}  // namespace qm::testing
