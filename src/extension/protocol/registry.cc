/*
 * Holds the protocol's fixed tables of errors, methods and enumeration strings, and answers
 * lookups on them. Each table is a const function-local static, built on the first call that needs
 * it, so pointers into it stay usable after the call. The method index is built from the method
 * table; the enumeration table draws on the error table and the intercept events. An error starts
 * as a reason, becomes a ProtocolError wrapped in an Error, and gets its code and retryable flag
 * from the table in RPCError.
 */
#include "extension/protocol/registry.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

#include "extension/protocol/decode.h"
#include "text/quote.h"

namespace qm::extension::protocol {
namespace {

// RPCError takes Code and Retryable from the row, whereas Message is a default: a ProtocolError
// may carry its own text instead.
struct ErrorSpec {
  int64_t Code;
  std::string Message;
  bool Retryable;
};

// Rows without a standard JSON-RPC code share -32000, so the code alone does not tell them apart;
// the reason in the error's data does. std::less<> lets find take a string_view without building a
// std::string.
const std::map<std::string, ErrorSpec, std::less<>>& ErrorTable() {
  static const std::map<std::string, ErrorSpec, std::less<>> table = {
      {"protocol_error", {-32600, "The extension protocol frame or envelope is invalid.", false}},
      {"unknown_method", {-32601, "The method is not registered in Extension Protocol v2.", false}},
      {"invalid_params", {-32602, "The params do not match the registered method schema.", false}},
      {"frame_too_large", {-32000, "The frame exceeds the frozen protocol size limit.", false}},
      {"content_ref_expired", {-32000, "The referenced content has expired.", true}},
      {"unsupported_version", {-32000, "The peer's extension protocol version is not supported.", false}},
      {"capability_not_declared", {-32000, "The extension used a capability its manifest did not declare.", false}},
      {"shutdown_timeout", {-32000, "The extension did not shut down within the requested timeout.", true}},
      {"stream_gap", {-32000, "A provider stream chunk is missing from the ordered sequence.", true}},
      {"stream_cancelled", {-32000, "The provider stream was cancelled.", false}},
      {"provider_failed", {-32000, "The extension provider stream failed.", true}},
      {"provider_interrupted", {-32000, "The extension provider stream was interrupted.", true}},
      {"intercept_timeout", {-32000, "The extension did not answer an intercept within its timeout.", true}},
      {"dependency_unsatisfied", {-32000, "A required dependency is missing or not version-compatible.", false}},
      {"dependency_cycle", {-32000, "The dependency graph contains a required cycle.", false}},
      {"schema_mismatch", {-32000, "A capability schema hash does not match the expected pin.", false}},
      {"activation_failed", {-32000, "Component activation failed; the new generation was not published.", false}},
      {"stale_generation", {-32000, "The message belongs to a superseded runtime generation.", false}},
      {"cleanup_failed", {-32000, "Component cleanup failed while disposing scoped effects.", true}},
      {"internal", {-32603, "An internal extension protocol error occurred.", true}},
  };
  return table;
}

// The names are copied into strings the row owns, while the record types are kept as pointers to
// what RecordTypeOf returns.
template <class P, class R>
MethodSpec Spec(std::string_view name, std::string_view direction, std::string_view cls) {
  return MethodSpec{std::string(name), std::string(direction), std::string(cls), &RecordTypeOf<P>(),
                    &RecordTypeOf<R>()};
}
// One constructor per direction; the notification ones carry no result.
template <class P, class R>
MethodSpec hostRequest(std::string_view name, std::string_view cls) {
  return Spec<P, R>(name, kHostToExtensionRequest, cls);
}
template <class P>
MethodSpec hostNotification(std::string_view name, std::string_view cls) {
  // NoResult fills the result slot, so ResultType is not null and the row passes the check in
  // buildRegistryIndex.
  return Spec<P, NoResult>(name, kHostToExtensionNotification, cls);
}
template <class P, class R>
MethodSpec extensionRequest(std::string_view name, std::string_view cls) {
  return Spec<P, R>(name, kExtensionToHostRequest, cls);
}
template <class P>
MethodSpec extensionNotification(std::string_view name, std::string_view cls) {
  return Spec<P, NoResult>(name, kExtensionToHostNotification, cls);
}

// Index keeps pointers to these elements and views of their names, so the vector must not change
// once built; const ensures that.
const std::vector<MethodSpec>& MethodTable() {
  static const std::vector<MethodSpec> methods = {
      hostRequest<InitializeParams, InitializeResult>("extension/initialize", "lifecycle"),
      hostNotification<InitializedParams>("extension/initialized", "lifecycle"),
      hostRequest<ShutdownParams, ShutdownResult>("extension/shutdown", "lifecycle"),
      hostRequest<InterceptParams, InterceptResult>("extension/intercept", "intercept"),
      hostNotification<EventParams>("extension/event", "observation"),
      hostNotification<ResourcesChangedParams>("extension/resources/changed", "observation"),
      hostRequest<ProviderCatalogParams, ProviderCatalogResult>("extension/provider/catalog", "provider"),
      hostRequest<StreamOpenParams, StreamOpenResult>("extension/provider/stream/open", "provider"),
      hostRequest<StreamCancelParams, StreamCancelResult>("extension/provider/stream/cancel", "provider"),
      extensionNotification<StreamChunkParams>("extension/provider/stream/chunk", "provider"),
      extensionNotification<StreamEndParams>("extension/provider/stream/end", "provider"),
      hostRequest<UIActionParams, UIActionResult>("extension/ui/action", "ui"),
      hostRequest<UISubmitParams, UISubmitResult>("extension/ui/submit", "ui"),
      extensionRequest<UIPublishParams, UIPublishResult>("host/ui/publish", "ui"),
      extensionRequest<UIRequestParams, UIRequestResult>("host/ui/request", "ui"),
      extensionRequest<ContentReadParams, ContentReadResult>("host/content/read", "content"),
  };
  return methods;
}

using RegistryIndex = std::unordered_map<std::string_view, const MethodSpec*>;

// A duplicate name or a non-record type is a programming error of the table
// above: start-up stops.
RegistryIndex buildRegistryIndex(const std::vector<MethodSpec>& specs) {
  RegistryIndex index;
  for (const MethodSpec& s : specs) {
    // emplace would silently keep the first entry for a repeated name, leaving the second method
    // out of reach of LookupMethod.
    if (index.contains(s.Name)) {
      fmt::print(stderr, "protocol: duplicate method {}\n", s.Name);
      std::abort();
    }
    if (!s.ParamsType || !s.ResultType) {
      fmt::print(stderr, "protocol: method types must be structs: {}\n", s.Name);
      std::abort();
    }
    // Key and value both refer to the element itself, so specs must outlive the index, and the
    // loop must go by reference: a copy would leave both dangling.
    index.emplace(s.Name, &s);
  }
  return index;
}

// The checks in buildRegistryIndex run on the first call; concurrent first calls wait for that one
// initialisation.
const RegistryIndex& Index() {
  static const RegistryIndex index = buildRegistryIndex(MethodTable());
  return index;
}

// The 17 intercept points in their declared order.
const std::vector<std::string>& DeclaredEvents() {
  static const std::vector<std::string> events = {
    "session.start",       "session.end",        "session.load",       "session.save",
    "session.rotate",      "input.receive",      "agent.before_start", "system_prompt.build",
    "context.prepare",     "provider.request",   "provider.response",  "tool.before",
    "tool.after",          "permission.decision", "compaction.prepare", "compaction.complete",
    "frontend.event"};
  return events;
}

using EnumTable = std::map<std::string, std::vector<std::string>, std::less<>>;

// The lambda fills the table in steps and still leaves it const. InterceptEvents and
// ErrorContracts run inside this initialiser, so neither may call Enums: re-entering a static's
// initialisation is undefined behaviour.
const EnumTable& Enums() {
  static const EnumTable table = [] {
    EnumTable t = {
        {"Direction",
         {std::string(kHostToExtensionRequest), std::string(kExtensionToHostRequest),
          std::string(kHostToExtensionNotification), std::string(kExtensionToHostNotification)}},
        {"OperationClass", {"lifecycle", "intercept", "observation", "provider", "ui", "content"}},
        {"InterceptEvent", InterceptEvents()},
        {"InterceptDecision", {"continue", "block", "replace", "allow", "deny"}},
        {"UIHostKind", {"tui", "desktop", "acp", "headless"}},
        {"UISurfaceKind", {"status", "card", "form", "notification", "panel", "view"}},
        {"UINodeKind", {"text", "markdown", "row", "stack", "kv", "meter", "pip", "button", "divider"}},
        {"UITone", {"dim", "strong", "ok", "warn", "err", "accent"}},
        {"UIRequestKind", {"confirm", "input", "select", "multiselect"}},
        {"UIFieldKind", {"confirm", "input", "select", "multiselect"}},
        {"UISeverity", {"info", "warn", "error"}},
        {"ProviderRole", {"system", "user", "assistant", "tool"}},
        {"ProviderChunkType",
         {"text", "reasoning", "tool_call_start", "tool_call_args_delta", "tool_call", "usage", "done", "error"}},
        {"ProviderErrorCode", {"provider_failed", "provider_interrupted"}},
        {"ContentEncoding", {"utf8"}},
    };
    // Last, once the error table exists: its reasons in sorted order.
    std::vector<std::string> reasons;
    // Taken from the error table rather than listed again, so a reason added there appears in this
    // enumeration too.
    for (const ErrorContract& c : ErrorContracts()) reasons.push_back(c.Reason);
    t.emplace("ErrorReason", std::move(reasons));
    return t;
  }();
  return table;
}

// Reads an optional sign and decimal digits; out is written only on success. The sign is handled
// here because std::from_chars accepts no plus, and reading the rest as unsigned makes a second
// sign, as in "+-2", fail.
bool ParseVersion(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  const std::string_view digits = s.substr(i);
  uint64_t mag = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  // The first test catches missing digits and values beyond 64 bits. The second catches leftovers:
  // for "2.0" parsing stops at the point with mag 2, which would otherwise pass as version 2.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
  // The negative range is one larger: 9223372036854775808, or 2^63, is accepted after a minus and
  // refused without one.
  if (mag > (neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return false;
  // Negated while unsigned, because negating 2^63 as a signed value would overflow. For "-2", 0 -
  // 2 wraps to 2^64 - 2, which converts to -2.
  out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

}  // namespace

// A string that is none of the four directions gives false, just as a request does.
bool IsNotification(std::string_view direction) {
  return direction == kHostToExtensionNotification || direction == kExtensionToHostNotification;
}

std::span<const MethodSpec> Methods() { return MethodTable(); }

// Names match exactly, including case. A hit is the address of the element in Methods(), owned by
// the table and not by the caller.
const MethodSpec* LookupMethod(std::string_view name) {
  const auto& index = Index();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

const std::vector<std::string>* EnumValues(std::string_view type) {
  const auto& t = Enums();
  auto it = t.find(type);
  return it == t.end() ? nullptr : &it->second;
}

// Names come in the map's byte order: ErrorReason, though added last, stands between Direction and
// InterceptDecision.
std::vector<std::string> EnumTypes() {
  std::vector<std::string> out;
  for (const auto& [name, values] : Enums()) out.push_back(name);
  return out;
}

// Sorts a copy, so the declared order is kept: "session.start" is declared first, but
// "agent.before_start" leads the result.
std::vector<InterceptEvent> InterceptEvents() {
  std::vector<InterceptEvent> events = DeclaredEvents();
  std::sort(events.begin(), events.end());
  return events;
}

std::vector<ErrorContract> ErrorContracts() {
  std::vector<ErrorContract> out;
  for (const auto& [reason, spec] : ErrorTable()) out.push_back({reason, spec.Code, spec.Message, spec.Retryable});
  std::sort(out.begin(), out.end(), [](const ErrorContract& a, const ErrorContract& b) { return a.Reason < b.Reason; });
  return out;
}

Error ToError(ProtocolError e) {
  // Copied before e is moved from. Inside the call below, argument order is unspecified, so
  // e.Message might already have been emptied.
  std::string msg = e.Message;
  return Error::Typed(std::move(e), std::move(msg));
}

Result<ProtocolError> NewProtocolError(std::string_view reason) {
  const auto& table = ErrorTable();
  auto it = table.find(reason);
  if (it == table.end()) return Failf("protocol: unknown extension error reason {}", text::Quote(reason));
  return ProtocolError{std::string(reason), it->second.Message};
}

// A reason outside the table ends the process, so pass only reasons known to be in it. For a
// reason that arrives at run time, NewProtocolError returns a failure instead.
Error ProtocolFailure(std::string_view reason) {
  auto e = NewProtocolError(reason);
  if (!e) {
    fmt::print(stderr, "{}\n", e.error().Message());
    std::abort();
  }
  return ToError(std::move(*e));
}

// The reason is not looked up here, unlike in the one-argument form; RPCError later answers one
// outside the table as internal.
Error ProtocolFailure(std::string_view reason, std::string message) {
  return ToError(ProtocolError{std::string(reason), std::move(message)});
}

rpcwire::RPCError RPCError(const ProtocolError* e) {
  if (!e) return rpcwire::RPCError{-32603, "internal error", ""};
  const auto& table = ErrorTable();
  auto it = table.find(e->Reason);
  // Every ProtocolError carries a reason of the table; a stray one is
  // answered as the internal reason rather than with a made-up code.
  const ErrorSpec& spec = it != table.end() ? it->second : table.at("internal");
  // The reason must come from the same row as the flag, since Validate compares the two. A stray
  // reason goes out as "internal" with -32603 and retryable true, while the message stays the
  // error's own.
  const std::string reason = it != table.end() ? e->Reason : "internal";
  auto data = Encode(ProtocolErrorData{reason, spec.Retryable});
  // If encoding fails, the error is still returned, with an empty data string.
  return rpcwire::RPCError{spec.Code, e->Message, data ? *data : ""};
}

// The data repeats the flag beside the reason, so the two can disagree: "stream_gap" with false is
// refused because its row says true.
Result<> Validate(const ProtocolErrorData& d) {
  const auto& table = ErrorTable();
  auto it = table.find(d.Reason);
  if (it == table.end()) return Failf("unknown extension error reason {}", text::Quote(d.Reason));
  if (it->second.Retryable != d.Retryable) {
    return Failf("retryable must match the frozen error table for {}", text::Quote(d.Reason));
  }
  return Ok();
}

Result<> CompareProtocolVersion(std::string_view id, std::string_view version) {
  // Tested before the version, so a foreign id with an unreadable version gives
  // "unsupported_version", not "protocol_error".
  if (id != kProtocolID) return qm::Fail(ProtocolFailure("unsupported_version"));
  int64_t v = 0;
  if (!ParseVersion(version, v)) return qm::Fail(ProtocolFailure("protocol_error"));
  // Compared as a number: "02" and "+2" pass, while "3" and "-2" parse but are unsupported.
  if (v != 2) return qm::Fail(ProtocolFailure("unsupported_version"));
  return Ok();
}

}  // namespace qm::extension::protocol
