// The one routine through which every adapter opens its streaming request:
// retries of transient failures on a fixed schedule, refusals as typed errors
// (errors.h), a count of HTTP attempts and a notice before every retry.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"
#include "provider/errors.h"
#include "provider/usage.h"

namespace qm::provider {

// What SendWithRetry is told about the request, used only for error values.
struct SendOptions {
  std::string Provider;
  std::string KeyEnv;
  std::string KeySource;
  bool HasKey = false;
  // Not empty when the provider needs a key: the error of a call without one.
  std::string MissingKey;
  // The provider had a request accepted before: a 401 or 403 may be passing.
  bool Authed = false;
  RequestHint Hint;
  // "Now" for Retry-After dates, the error-body timer and the retry waits;
  // null is DefaultClock().
  Clock* clock = nullptr;
  // The wait before a retry (false when ctx ended first); empty is Sleep on
  // clock. Tests record the delays and return at once.
  std::function<bool(const Context&, Duration)> sleep;
  // The client's wait for the first byte of an answer (0: none). A request
  // that gets nothing in that time is told as "<provider> did not answer
  // within N s", and the retries end within five such waits.
  Duration FirstByteWait{0};
};

// One retry notice.
struct RetryInfo {
  int Attempt = 0;  // 1 to 10: the retry about to be made
  int Max = 10;
  Duration Delay{0};
  Error Err;  // of the attempt that failed
};

using RetryNotify = std::function<void(const RetryInfo&)>;

// What a retry notice says: the failure, the wait and the count, as in
// "can't reach http://127.0.0.1:9 (connection refused); retry 5 of 10 in 8 s".
std::string RetryNotice(const RetryInfo& info);
// A wait as a retry notice says it: "0.5 s", "8 s".
std::string RetryDelayWords(Duration d);

inline constexpr int kMaxRetries = 10;

Context WithRetryNotify(const Context& ctx, RetryNotify notify);

// The request-attempt counter: shared by the task that sends and the tasks
// that read it, so it is only touched atomically.
Context WithRequestAttemptCounter(const Context& ctx);
int64_t RequestAttemptCount(const Context& ctx);
// Adds one to the context's counter, when it carries one.
void AddRequestAttempt(const Context& ctx);
// Sets RequestCount from the counter when it is positive; absent stays absent.
Usage* ApplyRequestAttemptCount(const Context& ctx, Usage* usage);
std::optional<Usage> UsageWithRequestAttemptCount(const Context& ctx, const Usage* usage);

// Builds a fresh request for each attempt (fresh body, current credential).
using RequestBuilder = std::function<Result<netclient::Request>(const Context&)>;

// Up to 11 attempts. On success the caller owns the response and its open
// body. Cancellation during a wait returns the context's error unchanged.
Result<netclient::Response> SendWithRetry(const Context& ctx, const netclient::Client& client,
                                          const RequestBuilder& build, const SendOptions& options);

// The wait before retry n (1 to 10) given the server's requested wait:
// that wait capped at 60 s, else 0.5 s doubling to at most 15 s plus 0 to
// 249 ms of jitter.
Duration backoffDelay(int n, Duration requested);
// The jitter source, replaceable by tests; returns 0 to 249.
std::function<int64_t()>& JitterMillis();

// The "Retry-After" header: whole seconds, or an HTTP date in the future
// (measured from now); 0 for anything else.
Duration parseRetryAfter(std::string_view value, Time now);

// First non-empty of "trace_id", "trace-id", "x-trace-id".
std::string responseTraceID(const netclient::Header& header);

// At most 4,096 bytes of an error body; the rest is drained so the
// connection can be reused, and a 10 s timer on clock closes a body that
// never ends. The body is closed afterwards.
std::string readErrorBody(const std::shared_ptr<netclient::Body>& body, Clock& clock);

}  // namespace qm::provider
