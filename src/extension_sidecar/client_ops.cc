// The operations of a ready sidecar client and the host handlers that answer
// what the sidecar sends.
#include <algorithm>

#include "extension/protocol/decode.h"
#include "extension/protocol/registry.h"
#include "extension_sidecar/client.h"
#include "json/raw.h"
#include "log/log.h"
#include "secrets/secrets.h"
#include "text/duration.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::extension::sidecar {
namespace {

// Stands in when the host has no UI. Both calls refuse with "unknown_method" whatever the
// parameters, and the client's UI handlers turn that into an RPC error, so the sidecar is answered
// rather than left waiting.
class unavailableUI final : public UIHandler {
 public:
  Result<protocol::UIPublishResult> Publish(const Context&, const protocol::UIPublishParams&) override {
    return Fail(refusal());
  }
  Result<protocol::UIRequestResult> Request(const Context&, const protocol::UIRequestParams&) override {
    return Fail(refusal());
  }

 private:
  static Error refusal() {
    return protocol::ProtocolFailure("unknown_method", "extension UI is not available on this host");
  }
};

// Swallows provider stream traffic when nobody consumes it. Only the stream ID and sequence number
// are logged, not the chunk's content.
class droppingStreams final : public StreamRouter {
 public:
  explicit droppingStreams(std::string pluginID) : pluginID_(std::move(pluginID)) {}
  void RouteStreamChunk(const protocol::StreamChunkParams& p) override {
    log::Debug("sidecar: dropping provider stream chunk (no stream router)",
               {{"plugin", pluginID_}, {"stream", p.StreamID}, {"seq", p.Seq}});
  }
  void RouteStreamEnd(const protocol::StreamEndParams& p) override {
    log::Debug("sidecar: dropping provider stream end (no stream router)",
               {{"plugin", pluginID_}, {"stream", p.StreamID}});
  }

 private:
  std::string pluginID_;
};

// Names the events that get the short default in TimeoutFor. The match is exact, so any other
// name, such as "session.start", falls to the longer one.
bool fastInterceptPoint(std::string_view event) {
  return event == "tool.before" || event == "tool.after" || event == "input.receive" ||
         event == "permission.decision";
}

// NewProtocolError may give nothing for a reason; RPCError is then handed a null pointer.
Error tableRPCError(std::string_view reason) {
  auto pe = protocol::NewProtocolError(reason);
  return rpcwire::ToError(protocol::RPCError(pe ? &*pe : nullptr));
}

template <class T>
Result<rpcwire::HandlerResponse> encodedAnswer(const T& rec) {
  QM_ASSIGN_OR_RETURN(std::string text, protocol::Encode(rec));
  return rpcwire::HandlerResponse(json::Raw(text));
}

}  // namespace

std::shared_ptr<UIHandler> unavailableUIHandler() { return std::make_shared<unavailableUI>(); }
std::shared_ptr<StreamRouter> dropStreamRouter(std::string pluginID) {
  return std::make_shared<droppingStreams>(std::move(pluginID));
}

// Turns a failed request into the error the host's callers see. Anything that is not an error
// answer from the sidecar, such as an ended deadline, passes through unchanged.
Error mapRequestError(const Error& err) {
  const auto* re = As<rpcwire::ResponseError>(err);
  if (!re) return err;
  std::string msg = secrets::RedactCredentials(re->Message);
  // The data must both decode and validate before its reason is taken over. "stream_gap" marked
  // retryable becomes a ProtocolError, while the same reason marked not retryable stays a
  // ResponseError with its code.
  if (!text::TrimSpace(re->Data).empty()) {
    auto data = protocol::Decode<protocol::ProtocolErrorData>(re->Data);
    if (data && protocol::Validate(*data)) return protocol::ToError(protocol::ProtocolError{data->Reason, msg});
  }
  return Error::Typed(rpcwire::ResponseError{.Code = re->Code, .Message = msg, .Data = re->Data}, msg);
}

// Picks the wire form of a UI handler's failure. Typed protocol and RPC errors keep their meaning;
// everything else becomes the fixed "internal" error, so the text of a host error does not travel
// to the sidecar.
Error mapHandlerError(const Error& err) {
  if (const auto* pe = As<protocol::ProtocolError>(err)) return rpcwire::ToError(protocol::RPCError(pe));
  if (const auto* re = As<rpcwire::RPCError>(err)) return rpcwire::ToError(*re);
  return tableRPCError("internal");
}

