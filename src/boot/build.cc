#include "boot/build.h"
#include "boot/runtime_owner.h"

#include <atomic>
#include <iostream>
#include <optional>
#include <thread>

#include "agent/delegation/subagent_run.h"
#include "agent/subagent/scheduler.h"
#include "agent/subagent/subagent_files.h"
#include "agentpreset/agentpreset.h"
#include "boot/build_undo.h"
#include "boot/capability.h"
#include "boot/controller_services.h"
#include "boot/delegation.h"
#include "boot/extension_runtime.h"
#include "boot/guardian.h"
#include "boot/health.h"
#include "boot/hooks.h"
#include "boot/keep_policy.h"
#include "boot/lsp_specs.h"
#include "boot/mcp_specs.h"
#include "boot/migrate.h"
#include "boot/planner_pair.h"
#include "boot/plugin_texts.h"
#include "boot/prompt.h"
#include "boot/providers.h"
#include "boot/rebuild.h"
#include "boot/rescue.h"
#include "boot/reviewers.h"
#include "boot/roots.h"
#include "boot/session_runtime.h"
#include "boot/sink_chain.h"
#include "boot/skill_agents.h"
#include "boot/skill_runtime.h"
#include "boot/skills.h"
#include "boot/subagent_config.h"
#include "boot/tools.h"
#include "config/activation.h"
#include "config/files_stamp.h"
#include "config/load.h"
#include "config/model_selection.h"
#include "config/storage.h"
#include "config/well_known.h"
#include "control/approvals/headless_gate.h"
#include "control/approvals/remembered_rules.h"
#include "control/services/mcp_manager.h"
#include "control/services/memory_manager.h"
#include "control/services/project_modules.h"
#include "control/state/executor.h"
#include "event/notice.h"
#include "fileutil/osfile.h"
#include "history/history.h"
#include "log/log.h"
#include "lsp/manager.h"
#include "path/path.h"
#include "permission/policy.h"
#include "platform/host.h"
#include "productdocs/productdocs.h"
#include "recovery/gate.h"
#include "sandbox/resolve.h"
#include "sandbox/sandbox.h"
#include "secrets/secrets.h"
#include "store/identity.h"
#include "store/persist_observer.h"
#include "store/subagents.h"
#include "text/printf.h"
#include "text/strings.h"
#include "tool_builtin/confine.h"
#include "tool_builtin/grep.h"
#include "tool_builtin/lsp_tools.h"
#include "tool_builtin/tables.h"
#include "tool_sessiontool/sessiontool.h"

namespace qm::boot {

namespace {

std::atomic<uint64_t> runtimeGenerations{0};

// An entry's price as the agents hold it; none without one.
std::shared_ptr<const provider::Pricing> sharedPrice(const std::optional<provider::Pricing>& price) {
  return price ? std::make_shared<const provider::Pricing>(*price) : nullptr;
}

event::Event operatorNotice(event::Level level, std::string text, std::string detail = "") {
  return event::OperatorNotice(level, std::move(text), std::move(detail));
}

std::chrono::seconds bashTimeoutOf(const config::Config& cfg) {
  const auto& v = cfg.Tools.BashTimeoutSeconds;
  if (!v || *v < 0) return std::chrono::seconds(120);
  return std::chrono::seconds(*v);
}

}  // namespace

uint64_t nextRuntimeGeneration() { return runtimeGenerations.fetch_add(1) + 1; }

std::string runtimeProfileFor(std::string_view preset) {
  return preset == agentpreset::kVedidadu ? std::string(agentpreset::kVedidadu) : std::string(agentpreset::kBalanced);
}

Duration taskTimeBudget(double minutes) {
  if (minutes < 0) return Duration(-1);
  return Duration(static_cast<int64_t>(minutes * 60e9));
}

void BuildResult::Close() {
  std::call_once(*closed_, [this] {
    if (Controller) Controller->Turns().Cancel();
    // A controller that closed has closed the jobs its own way: with their
    // grace, or in the background after its session was destroyed.
    if (Jobs && !(Controller && Controller->Closed())) Jobs->Close();
    if (Cleanup) Cleanup();
    // The delegating tools (task, skills run as sub-agents, use_capability)
    // hold the registry they sit in: dropping every tool breaks those loops,
    // so a closed runtime frees its controller and all it owns.
    if (Registry) (void)Registry->SuspendPrefix("");
  });
}

namespace {

// The bash tool's sandbox mode. Asked for by name, confinement this host
// cannot give means no silent unconfined run: bash asks before each one and
// refuses when nobody can approve.
std::string bashModeOf(const Options& opts, const config::Config& cfg) {
  std::string mode = text::Trimmed(opts.SandboxBashOverride);
  if (mode.empty()) mode = cfg.BashMode();
  if (mode == "off" && text::Trimmed(cfg.Sandbox.Bash) == "enforce") mode = "enforce";
  return mode;
}

// One runtime build as the steps that make it, in their order. Each step
// sets the members under its name; the members are declared in the order
// the steps make them, so a build that fails half-way drops them newest
// first, and what needs releasing goes through the undo list.
struct runtimeBuildSteps {
  runtimeBuildSteps(const Context& parent, Options o)
      : opts(std::move(o)),
        // Every later step runs in the context of the runtime's extension owner.
        bound(bindRuntimeOwner(parent, opts.Reload.Owner)),
        ctx(bound.ctx),
        errw(opts.Stderr ? *opts.Stderr : std::cerr) {}

  Result<> resolveRoots();
  Result<> loadConfiguration();
  Result<> startSidecars();
  Result<> chooseModel();
  void migrateSources();
  Result<> startSessions();
  Result<> resolveMainProvider();
  Result<> assemblePrompt();
  void buildToolSurface();
  void confineToPane(sandbox::Spec& spec);
  void gateAndDelegation();
  void addRemainingTools();
  void wireCapabilities();
  void buildExecutor();
  Result<> buildPlanner();
  Result<> buildReviewers();
  Result<> awaitSidecars();
  void buildController();
  Result<> bindExtensionSnapshot();
  BuildResult finishResult();

  Options opts;
  const boundOwner bound;
  const Context& ctx;
  phaseTimer timer;
  std::ostream& errw;

