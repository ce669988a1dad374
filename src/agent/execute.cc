// The least of a tool round: each call resolved, checked against plan mode,
// the turn's policy and the permission gate, run in its call context,
// bounded, recorded as a receipt and reported as dispatch and result.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/call_context.h"
#include "agent/execute_internal.h"
#include "agent/language.h"
#include "evidence/context.h"
#include "evidence/tool_call.h"
#include "json/decode.h"
#include "planmode/planmode.h"
#include "text/quote.h"
#include "text/strings.h"
#include "tool/tool.h"

namespace qm::agent {

namespace {

constexpr int64_t kToolOutputLimit = 32768;

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(DefaultClock().Now().time_since_epoch()).count();
}

planmode::SafetyClass classOf(const tool::ToolPtr& t) {
  auto* c = tool::Capability<tool::PlanModeClassifier>(t);
  if (!c) return planmode::SafetyClass::Unclassified;
  return c->PlanModeSafe() ? planmode::SafetyClass::PlanSafe : planmode::SafetyClass::NotPlanSafe;
}

}  // namespace

Context Agent::toolCallContext(const Context& ctx) const {
  Context c = ctx;
  if (ledger_) {
    c = evidence::WithLedger(c, ledger_);
    std::weak_ptr<const Agent> self = weak_from_this();
    c = evidence::WithSessionMessages(c, [self]() -> std::vector<provider::Message> {
      auto a = self.lock();
      auto s = a ? a->Session() : nullptr;
      return s ? s->Snapshot() : std::vector<provider::Message>{};
    });
    if (vedidaduProfile_) c = evidence::WithVedidaduProfile(c);
  }
  if (!projectChecks_.empty()) c = instruction::WithVerifyChecks(c, projectChecks_);
  auto resp = responseLanguage_.load();
  auto reas = reasoningLanguage_.load();
  c = WithResponseLanguagePreference(c, resp ? *resp : "auto");
  c = WithReasoningLanguagePreference(c, reas ? *reas : "auto");
  c = withContractState(c);
  return planmode::WithActive(c, planMode_.load());
}

