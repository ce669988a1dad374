/*
 * Builds an agent from its options and holds the small accessors for its session, preset and
 * language settings. New sorts the options into settings for the context and the tool executor,
 * constructs the Agent with them, then fills the remaining fields directly. The session is swapped
 * and read under sessMu_, while the languages and preset are stored as shared pointers to constant
 * strings, each replaced whole. The prompt helpers at the end work from a snapshot of the current
 * session.
 */
#include "agent/agent.h"

#include "capability/ledger.h"

#include "agent/language.h"
#include "agent/context/transient_blocks.h"
#include "agentpreset/agentpreset.h"
#include "text/strings.h"

namespace qm::agent {

AgentPtr New(provider::ProviderPtr provider, std::shared_ptr<tool::Registry> tools, SessionPtr session,
             event::SinkPtr sink, Options o) {
  ContextSettings cs;
  // Copied, not moved: the same provider goes into the agent's own field further down, and Pricing
  // is likewise still needed there.
  cs.Provider = provider;
  cs.Pricing = o.Pricing;
  cs.ModelRef = std::string(text::TrimSpace(o.ModelRef));
  cs.WorkspaceID = std::string(text::TrimSpace(o.WorkspaceID));
  cs.SessionPath = std::string(text::TrimSpace(o.SessionPath));
  cs.ContextWindow = o.ContextWindow;
  // Zero or less means unset for both: a ratio of 0 becomes 0.85 and a keep of -1 becomes 2.
  cs.CompactRatio = o.CompactRatio <= 0 ? 0.85 : o.CompactRatio;
  cs.RecentKeep = o.RecentKeep <= 0 ? 2 : o.RecentKeep;
  cs.Budgets = CompactionBudgets{o.UserTurnKeepTokens, o.FirstTurnPinTokens, o.CheckpointCeilingRatio};
  cs.Keep = o.KeepPolicy.value_or(kKeepAll);
  cs.Ablation = o.Ablation;
  cs.StrictAlternatingRoles = o.StrictAlternatingRoles;
  cs.MaxOutputTokens = o.MaxOutputTokens;
  cs.Temperature = o.Temperature;
  ToolExecutorSettings ts;
  ts.Tools = tools;
  ts.Hooks = std::move(o.Hooks);
  ts.WriteScheduler = std::move(o.WriteScheduler);
  // The lease and the jobs are copied here because the agent takes the originals near the end.
  // Options moved in this block, such as Hooks, must not be read again below.
  ts.WorkspaceLease = o.WorkspaceLease;
  ts.Jobs = o.Jobs;
  ts.MemoryQueue = std::move(o.MemoryQueue);
  ts.ProjectChecks = o.ProjectChecks;
  ts.CapabilityLedger = o.CapabilityLedger ? std::move(o.CapabilityLedger) : std::make_shared<capability::Ledger>();
  ts.CapabilityAudit = o.CapabilityAudit;
  ts.Triage = std::move(o.TriageProvider);
  ts.TriageRef = std::string(text::TrimSpace(o.TriageModelRef));
  ts.TriagePricing = std::move(o.TriagePricing);
  ts.ModelRef = std::string(text::TrimSpace(o.ModelRef));
  ts.Pricing = o.Pricing;
  ts.WriteWorkspaceRoot = std::string(text::TrimSpace(o.WriteWorkspaceRoot));
  ts.ArchiveDir = std::string(text::TrimSpace(o.ArchiveDir));
  ts.SubagentDepth = o.SubagentDepth < 0 ? 0 : o.SubagentDepth;
  ts.ReadOnlyExecution = o.ReadOnlyExecution;
  ts.PlannerMCPExecution = o.PlannerMCPExecution;
  ts.AgentID = std::string(text::TrimSpace(o.AgentID));
  ts.TaskID = std::string(text::TrimSpace(o.TaskID));
  // A second reference, taken before ts is moved away, so the agent and its tool executor share
  // one ledger.
  capability::LedgerPtr capabilities = ts.CapabilityLedger;
  AgentCollaborators services{.Gate = std::move(o.Gate),
                              .Sink = std::move(sink),
                              .MutationObserver = std::move(o.MutationObserver),
                              .RecoveryGate = std::move(o.SubagentRecoveryGate)};
  auto a = std::make_shared<Agent>(std::move(services), std::move(cs), std::move(ts), o.ProjectChecks, o.Ablation);
  a->prov_ = std::move(provider);
  a->tools_ = std::move(tools);
  a->pricing_ = std::move(o.Pricing);
  a->ledger_ = std::make_shared<evidence::Ledger>();
  a->maxSteps_ = o.MaxSteps;
  a->maxStepsKey_ = text::TrimSpace(o.MaxStepsKey).empty() ? "max_steps" : o.MaxStepsKey;
  // Only 0 picks the default; a negative limit is passed on as given.
  a->reasoningByteLimit_ = o.ReasoningByteLimit == 0 ? kDefaultReasoningByteLimit : o.ReasoningByteLimit;
  a->maxOutputTokens_ = o.MaxOutputTokens;
  a->temperature_ = o.Temperature;
  std::string_view source = text::TrimSpace(o.UsageSource);
  a->usageSource_ = source.empty() ? "executor" : std::string(source);
  a->modelRef_ = std::string(text::TrimSpace(o.ModelRef));
  a->workspaceID_ = std::string(text::TrimSpace(o.WorkspaceID));
  a->classifierTaskText_ = o.ClassifierTaskText;
  a->writeWorkspaceRoot_ = std::string(text::TrimSpace(o.WriteWorkspaceRoot));
  a->subagentDepth_ = o.SubagentDepth < 0 ? 0 : o.SubagentDepth;
  // Zero means unset and gives 2, a negative value gives 1, and a positive one stands: 0, -3 and 5
  // become 2, 1 and 5.
  a->maxSubagentDepth_ = o.MaxSubagentDepth == 0 ? 2 : (o.MaxSubagentDepth < 0 ? 1 : o.MaxSubagentDepth);
  a->ablation_ = o.Ablation;
  a->strictAlternatingRoles_ = o.StrictAlternatingRoles;
  a->requireVisibleFinal_ = o.RequireVisibleFinal;
  a->projectSensitivePaths_ = o.ProjectSensitivePaths;
  a->scopeID_ = std::string(text::TrimSpace(o.ScopeID));
  a->conversation_ = std::move(session);
  a->vedidaduProfile_ = o.VedidaduProfile || agentpreset::Normalize(o.AgentPreset).Value() == agentpreset::kVedidadu;
  std::string preset(text::TrimSpace(o.AgentPreset));
  // The profile flag alone selects its preset, but a named preset wins: with the flag set and the
  // balanced preset named, SetAgentPreset clears the flag again.
  if (preset.empty() && o.VedidaduProfile) preset = std::string(agentpreset::kVedidadu);
  a->SetAgentPreset(preset);
  a->SetResponseLanguage(o.ResponseLanguage);
  a->SetReasoningLanguage(o.ReasoningLanguage);
  // Only an agent with a session path has a projection file to load.
  if (std::string path = a->context_.Projection().SessionPath(); !path.empty())
    a->context_.Projection().LoadProjectionSidecar(path);
  a->workspaceLease_ = std::move(o.WorkspaceLease);
  a->jobs_ = std::move(o.Jobs);
  a->options_budget_ = o.TaskBudget;
  a->capabilityLedger_ = std::move(capabilities);
  a->capabilityAudit_ = std::move(o.CapabilityAudit);
  if (std::string dir = text::Trimmed(o.MissingReasoningWarnStateDir); !dir.empty()) {
    a->warnState_ = std::make_shared<missingReasoningWarnState>(std::move(dir));
  }
  if (a->conversation_) a->rebuildTodoState(a->conversation_->Snapshot());
  return a;
}

// The context and readiness parts receive the agent while it is still being built, and New sets
// fields such as the session only afterwards, so their constructors must not rely on those fields.
Agent::Agent(AgentCollaborators services, ContextSettings context, ToolExecutorSettings tools,
             std::vector<instruction::VerifyCheck> project_checks, ablation::Set ablation)
    : services_(std::move(services)),
      context_(*this, std::move(context)),
      readiness_(*this, std::move(project_checks), std::move(ablation)),
      exec_(toolHost_, services_, std::move(tools)) {}

void Agent::SetReasoningLanguage(std::string_view lang) {
  // Stores a new string instead of changing the old one, so a reader that has already loaded the
  // pointer keeps a complete value.
  reasoningLanguage_.store(std::make_shared<const std::string>(NormalizeReasoningLanguage(lang)));
}

void Agent::SetResponseLanguage(std::string_view lang) {
  responseLanguage_.store(std::make_shared<const std::string>(NormalizeResponseLanguage(lang)));
}

// The returned pointer shares ownership, so the session stays alive for the caller even if
// SetSession replaces it meanwhile.
SessionPtr Agent::Session() const {
  std::lock_guard lock(sessMu_);
  return conversation_;
}

// The cache counters, the context's session data and the missing-reasoning state belong to the old
// conversation, so they are cleared under the same lock that swaps it.
void Agent::SetSession(SessionPtr session) {
  {
    std::lock_guard lock(sessMu_);
    conversation_ = session;
    cacheHit_.store(0);
    cacheMiss_.store(0);
    context_.forgetSession();
    missingReasoning_ = {};
  }
  if (session) rebuildTodoState(session->Snapshot());
}

// Only the two presets named here change the profile flag; another name is stored and leaves the
// flag as it was.
void Agent::SetAgentPreset(std::string_view name) {
  std::string norm = agentpreset::Normalize(name).Value();
  agentPreset_.store(std::make_shared<const std::string>(norm));
  if (norm == agentpreset::kBalanced) vedidaduProfile_ = false;
  if (norm == agentpreset::kVedidadu) vedidaduProfile_ = true;
}

// Uses the stored name if there is one, else derives it from the profile flag.
std::string Agent::AgentPreset() const {
  auto stored = agentPreset_.load();
  if (stored && !stored->empty()) return agentpreset::Normalize(*stored).Value();
  return std::string(vedidaduProfile_ ? agentpreset::kVedidadu : agentpreset::kBalanced);
}

// Empty until the turn has a policy set, so callers can tell no policy from a default one.
std::optional<taskpolicy::TaskPolicy> Agent::TurnPolicy() const {
  if (!turn_.policySet) return std::nullopt;
  return turn_.policy;
}

// Each step wraps the result of the one before: response language, reasoning language, then
// workspace. A language not stored yet counts as "auto".
std::string Agent::withTurnPreferences(std::string_view text) const {
  auto resp = responseLanguage_.load();
  auto reas = reasoningLanguage_.load();
  std::string out = WithResponseLanguage(text, resp ? *resp : "auto");
  out = WithReasoningLanguageForSource(out, reas ? *reas : "auto", out);
  return WithWorkspace(out, writeWorkspaceRoot_);
}

// Joins all system messages of the session in order, one per line break; without a session the
// prompt is empty.
std::string Agent::systemPrompt() const {
  SessionPtr s = Session();
  if (!s) return "";
  std::vector<std::string> parts;
  for (const auto& m : s->Snapshot()) {
    if (m.Role == "system") parts.push_back(m.Content);
  }
  return text::Join(parts, "\n");
}

PrefixShape Agent::capturePrefixShape(const std::vector<provider::ToolSchema>& schemas) const {
  SessionPtr s = Session();
  // Without a session the shape is taken from an empty prompt and rewrite version 0.
  return CaptureShape(systemPrompt(), schemas, s ? s->RewriteVersion() : 0);
}

}  // namespace qm::agent
