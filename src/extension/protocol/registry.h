// The frozen contract of the extension protocol: its identity and version
// rule, the 16 methods with their directions and records, the enumerations
// with their allowed strings, the 17 intercept events and the table of 20
// error reasons with the error that carries them. Built once at start-up and
// read-only afterwards, so any task may read it without locks.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "extension/rpcwire/rpc_error.h"

namespace qm::extension::protocol {

inline constexpr std::string_view kProtocolID = "quillmot.extension.v2";
inline constexpr std::string_view kProtocolVersion = "2";
inline constexpr std::string_view kProtocolName = "Extension Protocol v2";

// Limits of the protocol's limit index.
inline constexpr int64_t kFrameBytes = 8388608;
inline constexpr int64_t kExternalizeFieldBytes = 65536;
inline constexpr int64_t kContentRefChunkBytes = 262144;
inline constexpr int64_t kContentRefObjectBytes = 8388608;

// The string types of the protocol. Enumeration-typed record fields name
// their type in the record tables, which is what the enumeration table is
// looked up by.
using Method = std::string;
using Direction = std::string;
using OperationClass = std::string;
using InterceptEvent = std::string;
using ErrorReason = std::string;

inline constexpr std::string_view kHostToExtensionRequest = "host_to_extension_request";
inline constexpr std::string_view kExtensionToHostRequest = "extension_to_host_request";
inline constexpr std::string_view kHostToExtensionNotification = "host_to_extension_notification";
inline constexpr std::string_view kExtensionToHostNotification = "extension_to_host_notification";

// A record type of the protocol (opaque; see decode.h).
struct RecordType;

struct MethodSpec {
  Method Name;
  protocol::Direction Direction;
  OperationClass Class;
  const RecordType* ParamsType = nullptr;
  const RecordType* ResultType = nullptr;  // NoResult for notifications
};

bool IsNotification(std::string_view direction);

// The 16 methods in registration order, and a lookup by name (null when the
// method is not registered).
std::span<const MethodSpec> Methods();
const MethodSpec* LookupMethod(std::string_view name);

// The allowed strings of an enumeration type ("Direction", "UITone", ...);
// null for a name that is not an enumeration. EnumTypes lists the table's
// type names.
const std::vector<std::string>* EnumValues(std::string_view type);
std::vector<std::string> EnumTypes();

// The 17 intercept events sorted in byte order; a fresh list each call.
std::vector<InterceptEvent> InterceptEvents();

struct ErrorContract {
  ErrorReason Reason;   // "reason"
  int64_t JSONRPCCode;  // "jsonRpcCode"
  std::string Message;  // "message"
  bool Retryable;       // "retryable"

  bool operator==(const ErrorContract&) const = default;
};
// The 20 rows, sorted by reason in byte order.
std::vector<ErrorContract> ErrorContracts();

// A protocol violation with one of the table's reasons. Its error text is
// Message alone; ToError keeps it findable with As<ProtocolError>.
struct ProtocolError {
  ErrorReason Reason;
  std::string Message;

  bool operator==(const ProtocolError&) const = default;
};
Error ToError(ProtocolError e);

// The table's message for reason; "protocol: unknown extension error reason
// %q" for a reason outside the table.
Result<ProtocolError> NewProtocolError(std::string_view reason);
// NewProtocolError as an Error, for reasons of the table.
Error ProtocolFailure(std::string_view reason);
// A reason of the table with a message of the caller's own.
Error ProtocolFailure(std::string_view reason, std::string message);

// The JSON-RPC error object of a protocol error: the table's code, the
// error's message and data {reason, retryable}; for null, -32603 "internal
// error" without data.
rpcwire::RPCError RPCError(const ProtocolError* e);

// The data member of a protocol error object.
struct ProtocolErrorData {
  ErrorReason Reason;  // "reason"
  bool Retryable = false;  // "retryable"

  bool operator==(const ProtocolErrorData&) const = default;
};
// Checks data against the frozen table.
Result<> Validate(const ProtocolErrorData& d);

// The compatibility rule: id must be the protocol id ("unsupported_version"
// otherwise), version a signed decimal integer ("protocol_error" otherwise)
// equal to 2 ("unsupported_version" otherwise).
Result<> CompareProtocolVersion(std::string_view id, std::string_view version);

}  // namespace qm::extension::protocol