// --- outward ----------------------------------------------------------------

Duration Client::TimeoutFor(std::string_view event) const {
  // A positive manifest timeout wins over the event's default but is capped: 120000 ms comes out
  // as 60 s, 1500 ms stays 1.5 s.
  if (rt_.TimeoutMillis > 0) {
    return std::min<Duration>(std::chrono::milliseconds(rt_.TimeoutMillis), kMaxInterceptTimeout);
  }
  return fastInterceptPoint(event) ? Duration(std::chrono::seconds(5)) : Duration(std::chrono::seconds(30));
}

// For payloads from callers: the text still has to be checked as JSON when it is encoded, so a
// broken one fails here and is not sent.
Result<protocol::InterceptResult> Client::Intercept(const Context& ctx, std::string_view event,
                                                    std::string_view payload, Duration timeout) {
  return intercept(ctx, event, {.Text = std::string(payload), .Encoded = false}, timeout);
}

// For payloads the caller has already encoded; they go out as they stand, so the caller must pass
// valid JSON on one line.
Result<protocol::InterceptResult> Client::InterceptEncoded(const Context& ctx, std::string_view event,
                                                           std::string_view payload, Duration timeout) {
  return intercept(ctx, event, {.Text = std::string(payload), .Encoded = true}, timeout);
}

// Shared path of both intercept calls: check readiness, number the request, move a large payload
// out, wait for the answer, then bring any replacement back whole.
Result<protocol::InterceptResult> Client::intercept(const Context& ctx, std::string_view event,
                                                    protocol::RawJSON payload, Duration timeout) {
  if (Error err = readyErr()) return Fail(err);
  if (timeout <= Duration(0)) timeout = TimeoutFor(event);
  auto [bounded, cancel] = WithTimeout(ctx, timeout, clock_);
  // fetch_add returns the old value, hence the + 1. Concurrent callers get distinct numbers, and a
  // number is spent even if a step below fails before sending, so the sidecar can see gaps.
  protocol::InterceptParams p{
      .Event = std::string(event),
      .Seq = seq_.fetch_add(1) + 1,
      .Payload = std::move(payload),
      .TimeoutMillis = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count(),
      .Externalized = {},
  };
  // Must run before Encode because it edits p: a large payload moves to the store and only a
  // reference stays. The sidecar fetches the content through "host/content/read".
  QM_TRY(externalizeInterceptParams(store_.get(), p));
  QM_ASSIGN_OR_RETURN(std::string params, protocol::Encode(p));
  auto raw = request(bounded, "extension/intercept", params);
  // Taken before cancel() so that it tells how the wait ended. It is true only if this call's own
  // deadline passed while the caller's context was still live; a caller's shorter deadline is
  // reported as the caller's own.
  const bool timedOut = Is(bounded.Err(), kDeadlineExceeded) && !ctx.Err();
  cancel();
  if (!raw) {
    if (timedOut) {
      return Fail(protocol::ProtocolFailure(
          "intercept_timeout", text::Sprintf("extension %s did not answer %s within %s", pluginID_, event,
                                             text::FormatDuration(timeout))));
    }
    return Fail(mapRequestError(raw.error()));
  }
  auto result = protocol::Decode<protocol::InterceptResult>(*raw);
  if (!result) {
    return Fail(protocol::ProtocolFailure("protocol_error", "invalid intercept result: " + result.error().Message()));
  }
  // The sidecar may send its replacement by reference too. It is resolved here, so callers need
  // not know about the store.
  QM_TRY(resolveExternalizedReplacement(*store_, *result));
  return std::move(*result);
}

Error Client::TryNotifyEvent(std::string_view event, std::string_view payload) {
  return tryNotifyEvent(event, {.Text = std::string(payload), .Encoded = false});
}

Error Client::TryNotifyEventEncoded(std::string_view event, std::string_view payload) {
  return tryNotifyEvent(event, {.Text = std::string(payload), .Encoded = true});
}

