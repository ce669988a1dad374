// The error values the rest of the system inspects to explain a failed model
// call or to recover from it, and their tests.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "url/vendor_hosts.h"

namespace qm::provider {

// A short code about a request body, attached to a refusal of that body.
using RequestHint = std::string;
inline constexpr std::string_view kHintDroppedToolCallReasoning = "dropped_tool_call_reasoning";

// An HTTP refusal with a status other than 401 and 403.
struct APIError {
  std::string Provider;
  int Status = 0;
  std::string Body;  // first 4,096 bytes, trimmed
  std::string TraceID;
  std::string ToolContext;  // names the tool whose schema was refused
  RequestHint Hint;         // only for 400 and 422

  // "p: status 400: body", then a line break and ToolContext when set.
  std::string Message() const;
  // The provider's error code from the JSON body: "error"."code" when a
  // non-empty string, else a top-level string "code"; numbers are no code.
  std::string ErrorCode() const;
};
Error MakeAPIError(APIError e);

// A refusal with status 401 or 403.
struct AuthError {
  std::string Provider;
  std::string KeyEnv;
  std::string KeySource;
  int Status = 0;
  bool HasKey = false;
  std::string Body;

  std::string Message() const;
};
Error MakeAuthError(AuthError e);

// A stream cut off before its end; the error unwraps to Err.
struct StreamInterruptedError {
  Error Err;
  std::string Reason;  // "idle_timeout", "premature_eof", "connection_reset", "upstream_error"
};

inline constexpr std::string_view kReasonIdleTimeout = "idle_timeout";
inline constexpr std::string_view kReasonPrematureEOF = "premature_eof";
inline constexpr std::string_view kReasonConnectionReset = "connection_reset";
inline constexpr std::string_view kReasonUpstreamError = "upstream_error";

// An error object the provider sent inside the stream: "provider: message".
struct StreamPayloadError {
  std::string Provider;
  std::string Message;
};
Error MakeStreamPayloadError(StreamPayloadError e);

// True for 408, 429 and 500 to 599.
bool RetryableStatus(int status);
// Whether err is the caller's cancellation or deadline rather than a failure.
bool IsCancellation(const Error& err);

// An APIError of status >= 400, not retryable, whose code is
// "context_length_exceeded" or "context_window_exceeded".
bool IsContextOverflow(const Error& err);

// The stream errors from here to StreamDecodeError need the network
// transport's error kinds: they live in qm_provider, not qm_provider_core.

// End of file, reset, abort, closed connection or any transport network
// error; never for a cancellation or an expired deadline.
bool IsConnReset(const Error& err);
// "premature_eof" or "connection_reset".
std::string ClassifyStreamInterrupt(const Error& err);
// Empty when err is empty.
Error StreamInterrupt(std::string_view reason, Error err);
bool IsStreamInterrupted(const Error& err);
std::string StreamInterruptReason(const Error& err);
// "p: read stream: <err>", as an interrupted-stream error unless it is a cancellation.
Error ReadCut(std::string_view provider, Error err);
// "p: decode stream: <err> (payload <snippet>)".
Error StreamDecodeError(std::string_view provider, std::string_view payload, Error err);
std::string streamPayloadSnippet(std::string_view payload);

bool IsNativeAnthropic(std::string_view base_url);
bool IsMiMoEndpoint(std::string_view base_url);

}  // namespace qm::provider
