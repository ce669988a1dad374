/*
 * Sends one system text and one user text to a provider and gathers the streamed text into a
 * single answer. Limits are settled first and oversize input is refused before the provider is
 * called; an inner function then reads chunks until the stream ends, fails or passes its cap.
 * Whichever way that function returns, control comes back to one place that reports usage and
 * releases the timeout context.
 */
#include "boundedllm/boundedllm.h"

#include <optional>

#include "event/event.h"
#include "provider/send.h"
#include "text/printf.h"

namespace qm::boundedllm {

namespace {

int64_t orDefault(int64_t v, int64_t def) { return v > 0 ? v : def; }

}  // namespace

Result<std::string> Call(const Context& ctx, std::string_view system, std::string_view user, BoundedCallLimits limits) {
  if (!limits.Provider) return Fail(Error::New("bounded reviewer provider unavailable"));
  const Duration timeout = limits.Timeout > Duration(0) ? limits.Timeout : kDefaultTimeout;
  const int64_t maxTokens = orDefault(limits.MaxTokens, kDefaultMaxTokens);
  const int64_t maxOutput = orDefault(limits.MaxOutputBytes, kDefaultMaxOutputBytes);
  const int64_t maxSystem = orDefault(limits.MaxSystemBytes, kDefaultMaxSystemBytes);
  const int64_t maxRequest = orDefault(limits.MaxRequestBytes, kDefaultMaxRequestBytes);

  // From here on each return has to call cancel first, which is why both size checks do so.
  auto [timed, cancel] = WithTimeout(ctx, timeout);
  const Context call = provider::WithRequestAttemptCounter(timed);
  if (static_cast<int64_t>(system.size()) > maxSystem) {
    cancel();
    return Fail(text::GoErrorf("bounded reviewer system policy exceeds %d bytes", maxSystem));
  }
  // Counts only the two texts, not the wire format around them: at the default cap 100 + 8092
  // bytes pass and 100 + 8093 are refused.
  if (static_cast<int64_t>(system.size() + user.size()) > maxRequest) {
    cancel();
    return Fail(text::GoErrorf("bounded reviewer request exceeds %d bytes", maxRequest));
  }

  provider::Request req;
  provider::Message sys;
  sys.Role = std::string(provider::kRoleSystem);
  sys.Content = std::string(system);
  provider::Message usr;
  usr.Role = std::string(provider::kRoleUser);
  usr.Content = std::string(user);
  req.Messages = {std::move(sys), std::move(usr)};
  req.Temperature = 0.0;
  req.MaxTokens = maxTokens;

  // A later usage chunk replaces an earlier one; they are not added up.
  std::optional<provider::Usage> kept;
  // A lambda, so that its early returns still reach the usage report below.
  auto run = [&]() -> Result<std::string> {
    auto stream = limits.Provider->Stream(call, req);
    if (!stream) return Fail(stream.error());
    std::string answer;
    for (;;) {
      auto got = (*stream)->Receive(call);
      if (got.status == ChanStatus::kCanceled || got.status == ChanStatus::kTimeout) break;
      if (!got) break;
      provider::Chunk& c = *got.value;
      switch (c.Type) {
        case provider::ChunkText:
          answer += c.Text;
          if (static_cast<int64_t>(answer.size()) > maxOutput) {
            // Stop the provider now rather than reading the rest.
            cancel();
            return Fail(text::GoErrorf("bounded reviewer output exceeded %d bytes", maxOutput));
          }
          break;
        case provider::ChunkUsage:
          if (c.Usage) kept = *c.Usage;
          break;
        case provider::ChunkError: return Fail(c.Err ? c.Err : Error::New("bounded reviewer stream error"));
        default: break;
      }
    }
    // A timeout before any text is an error; one after some text returns the partial answer as a
    // success.
    if (call.Done() && answer.empty()) return Fail(call.Err());
    return answer;
  };
  auto out = run();

  // Without a usage chunk this passes null, and the attempts counted on the call context can still
  // yield a record.
  auto usage = provider::UsageWithRequestAttemptCount(call, kept ? &*kept : nullptr);
  if (usage && !limits.Source.empty() && limits.Sink) {
    event::Event e;
    e.Kind = event::Kind::kUsage;
    e.ModelRef = limits.ModelRef;
    e.Usage = std::make_shared<const provider::Usage>(*usage);
    e.Pricing = limits.Pricing;
    e.Source = limits.Source;
    e.UsageSource = limits.Source;
    limits.Sink->Emit(std::move(e));
  }
  cancel();
  return out;
}

}  // namespace qm::boundedllm