// Prepares the payload as intercept does, but takes no sequence number and sets no timeout, since
// an event has no answer.
Error Client::tryNotifyEvent(std::string_view event, protocol::RawJSON payload) {
  if (Error err = readyErr()) return err;
  protocol::EventParams p{.Event = std::string(event), .Payload = std::move(payload), .Externalized = {}};
  if (auto ext = externalizeEventParams(store_.get(), p); !ext) return ext.error();
  auto params = protocol::Encode(p);
  if (!params) return params.error();
  return conn_->TryNotifyEncoded("extension/event", *params);
}

Error Client::NotifyResourcesChanged(const std::vector<std::string>& paths) {
  if (Error err = readyErr()) return err;
  auto params = protocol::Encode(protocol::ResourcesChangedParams{.Paths = paths});
  if (!params) return params.error();
  return conn_->Notify("extension/resources/changed", json::Raw(*params));
}

namespace {

// Common end of the typed requests. A failed request goes through mapRequestError; an answer that
// does not decode becomes "protocol_error" with the prefix saying which call it belonged to.
template <class R>
Result<R> decodeTypedAnswer(const Result<std::string>& raw, std::string_view prefix) {
  if (!raw) return Fail(mapRequestError(raw.error()));
  auto r = protocol::Decode<R>(*raw);
  if (!r) return Fail(protocol::ProtocolFailure("protocol_error", std::string(prefix) + r.error().Message()));
  return std::move(*r);
}

}  // namespace

// No deadline is added here, unlike in intercept: the caller's context is passed on as it is. The
// same holds for the submit, catalog and stream open calls below.
Result<protocol::UIActionResult> Client::UIAction(const Context& ctx, const protocol::UIActionParams& p) {
  if (Error err = readyErr()) return Fail(err);
  QM_ASSIGN_OR_RETURN(std::string params, protocol::Encode(p));
  return decodeTypedAnswer<protocol::UIActionResult>(request(ctx, "extension/ui/action", params),
                                                     "invalid UI action result: ");
}

Result<protocol::UISubmitResult> Client::UISubmit(const Context& ctx, const protocol::UISubmitParams& p) {
  if (Error err = readyErr()) return Fail(err);
  QM_ASSIGN_OR_RETURN(std::string params, protocol::Encode(p));
  return decodeTypedAnswer<protocol::UISubmitResult>(request(ctx, "extension/ui/submit", params),
                                                     "invalid UI submit result: ");
}

Result<std::vector<protocol::ProviderDescriptor>> Client::ProviderCatalog(const Context& ctx) {
  if (Error err = readyErr()) return Fail(err);
  QM_ASSIGN_OR_RETURN(auto r, decodeTypedAnswer<protocol::ProviderCatalogResult>(
                                  request(ctx, "extension/provider/catalog", "{}"), "invalid provider catalog result: "));
  return std::move(r.Providers);
}

// The answer only settles whether the stream opens. Its content comes later as chunk and end
// notices, which go to the stream router.
Result<protocol::StreamOpenResult> Client::ProviderStreamOpen(const Context& ctx, const protocol::StreamOpenParams& p) {
  if (Error err = readyErr()) return Fail(err);
  QM_ASSIGN_OR_RETURN(std::string params, protocol::Encode(p));
  return decodeTypedAnswer<protocol::StreamOpenResult>(request(ctx, "extension/provider/stream/open", params),
                                                       "invalid stream open result: ");
}

// Best effort: there is no readiness check and the outcome is discarded. It runs under
// Background() with its own 2 s limit, so it does not depend on a caller's context that may
// already have ended.
void Client::ProviderStreamCancel(std::string_view streamID) {
  auto params = protocol::Encode(protocol::StreamCancelParams{.StreamID = std::string(streamID)});
  if (!params) return;
  auto [bounded, cancel] = WithTimeout(Background(), std::chrono::seconds(2), clock_);
  (void)request(bounded, "extension/provider/stream/cancel", *params);
  cancel();
}

