// The contract every MCP transport keeps, the optional abilities found on a
// transport at run time, and the errors that cross transports: a connection
// that had already ended, and the record of a failed server start.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "tool/tool.h"

namespace qm::plugin {

// Carries JSON-RPC 2.0 messages to one server. call and notify may run on
// many threads at once; close at any time, also while calls wait.
class Transport {
 public:
  virtual ~Transport() = default;
  // The raw JSON of the answer's result. params may be null (left out).
  virtual Result<std::string> call(const Context& ctx, std::string_view method, const nlohmann::json* params) = 0;
  virtual void close() = 0;
  virtual Error notify(const Context& ctx, std::string_view method, const nlohmann::json* params) = 0;
};

using TransportPtr = std::shared_ptr<Transport>;

// Routes the server's progress notifications of one token to a sink; the
// returned callback takes the sink away again.
class ProgressTransport {
 public:
  virtual ~ProgressTransport() = default;
  virtual std::function<void()> registerProgress(std::string token, tool::ProgressFunc sink) = 0;
};

// What the server wrote to its standard error, masked, for start reports.
class StartupDiagnosticTransport {
 public:
  virtual ~StartupDiagnosticTransport() = default;
  virtual std::string startupStderr() = 0;
};

// "mcp connection ended": a request met a transport that had already died.
extern const Error errConnectionEnded;
// The error with its text kept, also testable as errConnectionEnded.
Error markGone(Error err);

// One failed start of a server: the stage, how long it ran, the masked tail
// of its standard error and the cause.
struct startupFailure {
  std::string Stage;
  Duration Elapsed{0};
  std::string Stderr;
  Error Err;
};

// The cause wrapped as a start failure of the stage; a cause that already
// holds one comes back unchanged (the innermost stage wins). No cause: none.
Error newStartupFailure(std::string_view stage, Time start, std::string_view stderr_text, Error cause);
struct startupDetails {
  std::string Stage;
  Duration Elapsed{0};
  std::string Stderr;
};
startupDetails startupFailureDetails(const Error& err);
// 850µs, 250ms, 1.235s, 2m0.5s: rounded to the millisecond from 1 ms on.
std::string formatElapsed(Duration d);

}  // namespace qm::plugin
