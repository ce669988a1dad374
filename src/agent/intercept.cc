// The agent's side of the extension interceptors: each point builds its
// payload from the agent's own data, asks the runtime's dispatcher, tells
// the point's observers what came of it, and applies the answer. Without a
// dispatcher, and whenever nothing was replaced, the agent's own values go
// on untouched: the extension form lacks fields the agent keeps.
#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/call_context.h"
#include "agent/execute_internal.h"
#include "extension_dispatch/dispatcher.h"
#include "extension_providerconv/convert.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::agent {

namespace dispatch = extension::dispatch;
namespace providerconv = extension::providerconv;

namespace {

// Serves both as the reason shown when an extension gave none and as the error text of a blocked
// tool call, so a blank reason at tool.before reads "blocked: blocked by extension".
constexpr std::string_view kBlockedByExtension = "blocked by extension";

// For points where a block fails the whole operation rather than one tool call. The reason is
// trimmed first: " too big " at provider.request gives "extension blocked provider.request: too
// big", and "   " gives "no reason given".
Error extensionBlockedError(std::string_view point, std::string_view reason) {
  std::string_view why = text::TrimSpace(reason);
  return Error::New(fmt::format("extension blocked {}: {}", point, why.empty() ? "no reason given" : why));
}

// "blocked: " and the trimmed reason, or the stock reason for a blank one.
std::string blockedByExtensionText(std::string_view reason) {
  std::string_view why = text::TrimSpace(reason);
  return fmt::format("blocked: {}", why.empty() ? kBlockedByExtension : why);
}

// The blocked flag separates a refusal from a failure: a broken interception or substitution at
// tool.before passes false, a block or a permission denial passes true.
toolOutcome extensionOutcome(std::string output, std::string err_msg, bool blocked) {
  toolOutcome o;
  o.output = std::move(output);
  o.errMsg = std::move(err_msg);
  o.blocked = blocked;
  return o;
}

// Deep equality of the records a strategy may rewrite.
bool sameInterceptPayload(const dispatch::ContextPayload& a, const dispatch::ContextPayload& b) {
  return a.Messages == b.Messages;
}
bool sameInterceptPayload(const dispatch::ProviderRequestPayload& a, const dispatch::ProviderRequestPayload& b) {
  return a.Request == b.Request;
}
bool sameInterceptPayload(const dispatch::ProviderResponsePayload& a, const dispatch::ProviderResponsePayload& b) {
  // One differing field is enough, so a strategy that only corrects the usage counts still counts
  // as a replacement.
  return a.Text == b.Text && a.Reasoning == b.Reasoning && a.Signature == b.Signature && a.Calls == b.Calls &&
         a.Usage == b.Usage;
}
bool sameInterceptPayload(const dispatch::CompactionPreparePayload& a, const dispatch::CompactionPreparePayload& b) {
  return a.Messages == b.Messages && a.Guidance == b.Guidance;
}
bool sameInterceptPayload(const dispatch::CompactionCompletePayload& a, const dispatch::CompactionCompletePayload& b) {
  return a.Summary == b.Summary;
}

// Whether the slot's owner changed the payload; a "replace" with an equal
// record is no change. Without an owner nothing is copied or asked.
template <class P>
Result<bool> strategyReplaced(const Context& ctx, dispatch::Dispatcher& d, std::string_view slot,
                              std::string_view point, P& payload) {
  if (!d.Strategy(slot).second) return false;
  // The strategy writes into payload in place, so the old value has to be copied before the call
  // or there would be nothing left to compare with.
  const P before = payload;
  QM_TRY(d.RunStrategy(ctx, slot, point, &payload));
  return !sameInterceptPayload(before, payload);
}

// The course of a data point: the interceptor chain, then the slot's
// strategy, then the observers. True when the payload now holds a
// replacement the caller must convert back.
template <class P>
Result<bool> interceptDataPoint(const Context& ctx, dispatch::Dispatcher& d, std::string_view point,
                                std::string_view slot, P& payload) {
  // The chain comes first, so the strategy sees the payload as the interceptors left it. A chain
  // that fails returns here, before observers are told.
  QM_ASSIGN_OR_RETURN(dispatch::Outcome out, d.Intercept(ctx, point, &payload));
  if (out.Blocked) {
    // A block skips the strategy, but observers still hear of the point before the error goes
    // back.
    d.Event(point, payload);
    return Fail(extensionBlockedError(point, out.BlockReason));
  }
  // An error from the strategy leaves here, so the event below is not sent; a block by the chain
  // does send it.
  QM_ASSIGN_OR_RETURN(bool strategy, strategyReplaced(ctx, d, slot, point, payload));
  d.Event(point, payload);
  // The two sources are judged differently: an entry in Applied counts even if the payload came
  // out equal, while a strategy counts only if the record differs.
  return !out.Applied.empty() || strategy;
}

}  // namespace