std::vector<Agent::batchResult> Agent::executeBatch(const Context& ctx, const std::vector<provider::ToolCall>& calls) {
  for (const auto& c : calls) {
    if (c.Name != "todo_write") emitFullToolDispatch(ctx, false, c);
  }
  std::vector<batchResult> out;
  out.reserve(calls.size());
  for (const auto& call : calls) {
    batchResult br;
    int64_t started = nowMillis();
    tool::ToolPtr target;
    std::string name = call.Name;
    auto refuse = [&](std::string output, std::string err_msg, bool blocked) {
      br.output = std::move(output);
      br.errMsg = std::move(err_msg);
      br.blocked = blocked;
    };
    auto resolution = tools_ ? tools_->ResolveCall(call.Name) : tool::Resolution{};
    if (!resolution.Tool) {
      if (auto server = completedMCPConnect(tools_.get(), call.Name)) {
        br.output = fmt::format("MCP server {} is connected; its real tools are now available", text::Q(*server));
      } else if (!resolution.Candidates.empty()) {
        std::string msg = fmt::format("tool name {} is ambiguous; call one of: {}", text::Q(call.Name),
                                      text::Join(resolution.Candidates, ", "));
        refuse("error: " + msg, msg, false);
      } else {
        std::string msg = fmt::format("unknown tool {}; call only the tools offered in this request", text::Q(call.Name));
        refuse("error: " + msg, msg, false);
      }
    } else {
      target = resolution.Tool;
      name = resolution.Name;
    }
    std::string args = text::TrimSpace(call.Arguments).empty() ? "{}" : call.Arguments;
    if (target) {
      auto* contextual = tool::Capability<tool::ContextualTool>(target);
      if (contextual && !contextual->ProviderVisible(ctx)) {
        std::string text;
        if (auto* reasoner = tool::Capability<tool::ContextualReasoner>(target)) {
          text = std::string(text::TrimSpace(reasoner->Unavailable(ctx)));
        }
        if (text.empty()) text = fmt::format("blocked: tool {} is unavailable in the current workflow context", text::Q(name));
        refuse(text, std::string(firstLine(text)), true);
        target = nullptr;
      }
    }
    if (target && planMode_.load()) {
      auto d = planmode::Policy{}.Decide(
          planmode::Call{.Name = name, .ReadOnly = target->ReadOnly(), .Class = classOf(target), .Args = args});
      if (d.Blocked) {
        refuse(d.Reason, "blocked: tool is unavailable during planning", true);
        target = nullptr;
      }
    }
    if (target && !target->ReadOnly() && turn_.policySet && !turn_.policy.AllowsMutation()) {
      refuse("blocked: plan mode is read-only; leave plan mode before changing the workspace",
             "blocked: task policy forbids mutation", true);
      target = nullptr;
    }
    if (target) {
      auto parsed = json::Decode(args);
      if (!parsed || !parsed->is_object()) {
        std::string why = parsed ? "arguments must be a JSON object" : parsed.error().Message();
        std::string msg = fmt::format("invalid arguments for {}: {}; send the arguments as one JSON object that fits "
                                      "the tool's schema",
                                      name, why);
        refuse("error: " + msg, msg, false);
        target = nullptr;
      }
    }
    if (target && gate_) {
      auto verdict = gate_->Check(ctx, name, args, target->ReadOnly());
      if (!verdict) {
        refuse("error: " + verdict.error().Message(), verdict.error().Message(), false);
        target = nullptr;
      } else if (!verdict->first) {
        std::string reason = verdict->second.empty() ? "permission denied" : verdict->second;
        std::string text = std::string_view(reason).starts_with("blocked: ") ? reason : "blocked: " + reason;
        refuse(text, std::string(firstLine(text)), true);
        target = nullptr;
      }
    }
    if (target && !target->ReadOnly()) {
      if (auto refusal = acquireWorkspaceWrite(ctx)) {
        refuse(refusal->first, refusal->second, true);
        target = nullptr;
      }
    }
    bool ran = false;
    bool success = false;
    const auto priorTodos = call.Name == "todo_write" ? CanonicalTodoState() : std::vector<evidence::TodoItem>{};
    if (target) {
      ran = true;
      Context cctx = withCallContext(toolCallContext(ctx), call.ID, sink_, asker_, planMode_.load());
      Result<std::string> result;
      if (auto* detailed = tool::Capability<tool::DetailedExecutor>(target)) {
        auto d = detailed->ExecuteDetailed(cctx, args);
        if (d) {
          br.images = d->Images;
          br.execution = d->Execution;
          result = d->Output;
        } else {
          result = Fail(d.error());
        }
      } else if (auto* images = tool::Capability<tool::ImageTool>(target)) {
        auto d = images->ExecuteWithImages(cctx, args);
        if (d) {
          br.images = d->Images;
          result = d->Output;
        } else {
          result = Fail(d.error());
        }
      } else {
        result = target->Execute(cctx, args);
      }
      if (result) {
        success = true;
        br.raw = *result;
        tool::SnipHint hint;
        if (auto* h = tool::Capability<tool::SnipHinter>(target)) hint = h->SnipHint();
        br.output = truncateToolOutputFor(*result, name, call.ID, kToolOutputLimit, hint).first;
      } else if (auto blocked = tool::BlockedMessage(result.error())) {
        refuse(*blocked, std::string(firstLine(*blocked)), true);
      } else {
        refuse("error: " + result.error().Message(), result.error().Message(), false);
      }
    }
    if (ledger_) {
      evidence::ToolFacts facts;
      if (target || resolution.Tool) {
        auto t = target ? target : resolution.Tool;
        facts.ReadOnly = t->ReadOnly();
        facts.WritesNamedPaths = tool::WritesNamedPaths(t.get());
      }
      if (ran) {
        auto receipt = evidence::ReceiptFromToolCall(name, args, success, facts);
        ledger_->Record(receipt);
        afterToolReceipt(receipt);
      }
    }
    const bool echo = ran && todoWriteEchoes(priorTodos, br.errMsg, call);
    event::Event e;
    e.Kind = event::Kind::kToolResult;
    e.Tool.ID = call.ID;
    e.Tool.Name = call.Name;
    e.Tool.Args = call.Arguments;
    e.Tool.Output = br.output;
    e.Tool.Err = br.errMsg;
    e.Tool.ReadOnly = resolution.Tool ? resolution.Tool->ReadOnly() : false;
    e.Tool.StartedAt = started;
    e.Tool.EndedAt = nowMillis();
    e.Tool.DurationMs = e.Tool.EndedAt - started;
    if (br.execution) {
      auto x = std::make_shared<event::ShellExecution>();
      x->Kind = br.execution->Kind;
      x->Shell = br.execution->Shell;
      x->State = br.execution->State;
      x->ExitCode = br.execution->ExitCode;
      e.Tool.Execution = std::move(x);
    }
    emitToolCard(ctx, echo, std::move(e), call);
    out.push_back(std::move(br));
  }
  return out;
}

}  // namespace qm::agent
