#include "boot/environment.h"

#include <mutex>
#include <thread>

#include "config/storage.h"
#include "control/controller.h"
#include "environment/probes.h"
#include "platform/host.h"
#include "text/strings.h"

namespace qm::boot {

std::string hostPlatform() { return std::string(platform::HostOS()) + "/" + std::string(platform::HostArch()); }

std::string environmentShellLabel(const config::Config& cfg, const sandbox::Shell& shell) {
  if (!text::Trimmed(cfg.Tools.Shell.Path).empty()) return shell.Path;
  return shell.Kind == sandbox::ShellKind::PowerShell ? "powershell" : "bash";
}

namespace {

environmentAssembly environmentInputs(const config::Config& cfg, std::string_view root, const sandbox::Shell& shell,
                                      std::string_view platform) {
  environmentAssembly env;
  env.overrides = std::map<std::string, std::string>(cfg.Environment.Tools.begin(), cfg.Environment.Tools.end());
  env.options.Overrides = env.overrides;
  env.options.DenyRoots = {std::string(root)};
  env.options.SnapshotDir = config::storageRootDir("cache");
  // Results that cannot differ between folders are the machine's, kept
  // outside any one home, so that a new folder starts none of the programs.
  env.options.MachineDir = config::osCacheBase();
  if (env.options.MachineDir.empty()) env.options.MachineDir = env.options.SnapshotDir;
  env.options.Folder = std::string(root);
  env.platform = std::string(platform);
  env.shell = environmentShellLabel(cfg, shell);
  env.vcs = environment::WorkspaceVCS(root);
  return env;
}

std::string format(const environmentAssembly& env, const std::vector<environment::ProbeResult>& results) {
  return environment::FormatSection(results, env.platform, env.shell, env.vcs, env.overrides);
}

}  // namespace

std::string environmentSection(const Context& ctx, const config::Config& cfg, std::string_view root,
                               const sandbox::Shell& shell, std::string_view platform) {
  if (!cfg.EnvironmentEnabled()) return "";
  environmentAssembly env = environmentInputs(cfg, root, shell, platform);
  return format(env, environment::RunProbesWithOptions(ctx, environment::DefaultProbes(), env.options));
}

environmentAssembly knownEnvironment(const config::Config& cfg, std::string_view root, const sandbox::Shell& shell,
                                     std::string_view platform) {
  if (!cfg.EnvironmentEnabled()) return {};
  environmentAssembly env = environmentInputs(cfg, root, shell, platform);
  environment::KnownProbes known = environment::KnownProbeResults(environment::DefaultProbes(), env.options);
  env.section = format(env, known.results);
  env.pending = !known.complete;
  return env;
}

namespace {

// The longest the probes wait for a first request when no turn is under way.
constexpr Duration kProbeStartDelay = std::chrono::milliseconds(300);
// A turn under way by then (its prompt hooks running, say) holds them until
// its request goes; one that ends without a request holds them this long.
constexpr Duration kTurnHoldLimit = std::chrono::seconds(5);

// Owns the probe task: stopping cancels the probes (their children are
// killed) and joins the task, and the last holder's end stops it.
class probeTask {
 public:
  probeTask(CancelFunc cancel, std::jthread task) : cancel_(std::move(cancel)), task_(std::move(task)) {}
  probeTask(const probeTask&) = delete;
  probeTask& operator=(const probeTask&) = delete;
  ~probeTask() { Stop(); }

  void Stop() {
    std::lock_guard lock(mu_);
    cancel_();
    if (task_.joinable()) task_.join();
  }

 private:
  std::mutex mu_;
  CancelFunc cancel_;
  std::jthread task_;
};

}  // namespace

probeStart newProbeStart() {
  auto [ctx, stop] = WithCancel(Background());
  auto [written, requestWritten] = WithCancel(ctx);
  return {.ctx = ctx, .stop = stop, .written = written, .requestWritten = requestWritten};
}

std::function<void()> completeEnvironmentLater(const environmentAssembly& env,
                                               const std::shared_ptr<control::Controller>& controller,
                                               probeStart start) {
  if (!env.pending || !controller) {
    start.stop();
    return [] {};
  }
  // No turn waits for the probes: the first request goes with what was
  // known, and the completed section reaches the prompt while nothing was
  // sent yet, else the next input. The task holds what it reads and only a
  // weak hold on the controller, so that it never ends the owner that joins it.
  std::jthread task([ctx = start.ctx, written = start.written, env,
                     weak = std::weak_ptr<control::Controller>(controller)] {
    // A turn submitted as soon as the runtime is ready (a scripted run, a
    // first input typed ahead) has its request written before a probe
    // starts, rather than beside eleven starting programs.
    if (!written.WaitFor(kProbeStartDelay)) {
      if (auto c = weak.lock(); c && c->Turns().TurnRunning()) (void)written.WaitFor(kTurnHoldLimit);
    }
    if (ctx.Done()) return;
    auto results = environment::RunProbesWithOptions(ctx, environment::DefaultProbes(), env.options);
    // Probes cut short (their children killed) answered nothing: no section
    // is made of them.
    if (ctx.Done()) return;
    if (auto c = weak.lock()) c->Turns().CompleteEnvironmentSection(env.section, format(env, results));
  });
  auto owner = std::make_shared<probeTask>(start.stop, std::move(task));
  return [owner] { owner->Stop(); };
}

}  // namespace qm::boot