// ---- The turn ----

Error Agent::interceptAgentStart(const Context& ctx) {
  auto d = services_.extensions();
  if (!d) return Error();
  // This payload only informs: nothing in it is read back, so only a failure or a block affects
  // the turn. A missing provider is sent as an empty model name, missing tools as a count of 0.
  dispatch::AgentStartPayload p;
  p.Model = prov_ ? prov_->Name() : "";
  p.ToolCount = tools_ ? static_cast<int64_t>(tools_->SchemasForContext(exec_.withAgentContext(ctx)).size()) : 0;
  p.SessionID = ParentSession(ctx);
  auto out = d->Intercept(ctx, "agent.before_start", &p);
  if (!out) return out.error();
  // Observers hear of the start whether or not it goes ahead.
  d->Event("agent.before_start", p);
  if (out->Blocked) return extensionBlockedError("agent.before_start", out->BlockReason);
  return Error();
}

Result<provider::MessageList> Agent::interceptContextPrepare(const Context& ctx, provider::MessageList messages) {
  auto d = services_.extensions();
  if (!d) return messages;
  dispatch::ContextPayload p;
  p.Messages = providerconv::MessagesToProtocol(messages);
  QM_ASSIGN_OR_RETURN(bool replaced, interceptDataPoint(ctx, *d, "context.prepare", "context", p));
  if (!replaced) return messages;
  // A replacement that carries no list yields an empty one, not the original messages.
  return providerconv::MessagesFromProtocol(p.Messages.value_or(std::vector<extension::protocol::ProviderMessage>{}));
}

Result<provider::Request> Agent::interceptProviderRequest(const Context& ctx, provider::Request req) {
  auto d = services_.extensions();
  if (!d) return req;
  dispatch::ProviderRequestPayload p;
  p.Request = providerconv::RequestToProtocol(req);
  QM_ASSIGN_OR_RETURN(bool replaced, interceptDataPoint(ctx, *d, "provider.request", "provider_request", p));
  if (!replaced) return req;
  // The new request is built from the protocol form alone; nothing of req is merged back in.
  return providerconv::RequestFromProtocol(p.Request);
}

// The five references are both input and result. With no replacement they stay as they were, after
// a replacement all five are overwritten, and after an error all five are emptied.
Error Agent::interceptProviderResponse(const Context& ctx, std::string& text, std::string& reasoning,
                                       std::string& signature, std::vector<provider::ToolCall>& calls,
                                       OptUsage& usage) {
  auto d = services_.extensions();
  if (!d) return Error();
  dispatch::ProviderResponsePayload p;
  p.Text = text;
  p.Reasoning = reasoning;
  p.Signature = signature;
  p.Calls = providerconv::ToolCallsToProtocol(calls);
  // Usage the provider did not report stays absent in the payload instead of being sent as zero
  // counts.
  if (usage) p.Usage = providerconv::UsageToProtocol(*usage);
  auto replaced = interceptDataPoint(ctx, *d, "provider.response", "provider_response", p);
  if (!replaced) {
    // A refused answer must not stay in the caller's variables, where it could still be stored as
    // the model's reply.
    text.clear();
    reasoning.clear();
    signature.clear();
    calls.clear();
    usage.reset();
    return replaced.error();
  }
  if (!*replaced) return Error();
  text = std::move(p.Text);
  reasoning = std::move(p.Reasoning);
  signature = std::move(p.Signature);
  calls = providerconv::ToolCallsFromProtocol(p.Calls);
  // If the final payload has no usage, the agent's own count is dropped too.
  usage = p.Usage ? OptUsage(providerconv::UsageFromProtocol(*p.Usage)) : std::nullopt;
  return Error();
}

