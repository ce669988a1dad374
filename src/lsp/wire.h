// The Language Server Protocol's wire: frames of "Content-Length" headers
// and JSON-RPC bodies read from a server's output, the messages the client
// writes, the answers to a server's own requests, and file URIs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::lsp {

// The largest body a frame may announce.
inline constexpr int64_t kMaxFrameBytes = 64 << 20;
// The JSON-RPC error a server answers while its index is being rebuilt.
inline constexpr int64_t kContentModified = -32801;

// Reads at most n bytes into buf; 0 means end of input.
using ReadFunc = std::function<Result<size_t>(char* buf, size_t n)>;

// A buffered reader over a server's output.
class FrameReader {
 public:
  explicit FrameReader(ReadFunc read) : read_(std::move(read)) {}

  // The body of the next frame. Fails with "missing Content-Length header",
  // "Content-Length N exceeds the 67108864-byte frame cap", "bad
  // Content-Length ...", "unexpected EOF" for a short body and "EOF" at the
  // end of input.
  Result<std::string> readFrame();

 private:
  Result<bool> fill();
  Result<std::string> readLine();

  ReadFunc read_;
  std::string buf_;
  size_t pos_ = 0;
};

// One frame around a body.
std::string encodeFrame(std::string_view body);

// "lsp error <code>: <message>".
struct rpcError {
  int64_t code = 0;
  std::string message;
  Error ToError() const;
};
// The code of an error made by rpcError::ToError, if it is one.
std::optional<int64_t> rpcErrorCode(const Error& err);

// A message as read: a body that does not decode (an id that is not an
// integer included) gives nullopt, and the reader skips it.
struct inMsg {
  std::optional<int64_t> id;
  std::string method;
  std::optional<std::string> result;  // raw JSON; absent when the member was
  std::optional<rpcError> error;
  std::string params;  // raw JSON, empty when absent
};
std::optional<inMsg> decodeInMsg(std::string_view body);

// The body of a message the client writes: jsonrpc, id, method, params,
// result, in that order; params' object keys sorted.
std::string encodeRequest(int64_t id, std::string_view method, std::optional<std::string_view> params);
std::string encodeNotification(std::string_view method, std::optional<std::string_view> params);
std::string encodeResponse(int64_t id, std::string_view result);

// The answer to a request the server sent: "workspace/configuration" gets a
// null per item asked, every other method a null result.
std::string answerServerRequest(int64_t id, std::string_view method, std::string_view params);

// file URIs, in Windows forms when windows is true: C:\Work\my app\main.go is
// file:///C:/Work/my%20app/main.go.
std::string pathToURI(std::string_view path, bool windows);
std::string uriToPath(std::string_view uri, bool windows);

}  // namespace qm::lsp
