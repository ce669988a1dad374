// The JSON-RPC records every MCP transport writes and reads, the handling of
// what a server sends on its own (its requests and progress notifications),
// the roots offered to a server and the cancellation notice.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "tool/tool.h"

namespace qm::plugin {

// An inbound line longer than this ends the transport.
inline constexpr size_t kMaxInboundLine = 16u << 20;
// Inbound messages nest no deeper than this; deeper ones are unreadable.
inline constexpr size_t kMaxInboundDepth = 128;

// Splits what a server writes into lines, one message each, whatever the
// pieces it arrives in. A line longer than the limit is an error and ends
// the framing; the bytes kept never exceed the limit.
class lineFramer {
 public:
  explicit lineFramer(size_t limit = kMaxInboundLine) : limit_(limit) {}
  // Calls on_line with each complete line, white space at both ends removed
  // and blank lines skipped.
  Error feed(std::string_view chunk, const std::function<void(std::string_view)>& on_line);
  // The last line when it had no line feed.
  void finish(const std::function<void(std::string_view)>& on_line);

 private:
  size_t limit_;
  std::string line_;
  bool failed_ = false;
};

// {"jsonrpc":"2.0","id":N,"method":...,"params":...}: id left out when 0,
// params when null.
Result<std::string> encodeRequest(int64_t id, std::string_view method, const nlohmann::json* params);

struct rpcError {
  int64_t Code = 0;
  std::string Message;
};
// "rpc error %d: %s".
Error rpcErrorValue(const rpcError& e);

struct rpcResponse {
  int64_t ID = 0;
  std::string Result;  // raw JSON; empty when absent
  std::optional<rpcError> Err;
};
// None when the id is not a JSON integer or the line is no object.
std::optional<rpcResponse> decodeResponse(std::string_view line);

struct inboundMessage {
  std::string ID;  // raw JSON as received; empty when missing
  std::string Method;
  std::string Params;  // raw JSON; empty when missing
};
std::optional<inboundMessage> decodeInboundMessage(std::string_view bytes);
bool isNotificationID(std::string_view raw_id);

struct mcpRoot {
  std::string URI;
  std::string Name;
};
// The workspace as one file URI root; none for a blank root.
std::vector<mcpRoot> mcpRoots(std::string_view workspace_root);

// The reply line (no line feed) to a server request: ping and roots/list
// answered, anything else -32601 "Method not found".
std::string serverRequestReply(std::string_view raw_id, std::string_view method, const std::vector<mcpRoot>& roots);

// "7" for 7 and 7.0, "1.5", a string itself; empty for any other value.
std::string progressTokenKey(const nlohmann::json& token);
std::string formatMCPProgress(std::string_view message, const std::optional<double>& progress,
                              const std::optional<double>& total);

class progressRouter {
 public:
  std::function<void()> registerProgress(std::string token, tool::ProgressFunc sink);
  // Runs the sink of the notification's token on the caller's thread.
  bool dispatchProgress(std::string_view raw_params);

 private:
  std::mutex mu_;
  std::map<std::string, tool::ProgressFunc> sinks_;
};

// "client deadline exceeded" when the cause is a passed deadline, else
// "client cancelled the call".
std::string cancelReason(const Error& cause);
// The notifications/cancelled line for an abandoned request; none for initialize.
std::optional<std::string> cancelNotice(std::string_view method, int64_t id, const Error& cause);

}  // namespace qm::plugin