// ---- The fold ----

bool Agent::interceptsCompaction() const { return services_.extensions() != nullptr; }

Result<std::pair<std::vector<provider::Message>, std::string>> Agent::interceptCompactionPrepare(
    const Context& ctx, std::vector<provider::Message> messages, std::string guidance) {
  auto d = services_.extensions();
  if (!d) return std::pair{std::move(messages), std::move(guidance)};
  dispatch::CompactionPreparePayload p;
  p.Messages = providerconv::MessagesToProtocol(messages);
  // Copied, not moved, because the original guidance is handed back when nothing was replaced.
  p.Guidance = guidance;
  QM_ASSIGN_OR_RETURN(bool replaced, interceptDataPoint(ctx, *d, "compaction.prepare", "compaction", p));
  if (!replaced) return std::pair{std::move(messages), std::move(guidance)};
  return std::pair{
      providerconv::MessagesFromProtocol(p.Messages.value_or(std::vector<extension::protocol::ProviderMessage>{})),
      std::move(p.Guidance)};
}

Result<std::string> Agent::interceptCompactionComplete(const Context& ctx, std::string summary) {
  auto d = services_.extensions();
  if (!d) return summary;
  dispatch::CompactionCompletePayload p;
  p.Summary = summary;
  // Both fold points name the "compaction" slot, so its owner is asked at each and tells them
  // apart by the point.
  QM_ASSIGN_OR_RETURN(bool replaced, interceptDataPoint(ctx, *d, "compaction.complete", "compaction", p));
  if (!replaced) return summary;
  return std::move(p.Summary);
}

// ---- The tool points ----

std::optional<toolOutcome> ToolExecutor::interceptToolBefore(const Context& ctx, toolCallPlan& plan) {
  // An empty result lets the call go on with plan, which may have been rewritten; an outcome ends
  // the call. This point runs the chain only, with no strategy slot.
  auto d = services_.extensions();
  if (!d) return std::nullopt;
  constexpr std::string_view point = "tool.before";
  dispatch::ToolBeforePayload p;
  p.Name = plan.call.Name;
  p.Arguments = plan.call.Arguments;
  p.CallID = plan.call.ID;
  auto out = d->Intercept(ctx, point, &p);
  if (!out) {
    const std::string& msg = out.error().Message();
    return extensionOutcome("error: " + msg, std::string(firstLine(msg)), false);
  }
  // Sent before the block check and the validation below, so observers also hear of refused calls
  // and of substitutions that are then rejected.
  d->Event(point, p);
  if (out->Blocked) {
    return extensionOutcome(blockedByExtensionText(out->BlockReason), std::string(kBlockedByExtension), true);
  }
  if (out->Applied.empty()) return std::nullopt;

  // The last plugin that replaced the call answers for what it became.
  const std::string& plugin = out->Applied.back();
  auto violation = [&](std::string_view detail) {
    std::string msg = dispatch::NewViolationError(plugin, std::string(point), detail).Message();
    return extensionOutcome("error: " + msg, msg, false);
  };
  // Only the first character after trimming is tested: " {\"x\":2}" passes, while blank arguments
  // or "[1]" are a violation.
  std::string args = text::Trimmed(p.Arguments);
  if (!args.starts_with('{')) return violation("arguments must decode as a JSON object");
  const auto& tools = settings_.Tools;
  auto resolved = tools ? tools->ResolveCall(p.Name) : tool::Resolution{};
  // A missing registry gives an empty resolution and fails here too, as does a name that leaves
  // several candidates.
  if (!resolved.Tool || !resolved.Candidates.empty()) {
    return violation(fmt::format("substituted tool name {} does not resolve in the registry", text::Q(p.Name)));
  }
  // The rewritten call is resolved afresh: nothing of the first one's resolution carries over.
  toolCallPlan rewritten;
  // The original call is moved over whole and then gets the new name and arguments, so it keeps
  // its ID. A changed CallID in the payload is ignored, and the result still answers the model's
  // call.
  rewritten.call = std::move(plan.call);
  rewritten.call.Name = std::move(p.Name);
  rewritten.call.Arguments = std::move(args);
  rewritten.todosBefore = std::move(plan.todosBefore);
  plan = std::move(rewritten);
  return parseToolCall(ctx, plan);
}