  // resolveRoots
  std::string root;
  std::vector<std::string> additional;
  // loadConfiguration
  legacyMigrations migrations;
  std::shared_ptr<const config::Config> cfg;
  config::FilesStamp configStamp;
  uint64_t configWrites = 0;
  std::shared_ptr<control::goalUsageTee> tee;
  uint64_t generation = 0;
  std::string runtimeID;
  netclient::ProxySpec proxy;
  std::string home;
  // startSidecars: the launch goes on beside the later steps; awaitSidecars
  // takes its result where a step first needs it (the plan outlives it).
  extension::RuntimePlanPtr preflightPlan;
  std::optional<sidecarLaunch> launch;
  std::optional<sidecarStart> sidecars;
  // chooseModel
  std::shared_ptr<provider::Resolver> base;
  std::shared_ptr<provider::Resolver> merged;
  std::string model;
  std::string preset;
  std::string profile;
  agent::KeepPolicy keep;
  config::ProviderEntry entry;
  std::string modelRef;
  Error modelProblem;  // the configured default names nothing: every turn fails with this
  // startSessions: from here on a failed build releases what it made, newest first.
  buildUndo undo;
  sessionRuntime srt;
  // loadConfiguration to buildToolSurface
  std::jthread confinementCheck;
  // resolveMainProvider
  std::shared_ptr<netclient::Client> httpClient;
  provider::ProviderPtr mainProvider;
  // assemblePrompt
  sandbox::Shell shell;
  promptAssembly prompt;
  // buildToolSurface
  std::shared_ptr<tool::Registry> registry;
  std::vector<std::string> writeRoots;
  std::vector<std::string> forbidRead;
  sandbox::Spec spec;
  sessiontemp::Manager temp;
  builtinSettings bs;
  mcpAssembly mcp;
  std::shared_ptr<lsp::Manager> lspManager;
  // gateAndDelegation
  permission::Policy policy;
  std::shared_ptr<control::SharedHeadlessGate> headless;
  agent::SubagentStorePtr subagentStore;
  subagentConfig subagents;
  std::shared_ptr<agent::subagent::SubagentScheduler> scheduler;
  agent::TaskToolPtr taskTool;
  // addRemainingTools
  std::shared_ptr<const ReusedAssembly> reused;
  std::vector<command::Command> commands;
  runtimeHooks hooks;
  // wireCapabilities
  std::vector<plugin::Spec> configuredMCP;
  capabilityAssembly caps;
  // buildExecutor
  skillSubagents skillAgents;
  std::shared_ptr<control::MemoryManager> memoryManager;
  agent::AgentPtr executor;
  std::shared_ptr<control::AgentExecutor> exec;
  // buildPlanner
  std::string label;
  std::shared_ptr<agent::Runner> runner;
  agent::AgentPtr plannerAgent;
  // buildReviewers
  std::shared_ptr<control::GuardianReviewer> guardian;
  std::shared_ptr<recovery::Session> recoveryReviewer;
  std::shared_ptr<goaleval::Session> evaluator;
  // buildController
  control::ControllerPtr controller;
  probeStart probes = newProbeStart();
  // bindExtensionSnapshot
  snapshotInputs extensionInputs;
  std::shared_ptr<const extension::RuntimeBuild> extensionBuild;
  std::shared_ptr<extension::sidecar::Manager> extensionSidecars;
  std::shared_ptr<extension::dispatch::Dispatcher> dispatcher;
};

Result<> runtimeBuildSteps::resolveRoots() {
  root = resolveWorkspaceRoot(opts.WorkspaceRoot);
  QM_ASSIGN_OR_RETURN(additional, normalizeAdditionalDirs(root, opts.AdditionalDirs));
  return Ok();
}

Result<> runtimeBuildSteps::loadConfiguration() {
  // Older configurations are imported and retired settings leave the files
  // before they load; never fatal.
  migrations = runLegacyMigrations(root.empty() ? "." : root);

  configWrites = config::ConfigWritesByThisProcess();
  configStamp = config::StampConfigFiles(root);
  QM_ASSIGN_OR_RETURN(config::Config loaded, config::loadForRoot(root.empty() ? "." : root, true));
  cfg = std::make_shared<const config::Config>(std::move(loaded));
  dropHandledDeepSeekParseError(migrations, handleConfigLoadWarnings(cfg.get(), opts.OnConfigLoadWarnings));
  secrets::SetFilterSubprocessEnv(cfg->Secrets.FilterSubprocessEnv);
  secrets::SetProtectSensitiveFiles(cfg->Secrets.ProtectSensitiveFiles);
  secrets::RegisterCredentialEnvKeys(cfg->CredentialEnvNames());
  // A provider key may come from a file the environment never held.
  for (const auto& p : cfg->Providers) {
    if (!p.resolvedAPIKey.empty()) secrets::RegisterSecretValue(text::TrimSpace(p.APIKeyEnv), p.resolvedAPIKey);
    secrets::RegisterServerSecrets("provider " + p.Name, p.BaseURL, {p.Headers.begin(), p.Headers.end()});
  }
  // An MCP server's address and headers hold keys as the credentials file does.
  for (const auto& entry : cfg->Plugins) {
    for (const config::PluginEntry& e : {entry, entry.ExpandedPlugin()})
      secrets::RegisterServerSecrets("mcp " + e.Name, e.URL, {e.Headers.begin(), e.Headers.end()});
  }

  // The sink chain up to the tee; every notice of the build enters there.
  tee = newSinkChain(cfg, opts.Sink, opts.StatsSource);
  generation = nextRuntimeGeneration();
  runtimeID = text::Sprintf("boot-%d", generation);
  proxy = cfg->NetworkProxySpec();
  home = config::storageRootDir("home");
  // Whether this host can confine a command is asked of a program it starts
  // (once a process): the question runs beside the steps up to the tool
  // surface, which takes its answer.
  if (bashModeOf(opts, *cfg) == "enforce") {
    confinementCheck = std::jthread([] { (void)sandbox::HostSupportsConfinement(); });
  }
  return Ok();
}

Result<> runtimeBuildSteps::startSidecars() {
  // Extension sidecars start first, on a task of their own while the rest
  // is built: they may ask the user meanwhile. Until the snapshot step takes
  // them, a failed build closes them. A rebuild plans against the replaced
  // runtime: its unchanged sidecars move over, only added and reloaded ones
  // start.
  preflightPlan =
      planForPreflight(generation, home, opts.Reload.Extensions.get(), opts.Reload.Graph.get(), opts.Reload.Generation);
  launch.emplace(ctx, tee, root.empty() ? "." : root, runtimeID, generation, bound.owner, home,
                 opts.Reload.Extensions.get(), preflightPlan.get());
  timer.mark("extensions");
  return Ok();
}

Result<> runtimeBuildSteps::chooseModel() {
  base = opts.ProviderResolver;
  if (!base) base = std::make_shared<LocalProviderResolver>(cfg, proxy);

  model = text::Trimmed(opts.Model);
  if (model.empty()) {
    if (auto choice = config::ResolveNewSessionChatModel(cfg.get())) model = choice->ref;
  }
  preset = agentpreset::Normalize(text::Trimmed(opts.AgentPreset).empty()
                                      ? agentpreset::FromLegacyTokenMode(opts.TokenMode).Value()
                                      : text::Trimmed(opts.AgentPreset))
               .Value();
  profile = runtimeProfileFor(preset);
  keep = agentKeepPolicy(cfg->Agent.Keep);

  // A model a sidecar serves needs the sidecars now.
  if (!PluginRefOwner(model).empty()) QM_TRY(awaitSidecars());
  auto resolved = resolveModelEntry(opts.ProviderResolver        ? opts.ProviderResolver.get()
                                    : PluginRefOwner(model).empty() ? nullptr
                                                                    : merged.get(),
                                    *cfg, model);
  if (!resolved && text::Trimmed(opts.Model).empty() && !opts.RequireKey && Is(resolved.error(), errUnknownModel)) {
    // A default_model that names nothing still opens the pane, which says so
    // (the load's warning) and fails each turn with the reason.
    modelProblem = resolved.error();
    // A misspelt default_model key is the likely reason.
    if (const auto& unknown = cfg->UnknownUserKeys(); !unknown.empty()) {
      modelProblem = Error::New(modelProblem.Message() + "; " + text::Join(unknown, "; "));
    }
    entry = config::ProviderEntry{};
    entry.Name = model;
    modelRef = model;
  } else {
    if (!resolved) return Fail(resolved.error());
    entry = std::move(resolved->entry);
    modelRef = resolved->label;
  }
  if (opts.EffortOverride) {
    entry.Effort = *opts.EffortOverride;
    if (entry.Kind == "anthropic" && !text::Trimmed(*opts.EffortOverride).empty() &&
        text::Trimmed(entry.Thinking).empty()) {
      entry.Thinking = "adaptive";
    }
  }
  if (opts.RequireKey && !opts.ProviderResolver && PluginRefOwner(modelRef).empty()) {
    QM_TRY(config::Validate(*cfg, model));
  }
  emitMigrationNotices(migrations, *cfg, *tee);
  timer.mark("config");
  return Ok();
}

void runtimeBuildSteps::migrateSources() {
  // A rebuild that carries the previous runtime over skips these.
  migrateLegacySources(tee, opts.Reload.PreviousSnapshot != nullptr);
  timer.mark("migrations");

  if (const std::string ignored = cfg->IgnoredProjectDefaultModel(); !ignored.empty()) {
    tee->Emit(operatorNotice(
        event::Level::kWarn, "Ignored the project config's default_model.",
        text::Sprintf("./quillmot.toml sets default_model = %q but no configured provider serves it; using %q from "
                      "your user config instead. Edit or remove that default_model line to silence this notice.",
                      ignored, cfg->DefaultModel)));
  }
  if (!opts.RequireKey && config::RequiresAPIKey(&entry) && config::APIKey(&entry).empty()) {
    tee->Emit(operatorNotice(event::Level::kInfo, "Selected model is missing its API key.",
                             text::Sprintf("model %q is selected but its API key %s is not set — requests will fail "
                                           "until you set it",
                                           model, entry.APIKeyEnv)));
  } else if (!opts.Reload.PreviousSnapshot && !text::Trimmed(entry.APIKeyEnv).empty() && config::APIKey(&entry).empty()) {
    // A local server may serve without a key; say once that none is sent.
    errw << text::Sprintf("provider %q: %s is not set in %s; its requests go without a key\n", entry.Name,
                          text::Trimmed(entry.APIKeyEnv), credentialsFileShown());
  }
}

Result<> runtimeBuildSteps::startSessions() {
  QM_ASSIGN_OR_RETURN(srt, startSessionRuntime(*cfg, root, tee, opts.SessionDir));
  // The owner holds no lock until a write; dropping it is its release.
  undo.push("write lease", [lease = srt.lease] {});
  undo.push("jobs manager", [jobs = srt.jobs] { jobs->Close(); });
  timer.mark("sessions");
  return Ok();
}

Result<> runtimeBuildSteps::resolveMainProvider() {
  // The runtime's HTTP client: the balance cache, MCP token refreshes and
  // the install tool use it.
  QM_TRY(netclient::Validate(proxy));
  QM_ASSIGN_OR_RETURN(httpClient,
                      netclient::NewHTTPClient(Duration(0), Duration(0), Duration(0), Duration(0), false, proxy));
  undo.push("http client", [client = httpClient] { client->CloseIdleConnections(); });

  // What references resolve through: the merged resolver, else the
  // caller's. The merged one hands every reference but a sidecar's (and a
  // blank one, which it refuses) to the caller's, so no other waits for the
  // sidecars here.
  if (const std::string ref = text::Trimmed(modelRef); ref.empty() || !PluginRefOwner(ref).empty())
    QM_TRY(awaitSidecars());
  provider::Resolver* resolution = merged ? merged.get() : opts.ProviderResolver.get();
  if (modelProblem) {
    mainProvider = UnavailableProvider(modelRef, modelProblem);
    timer.mark("provider");
    return Ok();
  }
  QM_ASSIGN_OR_RETURN(mainProvider, resolveProvider(resolution, cfg, modelRef, opts.EffortOverride, proxy));
  timer.mark("provider");
  return Ok();
}

// Whether the bash tool's commands run outside the OS sandbox with nobody
// asked: a spec that enforces confinement either confines each command or
// asks before running one unconfined.
bool bashRunsUnconfined(const sandbox::Spec& spec) { return !spec.Enforce(); }

// What a confined command of this pane may change and see, fixed now: the
// write roots opened once (a command that later turns one into a link
// changes nothing), the repositories' configuration and hooks read-only, the
// skill and plugin folders shown read-only inside the hidden home.
void runtimeBuildSteps::confineToPane(sandbox::Spec& spec) {
  for (const std::string& notice : sandbox::OpenWriteRoots(spec, root)) errw << "warning: " << notice << "\n";
  spec.ProtectedPaths = sandbox::ProtectedGitPaths(root);
  const auto style = platform::HostPathStyle();
  if (const std::string home = config::storageRootDir("home"); !home.empty()) {
    spec.ReadOnlyPaths.push_back(path::Join({home, "skills"}, style));
    spec.ReadOnlyPaths.push_back(path::Join({home, "plugins"}, style));
  }
  for (const std::string& p : cfg->SkillCustomPaths()) {
    if (path::IsAbs(p, style)) spec.ReadOnlyPaths.push_back(path::Clean(p, style));
  }
  std::erase_if(spec.ReadOnlyPaths, [](const std::string& p) {
    auto info = fileutil::osfile::Lstat(p);
    return !info || !info->is_dir;
  });
  sandbox::RecordPane(root, spec);
}

Result<> runtimeBuildSteps::assemblePrompt() {
  shell = sandbox::ResolveShell(cfg->Tools.Shell.Prefer, cfg->Tools.Shell.Path,
                                [&out = errw](std::string_view line) { out << line; });
  QM_ASSIGN_OR_RETURN(prompt, buildPromptAssembly(*cfg, root, &timer, tee, shell, opts.Reload, &errw));
  return Ok();
}

// The first half of the tool surface: the registry, the built-in tools,
// the MCP host and servers, the language-server tools.
void runtimeBuildSteps::buildToolSurface() {
  registry = std::make_shared<tool::Registry>();
  // The delegating tools added later hold this registry: a failed build
  // drops them, or the loop would keep everything they reach.
  undo.push("tool registry", [tools = registry] { (void)tools->SuspendPrefix(""); });
  if (opts.WorkspaceOnly) {
    writeRoots = {root};
  } else {
    writeRoots = appendUniquePaths(cfg->WriteRootsForRoot(root), additional);
  }
  const std::string bashMode = bashModeOf(opts, *cfg);
  forbidRead = RuntimeForbidReadRoots(cfg.get(), root);
  spec.Mode = bashMode;
  spec.WriteRoots = writeRoots;
  spec.ForbidReadRoots = SandboxForbidReadRoots(forbidRead, cfg->Secrets.ProtectSensitiveFiles);
  spec.Network = opts.SandboxNetworkOverride ? *opts.SandboxNetworkOverride : cfg->Sandbox.Network;
  spec.Shell = shell;
  if (spec.Enforce()) confineToPane(spec);
  if (confinementCheck.joinable()) confinementCheck.join();
  if (spec.Enforce() && !sandbox::RunsConfined(spec)) {
    errw << "warning: " << sandbox::kRefuseUnconfined << sandbox::UnavailableMessage() << "\n";
  }
  if (autoShellPrefer(cfg->Tools.Shell.Prefer) && shell.Kind == sandbox::ShellKind::PowerShell) {
    errw << "warning: bash not found on PATH; the shell tool will run commands under Windows PowerShell. Install "
            "Git for Windows or WSL to use bash, or set [tools.shell] prefer=\"powershell\" to silence this.\n";
  }
  temp = opts.SessionTemp;
  if (!temp) temp = sessiontemp::New();
  // A manager handed over by the runtime being replaced must outlive that
  // runtime's close: this one holds a share of its own.
  temp.Retain();
  undo.push("session temp", [held = temp]() mutable { held.Release(); });
  bs.enabled = cfg->Tools.Enabled;
  bs.writeRoots = writeRoots;
  bs.bashTimeout = bashTimeoutOf(*cfg);
  bs.paths = std::make_shared<tool::builtin::PathResolver>();
  bs.sandbox = spec;
  bs.rgPath = tool::builtin::ResolveSearch(cfg->Tools.Search.Engine, cfg->Tools.Search.RgPath, &errw);
  bs.stderrWriter = &errw;
  bs.workspaceRoot = root;
  bs.proxy = proxy;
  bs.forbidReadRoots = forbidRead;
  bs.guard = tool::builtin::NewSessionDataGuard(
      config::storageRootDir("state"), opts.WorkspaceOnly ? std::vector<std::string>{} : cfg->AllowWriteRoots());
  bs.managed = tool::builtin::NewManagedConfigPaths(config::QuillmotManagedConfigPaths());
  bs.overlay = opts.FileOverlay;
  bs.sessionTemp = temp;
  bs.fileWriteRecorder = bound.recorder;
  addBuiltins(*registry, bs);
  mcp = assembleMCP(ctx, *cfg, root, opts.SharedHost, opts.Sink, tee, opts.ExtraPlugins, &errw,
                    mcpLaunchOptions(*cfg, root, writeRoots, forbidRead, spec.Network));
  if (mcp.ownHost) undo.push("mcp host", [host = mcp] { host.Release(); });
  registerMCPTools(ctx, mcp, registry);
  // The language-server tools need this runtime's manager, so they join
  // only when the user turned them on.
  if (cfg->LSP.Enabled) {
    lspManager = lsp::NewManager(root, LSPSpecs(cfg->LSP.Servers), tool::builtin::LSPReadCheck(forbidRead));
    undo.push("lsp manager", [manager = lspManager] { manager->Close(); });
    tool::builtin::AddLSPTools(*registry, lspManager);
  }
  timer.mark("mcp");
}

// The permission policy, the shared headless gate, the saved sub-agent
// runs and the delegation tools.
void runtimeBuildSteps::gateAndDelegation() {
  std::vector<std::string> allow = cfg->Permissions.Allow;
  if (auto remembered = control::LoadRememberedRules(root)) {
    allow.insert(allow.end(), remembered->begin(), remembered->end());
  } else {
    log::Warn("boot: remembered permission rules", {{"err", remembered.error()}, {"root", root}});
  }
  policy = permission::New(cfg->Permissions.Mode, allow, cfg->Permissions.Ask, cfg->Permissions.Deny)
               .WithAllowDynamicBashFallback(cfg->Permissions.AllowDynamicBash)
               .WithSessionAllow(opts.PermissionAllow);
  if (bashRunsUnconfined(spec)) {
    policy = policy.WithUnconfinedBash(std::make_shared<permission::BashScope>(root, writeRoots));
  }
  headless = std::make_shared<control::SharedHeadlessGate>(policy);
  headless->Update(opts.HeadlessApprovalMode);

  // Saved sub-agent runs of this session folder; runs a crash left running are settled first.
  // A run is settled only when its parent is neither live here nor leased by
  // another process; what cannot be settled is logged and the build goes on.
  auto jobsForStore = srt.jobs;
  subagentStore = agent::NewSubagentStore(
      srt.dir,
      [jobsForStore](std::string_view parent) { return jobsForStore && jobsForStore->IsDestroying(parent); },
      opts.SubagentParentLive);
  if (subagentStore) {
    if (auto settled = subagentStore->CleanupStaleRunning(); !settled)
      log::Warn("cleanup stale subagents", {{"err", settled.error()}, {"dir", subagentStore->Dir()}});
  }

  // Delegation: sub-agents over this registry with the same gate, admitted by
  // one scheduler that the executor's own writes reserve with too.
  subagents = newSubagentConfig(cfg, entry, opts.ProviderResolver, proxy);
  scheduler = std::make_shared<agent::subagent::SubagentScheduler>(subagents.limits.first, subagents.limits.second);
  if (!opts.Ablation.Off("subagent")) {
    agent::TaskToolOptions to;
    to.Provider = mainProvider;
    to.Pricing = sharedPrice(entry.Price);
    to.Parent = registry;
    to.MaxSteps = std::max(0, opts.MaxSteps);
    to.ContextWindow = entry.ContextWindow;
    to.CompactRatio = cfg->Agent.CompactRatio;
    to.RecentKeep = static_cast<int>(cfg->Agent.RecentKeep);
    to.UserTurnKeepTokens = cfg->Agent.UserTurnKeepTokens;
    to.FirstTurnPinTokens = cfg->Agent.FirstTurnPinTokens;
    to.CheckpointCeilingRatio = cfg->Agent.CheckpointCeilingRatio;
    to.Temperature = cfg->Agent.Temperature;
    to.ArchiveDir = config::ArchiveDir();
    to.Keep = keep;
    to.Gate = headless;
    to.ModelRef = modelRef;
    to.Effort = entry.Effort;
    to.SubagentModel = subagents.taskModel;
    to.SubagentEffort = subagents.taskEffort;
    if (auto resolve = subagents.resolveProvider) {
      to.ResolveProvider = [resolve](std::string_view model, std::string_view effort) -> Result<agent::SubagentEndpoint> {
        QM_ASSIGN_OR_RETURN(subagentProvider p, resolve(model, effort));
        return agent::SubagentEndpoint{std::move(p.provider),
                                       p.price ? std::make_shared<const provider::Pricing>(*p.price) : nullptr,
                                       p.contextWindow};
      };
    }
    to.IdentityProfile = subagents.identity;
    to.Profiles = skillProfileLookup(prompt.skillStore);
    to.ProfileConfigModel = subagents.profileModel;
    to.ProfileConfigEffort = subagents.profileEffort;
    to.WorkspaceRoot = root;
    to.VedidaduProfile = profile == agentpreset::kVedidadu;
    to.WorkspaceLease = srt.lease;
    to.Ablation = opts.Ablation;
    to.Store = subagentStore;
    to.Scheduler = scheduler;
    to.MaxDepth = subagents.maxDepth;
    to.BashConfinement = bs.sandbox.Enforce();
    taskTool = std::make_shared<agent::TaskTool>(std::move(to));
    addDelegationTools(*registry, taskTool);
  }
}

// The second half of the tool surface, the slash commands and the hooks.
void runtimeBuildSteps::addRemainingTools() {
  registry->Add(productdocs::NewTool());
  // Every save of the process hints the shared history catalog.
  if (!store::ProcessPersistObserver()) store::SetProcessPersistObserver(history::NewPersistObserver());
  if (!opts.Ablation.Off("retrieval")) {
    registry->Add(history::NewIndexedTool(srt.dir, config::SessionDir(), config::ArchiveDir()));
  }
  // Past sessions of this workspace, read-only.
  registry->Add(std::make_shared<tool::sessiontool::ListSessionsTool>(srt.dir));
  registry->Add(std::make_shared<tool::sessiontool::ReadSessionTool>(srt.dir));
  addMemoryTools(*registry, prompt.memory.get(), opts.Ablation);

  addTurnExitTools(*registry);
  // Under the reuse condition a rebuild takes the commands and hooks over.
  reused = canReuseAssembly(opts.Reload) ? opts.Reload.ReuseAssembly : nullptr;
  commands = reused ? reused->Commands : loadCustomCommands(root, errw);
  addInstallSourceTool(ctx, registry, mcp.host, root, proxy, opts.Stderr, mcp.launch);

  hook::LoadOptions hookLoad;
  hookLoad.ProjectRoot = root;
  hooks = newRuntimeHooks(hookLoad, shell, tee, reused ? &reused->Hooks : nullptr);
}

void runtimeBuildSteps::wireCapabilities() {
  // Capability routing: the executor's use_capability, ledger and audit, and the semantic router.
  configuredMCP = mcp.specs.startup;
  configuredMCP.insert(configuredMCP.end(), mcp.specs.background.begin(), mcp.specs.background.end());
  caps = newCapabilityAssembly({registry, prompt.skillStore, cfg->Plugins, configuredMCP, mcp.host}, *cfg, subagents,
                               mainProvider, modelRef, sharedPrice(entry.Price), tee);
}

// The executor agent, with the skill sub-agents and the memory manager.
void runtimeBuildSteps::buildExecutor() {
  agent::Options ao;
  ao.MaxSteps = std::max(0, opts.MaxSteps);
  ao.MaxStepsKey = opts.MaxStepsKey;
  ao.Temperature = cfg->Agent.Temperature;
  ao.Pricing = sharedPrice(entry.Price);
  ao.ModelRef = modelRef;
  ao.Gate = headless;
  ao.Hooks = hooks.tool;
  ao.ContextWindow = entry.ContextWindow;
  ao.CompactRatio = cfg->Agent.CompactRatio;
  ao.RecentKeep = static_cast<int>(cfg->Agent.RecentKeep);
  ao.UserTurnKeepTokens = cfg->Agent.UserTurnKeepTokens;
  ao.FirstTurnPinTokens = cfg->Agent.FirstTurnPinTokens;
  ao.CheckpointCeilingRatio = cfg->Agent.CheckpointCeilingRatio;
  ao.ArchiveDir = config::ArchiveDir();
  ao.KeepPolicy = keep;
  ao.MissingReasoningWarnStateDir = config::MissingReasoningWarnStateDir();
  ao.WriteWorkspaceRoot = root;
  ao.WorkspaceLease = srt.lease;
  ao.ProjectChecks = prompt.projectChecks;
  ao.ProjectSensitivePaths = prompt.sensitivePaths;
  ao.VedidaduProfile = profile == agentpreset::kVedidadu;
  ao.AgentPreset = preset;
  ao.Ablation = opts.Ablation;
  ao.ReasoningLanguage = config::NormalizeReasoningLanguage(cfg->Agent.ReasoningLanguage);
  ao.MaxSubagentDepth = subagents.maxDepth;
  ao.CapabilityLedger = caps.ledger;
  ao.CapabilityAudit = caps.audit;
  // The model that clears a mixed-shape shell command; without one only the
  // static rules judge it.
  if (auto triage = resolveTriage(*cfg, modelRef, proxy)) {
    ao.TriageProvider = std::move(triage->provider);
    ao.TriageModelRef = triage->ref;
    ao.TriagePricing = sharedPrice(triage->price);
  }
  skillAgents = newSkillSubagents(root, cfg, registry, mainProvider, ao, subagents, opts.MaxSteps, tee, subagentStore);
  skillAgents.scheduler = scheduler;
  if (prompt.implicitSkills) {
    addSkillTools(*registry, prompt.skillStore, skillAgents.runner(), skillAgents.readOnlyRunner(), opts.Ablation,
                  newSkillProfiles(subagents.profileModel, subagents.profileEffort));
  }
  registry->Add(newSlashCommandTool(prompt.skillStore, prompt.implicitSkills, commands));
  registry->Add(caps.tool);
  // Only the executor starts background jobs; the sub-agents above were given none.
  ao.Jobs = srt.jobs;
  // The controller's memory manager hears of the memory tools' changes; the
  // sub-agents above report to nobody.
  memoryManager = std::make_shared<control::MemoryManager>(prompt.memory, tee, !opts.Ablation.Off("retrieval"));
  ao.MemoryQueue = memoryManager;
  // Only the executor claims its writes against the background sub-agents.
  ao.WriteScheduler = std::make_shared<agent::SchedulerParentWrites>(scheduler);
  // The controller swaps the executor's gate on each approval-mode change;
  // the sub-agents above keep the headless gate itself.
  ao.Gate = std::make_shared<tool::GateSwitch>(headless);
  executor = agent::New(mainProvider, registry, newObservedSession(prompt.prompt), tee, std::move(ao));
  exec = std::make_shared<control::AgentExecutor>(executor);
}

Result<> runtimeBuildSteps::buildPlanner() {
  // The planner: its provider must build; with one, the coordinator of the
  // planner and the executor runs the turns.
  label = entry.Model.empty() ? entry.Name : entry.Model;
  runner = exec;
  const std::string plannerModel = opts.Ablation.Off("planner") ? "" : text::Trimmed(cfg->Agent.PlannerModel);
  if (!plannerModel.empty()) {
    auto planner = resolveOptionalEntry(opts.ProviderResolver.get(), *cfg, plannerModel);
    if (!planner) {
      log::Warn("planner model is not a configured provider — planning disabled", {{"model", plannerModel}});
      tee->Emit(operatorNotice(
          event::Level::kWarn,
          text::Sprintf("planner_model %q is not a configured provider — continuing with the executor alone",
                        plannerModel)));
    } else if (planner->entry.Model != entry.Model) {
      auto pp = resolveProvider(opts.ProviderResolver.get(), cfg, planner->label, std::nullopt, proxy);
      if (!pp) return Fail(text::GoErrorf("planner %q: %w", plannerModel, pp.error()));
      agent::Options po;
      po.Gate = headless;
      po.ModelRef = planner->label;
      po.ContextWindow = planner->entry.ContextWindow;
      po.CompactRatio = cfg->Agent.CompactRatio;
      po.RecentKeep = static_cast<int>(cfg->Agent.RecentKeep);
      po.ArchiveDir = config::ArchiveDir();
      po.KeepPolicy = keep;
      po.ReasoningLanguage = config::NormalizeReasoningLanguage(cfg->Agent.ReasoningLanguage);
      po.MissingReasoningWarnStateDir = config::MissingReasoningWarnStateDir();
      po.CapabilityLedger = caps.plannerLedger;
      po.CapabilityAudit = caps.plannerAudit;
      std::shared_ptr<tool::Registry> plannerTools = agent::PlannerToolRegistry(registry.get());
      givePlannerItsCapabilityProxy(*plannerTools, caps);
      auto coordinator =
          agent::newCoordinator(std::move(*pp), newObservedSession(plannerSystemPrompt("")),
                                sharedPrice(planner->entry.Price), std::move(plannerTools), executor,
                                tee, plannerRoutePolicy(), cfg->Agent.Temperature, std::move(po));
      plannerAgent = coordinator->PlannerAgent();
      runner = coordinatorRunner(std::move(coordinator));
      label += " + planner " + planner->entry.Model;
    }
  }
  return Ok();
}

// The guardian, the Auto Guard reviewer and the goal evaluator; from here
// the build uses the sidecars.
Result<> runtimeBuildSteps::buildReviewers() {
  QM_TRY(awaitSidecars());
  guardian = newRuntimeGuardian(opts.ProviderResolver.get(), cfg, proxy, registry.get(), tee);
  // A model an extension owns comes from the merged resolver; any other from the configuration.
  const std::string reviewer = reviewerModel(*cfg, modelRef);
  recoveryReviewer = newRecoveryReviewer(merged.get(), *cfg, reviewer, proxy, tee);
  evaluator = newGoalEvaluator(*cfg, reviewer, proxy, tee);
  return Ok();
}

// The started sidecars, with their own models in front of the base
// resolver: waited for where the build first needs them.
Result<> runtimeBuildSteps::awaitSidecars() {
  if (sidecars) return Ok();
  QM_ASSIGN_OR_RETURN(sidecarStart started, launch->wait());
  sidecars.emplace(std::move(started));
  QM_ASSIGN_OR_RETURN(merged, sidecarProviderResolver(base, sidecars->manager, bound.owner));
  return Ok();
}

// The wallet balance of the model's provider entry: the store's cache for
// that endpoint and key, or one of the runtime's own.
std::shared_ptr<billing::Cache> balanceCache(const std::shared_ptr<billing::Store>& store,
                                             std::shared_ptr<const netclient::Client> client,
                                             const config::ProviderEntry& entry) {
  const std::string key = config::APIKey(&entry);
  if (store) return store->Cache(std::move(client), entry.BalanceURL, key);
  return std::make_shared<billing::Cache>(std::move(client), entry.BalanceURL, key);
}

// The controller over the executor or the planner's coordinator, with
// every service slot filled by name.
void runtimeBuildSteps::buildController() {
  // Each service slot is filled here by name: a real service where its
  // subsystem is built, else the stand-in that says what it waits for.
  const skillServicePair skillSet = newSkillServices(
      prompt.skillStore, prompt.allSkillStore, root, prompt.implicitSkills, config::DefaultActivationStore(),
      opts.Ablation.Off("subagent") ? skill::SubagentRunner() : skillAgents.runner(),
      opts.Ablation.Off("subagent") ? skill::SubagentRunner() : skillAgents.readOnlyRunner(),
      newSkillProfiles(subagents.profileModel, subagents.profileEffort));
  configureSkillStore({registry, prompt.skillStore, cfg->Plugins, configuredMCP, mcp.host});
  std::shared_ptr<control::MCPServices> mcpServices = control::NewMCPManager({.Host = mcp.host,
                                                                            .Registry = registry,
                                                                            .Capabilities = caps.mcp,
                                                                            .WorkspaceRoot = root,
                                                                            .Launch = mcp.launch,
                                                                            .Stderr = &errw,
                                                                            .Life = WithoutCancel(ctx),
                                                                            .Store = config::DefaultActivationStore()});
  control::ControllerOptions co{.Services = control::ControllerServices{
      .Memory = memoryManager,
      .Extensions = control::NewExtensionInput(),
      .Skills = skillSet.catalog,
      .SkillCommands = skillSet.commands,
      .MCP = mcpServices,
      .Docs = newDocsServices(),
      .Modules = control::NewProjectModules(root),
      .Plugins = newPluginTexts(config::storageRootDir("home")),
      .Rescue = newLegacyRescue(),
      .Refs = newReferenceServices(mcp.host, prompt.memory, bs.paths),
      .Capabilities = control::NewCapabilityRouting({.Registry = registry,
                                                     .Skills = skillSet.catalog,
                                                     .MCP = mcpServices,
                                                     .Plugins = cfg->Plugins,
                                                     .Specs = configuredMCP,
                                                     .Runtime = caps.mcp,
                                                     .Router = caps.router,
                                                     .Audit = caps.audit,
                                                     .CapabilityProxy = true,
                                                     .Agents = {executor, plannerAgent}}),
      .AutoStart = opts.AutoStart ? opts.AutoStart : control::StartQueuedAtOnce(),
  }};
  co.Sink = tee;
  co.Guardian = guardian;
  co.Executor = exec;
  co.Runner = runner;
  co.Policy = policy;
  co.WorkspaceRoot = root;
  co.SessionDir = srt.dir;
  co.ModelRef = modelRef;
  co.Label = label;
  co.Balance = balanceCache(opts.BalanceStore, httpClient, entry);
  // Every fresh session of the controller starts with it, or no later save would take it.
  co.SystemPrompt = prompt.prompt;
  co.SubagentGate = headless;
  co.Hooks = hooks.controller;
  co.UserHooks = hooks.runner;
  co.OnRemember = [workspace = root](std::string_view rule) { return control::rememberPermissionRule(workspace, rule); };
  co.ApprovalTimeout = opts.ApprovalTimeout;
  co.RuntimeProfile = profile;
  co.NewRecoveryGate = recovery::AutoGuardFactory();
  co.RecoveryReviewer = recoveryReviewer;
  co.Headless = !text::Trimmed(opts.HeadlessApprovalMode).empty();
  co.Evaluator = evaluator;
  co.GoalTokenBudget = cfg->Agent.GoalTokenBudget;
  co.MaxGoalContinuations = cfg->Agent.MaxGoalContinuations;
  co.MaxGoalTurnRequests = cfg->Agent.MaxGoalTurnRequests;
  co.TaskBudget.Cost = std::max(0.0, cfg->Agent.TaskCostBudget);
  co.TaskBudget.Wall = std::chrono::duration_cast<Duration>(
      std::chrono::duration<double, std::ratio<60>>(std::max(0.0, cfg->Agent.TaskTimeBudgetMinutes)));
  co.Shell = shell;
  co.Tools = registry;
  co.WorkspaceLease = srt.lease;
  if (prompt.environment.pending) co.RequestWritten = [written = probes.requestWritten] { written(); };
  co.Jobs = srt.jobs;
  co.RuntimeOwner = bound.owner;
  controller =
      opts.NewController ? opts.NewController(std::move(co)) : control::New(std::move(co));
  // Extension UI requests waiting for the controller go on from here.
  if (controller) sidecars->bridge->controllerReady(controller);
  // Sub-agents share the executor's Auto Guard gate; no turn can start before the build returns.
  if (controller && taskTool && controller->executor())
    taskTool->SetRecoveryGate(
        std::dynamic_pointer_cast<agent::RecoveryGate>(controller->Approvals().AutoGuard().recoveryGate()));
  if (controller) {
    controller->Catalog().SetCustomCommands(commands);
  }
  // A runtime built with a headless mode has no window to answer a prompt:
  // its controller refuses up front what it would otherwise ask about.
  if (controller && !text::Trimmed(opts.HeadlessApprovalMode).empty()) {
    (void)controller->Approvals().SetToolApprovalMode(opts.HeadlessApprovalMode, control::Prompting::Headless);
  }
  // What a crash left in the session folder is finished in the background;
  // a saved session opened before the walk reaches it has its share done first.
  if (controller) {
    controller->Lifecycle().teardown().StartReconciliation(srt.dir, [tee = tee](const Error& e) {
      tee->Emit(operatorNotice(event::Level::kWarn, "cleanup-pending reconciliation failed: " + e.Message()));
    });
  }

  applyUnifiedProviderToolSurface(registry.get(), opts.GoalTurnsUnreachable, opts.Ablation);
}

// The extension snapshot of this generation, bound to the controller.
Result<> runtimeBuildSteps::bindExtensionSnapshot() {
  // The extension side: what the host contributes, frozen into this
  // generation's snapshot, with the graph of its components and the plan
  // against the runtime it replaces.
  extensionInputs = snapshotInputs{prompt.prompt,
                                   registry.get(),
                                   prompt.skills,
                                   commands,
                                   hooks.runner ? hooks.runner->Hooks() : std::vector<hook::ResolvedHook>{},
                                   enabledMCPSpecs(configuredMCP, opts.ExtraPlugins)};
  // Under snapshot reuse the prompt strategy does not run again: an
  // unchanged assembled prompt takes the previous snapshot's, which holds
  // the sidecar's rewrite; a changed one goes through the strategy again.
  const std::shared_ptr<const ReusedAssembly>& before = opts.Reload.ReuseAssembly;
  if (shouldReuseSnapshot(opts.Reload.PreviousPlan.get()) && opts.Reload.PreviousSnapshot && before &&
      before->SystemPrompt == prompt.prompt) {
    sidecars->boot.skipPromptStrategy = true;
    extensionInputs.systemPrompt = opts.Reload.PreviousSnapshot->SystemPrompt();
  }
  // The previous dispatcher reaches its own manager's sidecars: it serves
  // again only over that same manager.
  if (sidecars->manager && sidecars->manager.get() == opts.Reload.Extensions.get()) {
    sidecars->boot.previousDispatcher = opts.Reload.PreviousDispatcher;
  }
  // A rebuild plans against what its owner published last.
  const extension::RuntimeBuildPtr previousExtensions = publishedExtensions(bound.owner);
  // From here the runtime, not the build, owns the sidecars.
  auto extensions = buildExtensionRuntime(ctx, generation, extensionInputs, home, previousExtensions.get(),
                                          sidecars->handOver(), sidecars->boot);
  if (!extensions) {
    if (controller) controller->Lifecycle().teardown().ReleaseResources();
    return Fail(Wrap(std::move(extensions).error(), "boot"));
  }
  extensionBuild = std::make_shared<const extension::RuntimeBuild>(std::move(extensions->build));
  if (controller) {
    controller->ExtensionAdmin().SetExtensions(extensions->dispatcher);
    if (extensions->sidecars) controller->ExtensionAdmin().SetUI(sidecars->hub);
    controller->ExtensionAdmin().SetProviderResolver(merged ? merged : base);
    if (const auto& snap = extensionBuild->Snapshot; snap && snap->SystemPrompt() != prompt.prompt) {
      controller->Turns().ApplyExtensionSystemPrompt(snap->SystemPrompt());
    }
  }
  extensionSidecars = extensions->sidecars;
  dispatcher = extensions->dispatcher;
  return Ok();
}

// Records what a later rebuild may reuse, fills the result and publishes
// it unless the caller publishes it itself.
BuildResult runtimeBuildSteps::finishResult() {
  BuildResult out;
  out.Controller = controller;
  out.ProviderResolver = merged ? merged : base;
  out.BaseProviderResolver = base;
  out.RuntimeID = runtimeID;
  out.Generation = generation;
  out.WorkspaceRoot = root;
  out.SessionDir = srt.dir;
  out.ModelRef = modelRef;
  out.Label = label;
  out.SystemPrompt = controller ? controller->Queries().SystemPrompt() : prompt.prompt;
  out.Extensions = extensionSidecars;
  out.Dispatcher = dispatcher;
  if (extensionSidecars) out.ExtensionUI = sidecars->hub;
  out.Config = cfg;
  out.ConfigStamp = configStamp;
  out.ConfigWrites = configWrites;
  out.Tee = tee;
  out.Registry = registry;
  out.Executor = executor;
  out.Provider = mainProvider;
  out.Jobs = srt.jobs;
  out.WorkspaceLease = srt.lease;
  out.SessionTemp = temp;
  out.MCPHost = mcp.host;
  out.HTTPClient = httpClient;
  // The runtime holds its own share of the manager, handed over or not.
  sessiontemp::Manager ownTemp = temp;
  // With extension effects the runtime's scope closes the MCP host and the
  // language servers; without, they close first and then the scope goes.
  std::function<void()> scopeCleanup = wireRuntimeScopeCleanup(
      extensionBuild->Set,
      [host = mcp, manager = lspManager] {
        host.Release();
        if (manager) manager->Close();
      },
      opts.SharedHost, mcp.ownHost ? mcp.host : nullptr, lspManager, temp);
  // No request waits for the probes, a first turn's neither: the section
  // they complete follows.
  std::function<void()> cancelProbes = completeEnvironmentLater(prompt.environment, controller, probes);
  out.Cleanup = [ownTemp, client = httpClient, scopeCleanup, cancelProbes]() mutable {
    cancelProbes();
    scopeCleanup();
    if (ownTemp) ownTemp.Release();
    client->CloseIdleConnections();
  };
  out.Assembly = std::make_shared<const ReusedAssembly>(
      ReusedAssembly{.SystemPrompt = prompt.prompt,
                     .Skills = prompt.skills,
                     .Commands = commands,
                     .Hooks = extensionInputs.hooks,
                     .Registry = registry,
                     .ImplicitSkillInvocation = prompt.implicitSkills,
                     .Memory = prompt.memory,
                     .ProjectChecks = prompt.projectChecks,
                     .ProjectSensitivePaths = prompt.sensitivePaths});
  out.SkillRunner = skillAgents.runner();
  out.ReadOnlySkillRunner = skillAgents.readOnlyRunner();
  out.RuntimeOwner = bound.owner;
  out.Snapshot = extensionBuild->Snapshot;
  out.Runtime = extensionBuild->Set;
  out.Graph = extensionBuild->Graph;
  out.Plan = extensionBuild->Plan;
  out.Status = extensionBuild->Status;
  out.Lifecycle = extensionBuild->Lifecycle;
  if (!opts.deferPublish) publishBuildResult(bound.owner, generation, controller.get(), extensionBuild);
  undo.disarm();
  out.Phases = timer.done("assemble");
  noteHealthyConfig(opts.Version);
  return out;
}

}  // namespace

Result<BuildResult> BuildRuntime(const Context& parent, Options opts) {
  // The session store moves and copies a parent's sub-agent files with it.
  store::SetSubagentLister(agent::StoreSubagentLister());
  runtimeBuildSteps b(parent, std::move(opts));
  QM_TRY(b.resolveRoots());
  QM_TRY(b.loadConfiguration());
  QM_TRY(b.startSidecars());
  QM_TRY(b.chooseModel());
  b.migrateSources();
  QM_TRY(b.startSessions());
  QM_TRY(b.resolveMainProvider());
  QM_TRY(b.assemblePrompt());
  b.buildToolSurface();
  b.gateAndDelegation();
  b.addRemainingTools();
  b.wireCapabilities();
  b.buildExecutor();
  QM_TRY(b.buildPlanner());
  QM_TRY(b.buildReviewers());
  b.buildController();
  QM_TRY(b.bindExtensionSnapshot());
  return b.finishResult();
}

}  // namespace qm::boot