// Runs its body once. A concurrent caller blocks until the first has finished, and later calls
// return at once with their timeout ignored. The context is unused, so cancelling it does not
// shorten the shutdown.
Error Client::Shutdown(const Context& /*ctx*/, Duration timeout) {
  std::call_once(shutdownOnce_, [&] {
    handshakeState was;
    {
      std::lock_guard lock(mu_);
      was = state_;
      // A poisoned client keeps that state. The change comes before the request goes out, so new
      // calls are refused while the sidecar is still winding down.
      if (was != handshakeState::poisoned) state_ = handshakeState::shutDown;
    }
    if (timeout <= Duration(0)) timeout = kDefaultShutdownTimeout;
    // Only a sidecar that was ready and has not crashed is asked to stop. The request is sent
    // without the readiness check, which would now refuse it.
    if (was == handshakeState::ready && !crashed_.load() && conn_) {
      auto params = protocol::Encode(protocol::ShutdownParams{
          .TimeoutMillis = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()});
      if (params) {
        auto [bounded, cancel] = WithTimeout(Background(), timeout, clock_);
        (void)request(bounded, "extension/shutdown", *params);
        cancel();
      }
    }
    // Runs whether or not the sidecar was asked, answered or timed out.
    proc_->Close(clock_);
    // A call from the client's own thread must not wait for that thread to end. Other callers wait
    // at most 5 s.
    if (!onOwnThread()) (void)waitDoneWithin(serveExited_, std::chrono::seconds(5), clock_);
  });
  return Error();
}

// --- inward -----------------------------------------------------------------

void Client::registerHandlers() {
  // Serves the content that intercepts and events moved into the same store. Each handler
  // registered here holds a bare this, so the client must outlive the connection's calls into it.
  conn_->Handle("host/content/read", [this](const Context& ctx, std::string_view params)
                                         -> Result<rpcwire::HandlerResponse> {
    QM_ASSIGN_OR_RETURN(protocol::ContentReadResult r, ReadHandler(ctx, *store_, params));
    return encodedAnswer(r);
  });
  conn_->Handle("host/ui/publish",
                [this](const Context& ctx, std::string_view params) { return handleUIPublish(ctx, params); });
  conn_->Handle("host/ui/request",
                [this](const Context& ctx, std::string_view params) { return handleUIRequest(ctx, params); });
  // Stream traffic arrives as notices, so no error can be sent back for a bad one; it can only be
  // logged and dropped.
  conn_->HandleNotify("extension/provider/stream/chunk",
                      [this](const Context&, std::string_view params) { handleStreamChunk(params); });
  conn_->HandleNotify("extension/provider/stream/end",
                      [this](const Context&, std::string_view params) { handleStreamEnd(params); });
}

// Parameters that do not decode are answered with "invalid_params" before the UI handler is
// called.
Result<rpcwire::HandlerResponse> Client::handleUIPublish(const Context& ctx, std::string_view params) {
  auto p = protocol::Decode<protocol::UIPublishParams>(params);
  if (!p) return Fail(tableRPCError("invalid_params"));
  auto r = uiHandler()->Publish(ctx, *p);
  if (!r) return Fail(mapHandlerError(r.error()));
  return encodedAnswer(*r);
}

Result<rpcwire::HandlerResponse> Client::handleUIRequest(const Context& ctx, std::string_view params) {
  auto p = protocol::Decode<protocol::UIRequestParams>(params);
  if (!p) return Fail(tableRPCError("invalid_params"));
  auto r = uiHandler()->Request(ctx, *p);
  if (!r) return Fail(mapHandlerError(r.error()));
  return encodedAnswer(*r);
}

// A malformed chunk costs only itself: the connection stays up and later chunks are still routed.
// The decode error is redacted before it is logged.
void Client::handleStreamChunk(std::string_view params) {
  auto p = protocol::Decode<protocol::StreamChunkParams>(params);
  if (!p) {
    log::Debug("sidecar: dropping malformed stream chunk",
               {{"plugin", pluginID_}, {"err", secrets::RedactError(p.error())}});
    return;
  }
  // Inside Client this name is the method that returns the router; it hides the class of the same
  // name.
  StreamRouter()->RouteStreamChunk(*p);
}

void Client::handleStreamEnd(std::string_view params) {
  auto p = protocol::Decode<protocol::StreamEndParams>(params);
  if (!p) {
    log::Debug("sidecar: dropping malformed stream end",
               {{"plugin", pluginID_}, {"err", secrets::RedactError(p.error())}});
    return;
  }
  StreamRouter()->RouteStreamEnd(*p);
}

}  // namespace qm::extension::sidecar