std::optional<toolOutcome> ToolExecutor::interceptExtensionPermission(const Context& ctx, toolCallPlan& plan,
                                                                      bool& allowed) {
  auto d = services_.extensions();
  if (!d) return std::nullopt;
  constexpr std::string_view point = "permission.decision";
  // Every refusal at this point carries the same error text and the blocked flag; only the output
  // tells the cases apart.
  auto finished = [](std::string output) {
    return extensionOutcome(std::move(output), "blocked by extension permission policy", true);
  };
  dispatch::PermissionPayload p;
  p.Name = plan.permName;
  p.Arguments = plan.permArgs;
  p.ReadOnly = plan.readOnly;
  p.HostDecision = allowed ? "allow" : "deny";
  auto out = d->Intercept(ctx, point, &p);
  // A failing chain denies the call even if the host allowed it.
  if (!out) return finished("blocked: " + out.error().Message());
  if (!out->Blocked) {
    // The strategy may rewrite what the observers hear; the ruling is the chain's.
    if (auto s = d->RunStrategy(ctx, "permission", point, &p); !s) {
      // A strategy reports a block as an error of type BlockError, which gets the same wording as
      // a block by the chain. Either return skips the event and the audit notices below.
      if (const auto* b = As<dispatch::BlockError>(s.error())) return finished(blockedByExtensionText(b->Reason));
      return finished("blocked: " + s.error().Message());
    }
  }
  d->Event(point, p);
  // The notices go out before the ruling is applied, so a denial does not swallow them.
  for (const std::string& line : out->Audit) {
    event::Event e;
    e.Kind = event::Kind::kNotice;
    e.Level = event::Level::kWarn;
    e.Text = line;
    emitEvent(std::move(e));
  }
  if (out->Blocked) return finished(blockedByExtensionText(out->BlockReason));
  // Only an explicit deny matches; a chain that gave no ruling leaves the host's decision in
  // force.
  if (out->Permission == false) return finished("blocked: denied by extension permission policy");
  // An extension may only tighten: its allow never overturns what the user's
  // rules or answer denied.
  return std::nullopt;
}

void ToolExecutor::interceptToolAfter(const Context& ctx, std::string& output, Error& err, const toolCallPlan& plan) {
  auto d = services_.extensions();
  if (!d) return;
  constexpr std::string_view point = "tool.after";
  dispatch::ToolAfterPayload p;
  p.Name = plan.call.Name;
  p.Arguments = plan.call.Arguments;
  p.CallID = plan.call.ID;
  p.Result = output;
  p.IsError = static_cast<bool>(err);
  auto out = d->Intercept(ctx, point, &p);
  if (!out) {
    // A failed interception withholds the tool's output and leaves only the error.
    output.clear();
    err = out.error();
    return;
  }
  d->Event(point, p);
  if (out->Blocked) {
    std::string_view why = text::TrimSpace(out->BlockReason);
    output.clear();
    err = Error::New(std::string(why.empty() ? kBlockedByExtension : why));
    return;
  }
  if (out->Applied.empty()) return;
  output = std::move(p.Result);
  // The payload's flag decides the outcome: cleared, it removes the tool's error; set over a
  // success, it needs the stock error below; set over a failure, the tool's own error stays beside
  // the new output.
  if (!p.IsError) {
    err = Error();
  } else if (!err) {
    err = Error::New("extension replaced this tool result with an error");
  }
}

}  // namespace qm::agent
