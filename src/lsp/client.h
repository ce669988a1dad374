// One language server as a child process: the JSON-RPC connection over its
// standard input and output (requests matched with their responses by id,
// the server's own requests answered, its notifications handed on), and the
// client that starts the server, keeps the documents it was sent in step
// with the files on disk and collects the diagnostics it publishes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "lsp/wire.h"

namespace qm::lsp {

struct Position {
  int64_t line = 0;
  int64_t character = 0;  // in the units of the negotiated position encoding
  bool operator==(const Position&) const = default;
};

struct Range {
  Position start;
  Position end;
  bool operator==(const Range&) const = default;
};

struct Location {
  std::string uri;
  Range range;
  bool operator==(const Location&) const = default;
};

struct Diagnostic {
  Range range;
  int64_t severity = 0;  // 1 error, 2 warning, 3 information, 4 hint, 0 absent
  std::string message;
  std::string source;
  bool operator==(const Diagnostic&) const = default;
};

// Writes one whole frame.
using WriteFunc = std::function<Error(std::string_view frame)>;
using NotifyFunc = std::function<void(const std::string& method, const std::string& params)>;
using RequestFunc = std::function<void(int64_t id, const std::string& method, const std::string& params)>;

// One JSON-RPC connection. Its read task runs until the first frame error
// (end of input included), which fails the connection for good.
class conn {
 public:
  // A connection writing with w and reading frames from r on a task of its own.
  static std::shared_ptr<conn> newConn(WriteFunc w, ReadFunc r, NotifyFunc onNotify, RequestFunc onRequest);

  // Sends one request and returns the raw result text of its response ("" when
  // the member was absent, "null" for null), the server's error as an
  // rpcError, the connection's failure, or ctx's error.
  Result<std::string> call(const Context& ctx, std::string_view method,
                           std::optional<std::string_view> params = std::nullopt);
  // Writes one encoded message body as a frame.
  Error writeMsg(std::string_view body);

  // The reason the connection failed, or none.
  Error failure() const;

  struct State;

 private:
  explicit conn(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The end of the server process, for close: kill it and wait for it, and
// end the streams.
using StopFunc = std::function<void()>;

class client : public std::enable_shared_from_this<client> {
 public:
  // Starts command (a path already found) with args in root, the filtered
  // process environment plus env, and initialises it within 30 s. ctx bounds
  // the process's life.
  static Result<std::shared_ptr<client>> startClient(const Context& ctx, const std::string& command,
                                                     const std::vector<std::string>& args,
                                                     const std::map<std::string, std::string>& env, std::string langID,
                                                     std::string root);
  // A client over given streams, not yet initialised (tests, other transports).
  static std::shared_ptr<client> overStreams(WriteFunc w, ReadFunc r, StopFunc stop, std::string langID,
                                             std::string root);

  Error initialize(const Context& ctx);

  // Afterwards the server has the file's current text (unless the send failed).
  Error ensureSynced(const std::string& uri, const std::string& path);
  int64_t docVersion(const std::string& uri) const;
  std::vector<Diagnostic> waitDiagnostics(const Context& ctx, const std::string& uri, int64_t minVersion,
                                          Duration timeout) const;

  Result<std::string> callRetry(const Context& ctx, std::string_view method, std::string_view params);
  Result<std::string> query(const Context& ctx, std::string_view method, const std::string& uri, Position pos);
  Result<std::string> references(const Context& ctx, const std::string& uri, Position pos);

  // Shuts the server down: "shutdown" (2 s), "exit", then the process ends.
  void close();

  void handleNotify(const std::string& method, const std::string& params);
  void handleRequest(int64_t id, const std::string& method, const std::string& params);

  // "utf-16" unless the server chose another.
  const std::string& posEnc() const { return posEnc_; }
  const std::string& root() const { return root_; }
  // Whether the connection has failed, and why.
  Error failure() const { return conn_ ? conn_->failure() : Error(); }
  // The last lines the server wrote to its standard error (a started process only).
  std::string stderrTail() const;

  // The wait between calls answered "content modified".
  Duration retryWait = std::chrono::milliseconds(400);

 private:
  struct docState {
    int64_t version = 0;
    int64_t size = 0;
    int64_t mod = 0;  // nanoseconds since the epoch
  };

  client(std::string langID, std::string root) : langID_(std::move(langID)), root_(std::move(root)) {}
  void attach(WriteFunc w, ReadFunc r);

  struct outputTail {
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<conn> conn_;
  StopFunc stop_;
  std::shared_ptr<outputTail> stderr_ = std::make_shared<outputTail>();
  std::once_flag closeOnce_;
  std::string langID_;
  std::string root_;
  std::string posEnc_ = "utf-16";

  // Held across a whole sync, so two calls never open one document twice or
  // send one version twice.
  std::mutex syncMu_;
  mutable std::mutex mu_;
  std::map<std::string, docState> docs_;
  std::map<std::string, std::vector<Diagnostic>> diags_;
  std::map<std::string, int64_t> diagVer_;
};

// The records from their JSON forms; nullopt when a member has the wrong
// kind (absent members stay zero).
std::optional<Range> decodeRange(const nlohmann::json& j);
std::optional<Location> decodeLocation(const nlohmann::json& j);
std::optional<Diagnostic> decodeDiagnostic(const nlohmann::json& j);

}  // namespace qm::lsp
