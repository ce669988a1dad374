/*
 * Builds the error values of failed model calls and answers questions about them. The Make
 * functions store a typed payload together with its rendered text, so later code finds the payload
 * with As instead of parsing the message. The overflow check works that way, from the status and
 * the JSON body of an APIError.
 */
#include "provider/errors.h"

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "json/decode.h"
#include "text/quote.h"
#include "text/strings.h"
#include "url/url.h"

namespace qm::provider {

namespace {

// A typed node cannot hold a cause: both hang under one node showing the
// text, so As finds the payload and Is finds everything the cause holds.
template <class T>
Error TypedWithCause(T payload, std::string text, Error cause) {
  // text is copied here because the outer node below needs it again.
  Error typed = Error::Typed(std::move(payload), text);
  if (!cause) return typed;
  return Error::WithCause(std::move(text), Error::Join({std::move(typed), std::move(cause)}));
}

}  // namespace

bool IsCancellation(const Error& err) { return Is(err, kCanceled) || Is(err, kDeadlineExceeded); }

std::string APIError::Message() const {
  std::string msg = Body.empty() ? fmt::format("{}: status {}", Provider, Status)
                                 : fmt::format("{}: status {}: {}", Provider, Status, Body);
  if (!ToolContext.empty()) {
    msg += '\n';
    msg += ToolContext;
  }
  return msg;
}

std::string APIError::ErrorCode() const {
  if (Body.empty()) return "";
  auto v = json::Decode(Body);
  if (!v || !v->is_object()) return "";
  if (auto e = v->find("error"); e != v->end() && e->is_object()) {
    // An empty or numeric nested code falls through to the top level:
    // {"error":{"code":""},"code":"x"} gives "x".
    if (auto c = e->find("code"); c != e->end() && c->is_string() && !c->get_ref<const std::string&>().empty()) {
      return c->get<std::string>();
    }
  }
  if (auto c = v->find("code"); c != v->end() && c->is_string()) return c->get<std::string>();
  return "";
}

Error MakeAPIError(APIError e) {
  // The text has to be rendered first, since the next line moves the fields out of e.
  std::string msg = e.Message();
  return Error::Typed(std::move(e), std::move(msg));
}

std::string AuthError::Message() const {
  std::string key = KeyEnv.empty() ? std::string("the API key") : KeyEnv;
  if (!KeySource.empty()) key += " from " + KeySource;
  return fmt::format(
      "authentication failed for provider {} (HTTP {}): {} is invalid or expired \u2014 update it in .env of the "
      "Quillmot home and retry",
      text::Q(Provider), Status, key);
}

Error MakeAuthError(AuthError e) {
  std::string msg = e.Message();
  return Error::Typed(std::move(e), std::move(msg));
}

Error MakeStreamPayloadError(StreamPayloadError e) {
  std::string msg = e.Provider + ": " + e.Message;
  return Error::Typed(std::move(e), std::move(msg));
}

bool RetryableStatus(int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

bool IsContextOverflow(const Error& err) {
  const APIError* e = As<APIError>(err);
  // A retryable status such as 429 is ruled out before the body is parsed, even if it carries an
  // overflow code.
  if (!e || e->Status < 400 || RetryableStatus(e->Status)) return false;
  std::string code = e->ErrorCode();
  return code == "context_length_exceeded" || code == "context_window_exceeded";
}

Error StreamInterrupt(std::string_view reason, Error err) {
  // No error stays no error, so a caller may pass a result on without testing it.
  if (!err) return Error();
  std::string msg = err.Message();
  return TypedWithCause(StreamInterruptedError{err, std::string(reason)}, std::move(msg), err);
}

bool IsStreamInterrupted(const Error& err) { return As<StreamInterruptedError>(err) != nullptr; }

std::string streamPayloadSnippet(std::string_view payload) {
  std::string_view p = text::TrimSpace(payload);
  if (p.empty()) return "(empty)";
  // The cut counts bytes before quoting, and the ellipsis stands outside the quotes.
  if (p.size() > 120) return text::Quote(p.substr(0, 120)) + "\u2026";
  return text::Quote(p);
}

Error StreamDecodeError(std::string_view provider, std::string_view payload, Error err) {
  std::string msg = fmt::format("{}: decode stream: {} (payload {})", provider, err, streamPayloadSnippet(payload));
  return Error::WithCause(std::move(msg), std::move(err));
}

bool IsNativeAnthropic(std::string_view base_url) {
  auto u = url::Parse(text::TrimSpace(base_url));
  if (!u) return false;
  // Just the host is compared, so scheme, port, path and letter case make no difference.
  return text::EqualFold(u->Hostname(), kAnthropicAPIHost);
}

bool IsMiMoEndpoint(std::string_view base_url) {
  auto u = url::Parse(base_url);
  if (!u) return false;
  std::string host = text::ToLowerASCII(u->Hostname());
  // The leading dot demands a subdomain: neither the bare domain nor a longer name with the same
  // ending matches.
  return host.ends_with(std::string(".") + std::string(kMiMoAPIDomain));
}

}  // namespace qm::provider
