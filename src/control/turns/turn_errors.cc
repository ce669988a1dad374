// What a failed turn tells the user: provider failures become the catalog's
// explanations with the provider's own reason and trace id.
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "control/turns/turn_helpers.h"
#include "i18n/messages.h"
#include "secrets/secrets.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::control {
namespace {

// Cut to n code points followed by "…" when longer.
std::string clipCodePoints(std::string_view s, size_t n) {
  // The mark comes on top of the limit: "abcdef" cut to 4 gives "abcd…", five code points. Text of
  // exactly n stays unmarked.
  if (text::RuneCount(s) <= n) return std::string(s);
  return firstCodePoints(s, n) + "…";
}

// An empty view means the status has no text of its own; explainError then returns the original
// error.
std::string_view statusText(int status) {
  const auto& m = i18n::Active();
  switch (status) {
    case 400: return m.ProviderErrBadRequest;
    case 401:
    case 403: return m.ProviderErrAuth;
    case 402: return m.ProviderErrInsufficientBalance;
    case 422: return m.ProviderErrUnprocessable;
    case 429: return m.ProviderErrRateLimited;
    case 500: return m.ProviderErrServer;
    case 503: return m.ProviderErrServerBusy;
    default: return {};
  }
}

std::string withReason(std::string_view head, std::string_view reason) {
  std::string out(head);
  if (!reason.empty()) {
    out += '\n';
    out += reason;
  }
  return out;
}

}  // namespace

// Cuts between code points, never inside one: one code point of "éa" is two bytes. Text shorter
// than n comes back whole.
std::string firstCodePoints(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    auto r = text::DecodeRune(s.substr(i));
    // A decoded size of zero still moves one byte on, so each step makes progress.
    i += r.size == 0 ? 1 : r.size;
  }
  return std::string(s.substr(0, i));
}

// Starts from the raw body and replaces it only with a non-empty message found in the JSON, so a
// body of unknown shape is still shown, cut to 800 code points.
std::string providerBodyReason(std::string_view body) {
  if (body.empty()) return {};
  std::string reason(body);
  // With exceptions turned off a parse failure yields a discarded value; an HTML error page thus
  // passes through as plain text.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    std::string msg, status;
    if (auto e = doc.find("error"); e != doc.end() && e->is_object()) {
      // The type is checked first because get would throw on a message that is not a string.
      if (auto m = e->find("message"); m != e->end() && m->is_string()) msg = m->get<std::string>();
    }
    if (auto b = doc.find("base_resp"); b != doc.end() && b->is_object()) {
      if (auto m = b->find("status_msg"); m != b->end() && m->is_string()) status = m->get<std::string>();
    }
    // The error object's message wins when both are present.
    if (!msg.empty())
      reason = msg;
    else if (!status.empty())
      reason = status;
  }
  return clipCodePoints(reason, 800);
}

// Joins up to three parts, the reason, the trace id and the tool context, leaving out empty ones
// so that no blank lines appear.
std::string apiErrorReason(const provider::APIError& e) {
  std::vector<std::string> lines;
  // A body may echo the request's credentials: never show them.
  if (auto r = secrets::RedactCredentials(providerBodyReason(e.Body)); !r.empty()) lines.push_back(std::move(r));
  if (auto t = text::TrimSpace(e.TraceID); !t.empty()) lines.push_back("Trace ID: " + clipCodePoints(t, 200));
  if (!e.ToolContext.empty()) lines.push_back(e.ToolContext);
  return text::Join(lines, "\n");
}

std::string providerContentSafetyMessage(const provider::APIError& e) {
  if (e.Status != 422) return {};
  std::string body = text::ToLower(e.Body);
  bool minimax = text::ToLower(e.Provider).find("minimax") != std::string::npos;
  // The neighbours must not be digits: "code:1026" matches, "10260" and "21026" do not. A bare
  // number is weak evidence, so it counts only for the provider tested above, while the phrases
  // count for any.
  static const RE2 input_code("(^|[^0-9])1026([^0-9]|$)");
  static const RE2 output_code("(^|[^0-9])1027([^0-9]|$)");
  const auto& m = i18n::Active();
  // Input is tested first, so a body that names both sides is reported as an input refusal.
  if (body.find("input new_sensitive") != std::string::npos || (minimax && RE2::PartialMatch(body, input_code)))
    return std::string(m.ProviderErrInputSensitive);
  if (body.find("output new_sensitive") != std::string::npos || (minimax && RE2::PartialMatch(body, output_code)))
    return std::string(m.ProviderErrOutputSensitive);
  return {};
}

// The first matching kind decides, with connection failures tried before API answers. An error of
// no known kind comes back unchanged.
Error explainError(const Error& err) {
  if (!err) return err;
  const auto& m = i18n::Active();
  // The formats come from the active catalog, so they are marked as runtime strings and are not
  // checked at compile time.
  if (As<provider::StreamInterruptedError>(err))
    return Error::New(fmt::format(fmt::runtime(m.StreamInterruptedFmt), err.Message()));
  if (std::string reach = provider::CantReach(err); !reach.empty())
    return Error::New(fmt::format(fmt::runtime(m.ProviderErrUnreachableFmt), reach));
  if (provider::IsConnReset(err)) return Error::New(fmt::format(fmt::runtime(m.StreamDisconnectedFmt), err.Message()));
  if (const auto* api = As<provider::APIError>(err)) {
    // Must precede the status lookup, which would give every 422 the general text.
    if (auto safety = providerContentSafetyMessage(*api); !safety.empty())
      return Error::New(withReason(safety, apiErrorReason(*api)));
    // The hint outranks the status, since it names a more exact cause.
    std::string_view head =
        api->Hint == provider::kHintDroppedToolCallReasoning ? m.ProviderErrDroppedReasoning : statusText(api->Status);
    // A status such as 404 has no text, so the original error is kept without an added reason or
    // trace id.
    if (head.empty()) return err;
    return Error::New(withReason(head, apiErrorReason(*api)));
  }
  if (const auto* auth = As<provider::AuthError>(err)) {
    // Only a key the provider took before is retried; a first refusal was not.
    std::string out(!auth->HasKey ? m.ProviderErrAuth
                    : auth->Retried ? m.ProviderErrAuthRejected
                                    : m.ProviderErrAuthRefused);
    // Names where the key came from, never the key: " (API_KEY from settings)", or " (API_KEY)"
    // when the source is unknown.
    if (!auth->KeyEnv.empty()) {
      out += auth->KeySource.empty() ? fmt::format(" ({})", auth->KeyEnv)
                                     : fmt::format(" ({} from {})", auth->KeyEnv, auth->KeySource);
    }
    return Error::New(withReason(out, secrets::RedactCredentials(providerBodyReason(auth->Body))));
  }
  return err;
}

}  // namespace qm::control
