// The built-in spawner: one hook process with the payload on its standard
// input, bounded captures of its output and a time-out that ends its whole
// process group.
#include <atomic>
#include <mutex>

#include "hook/normalize.h"
#include "hook/protocol.h"
#include "hook/spawn.h"
#include "platform/process.h"
#include "proc/proc.h"
#include "secrets/secrets.h"

namespace qm::hook {

namespace {

// A capture that keeps the first bytes up to its cap and drops the rest; every
// write counts as accepted, so a chatty hook is never blocked on its output.
struct cappedBuffer {
  std::mutex mu;
  std::string data;
  bool truncated = false;

  void write(std::string_view chunk) {
    std::lock_guard lock(mu);
    const size_t room = kMaxHookOutput - std::min(kMaxHookOutput, data.size());
    if (chunk.size() > room) truncated = true;
    data.append(chunk.substr(0, std::min(room, chunk.size())));
  }
  std::pair<std::string, bool> take() {
    std::lock_guard lock(mu);
    return {std::move(data), truncated};
  }
};

// Hook variables replace inherited ones of the same name. Windows compares
// the names without regard to case; here they are case-sensitive, as the
// environment is.
std::vector<std::string> hookEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env = secrets::ProcessEnv();
  for (const auto& [name, value] : extra) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

constexpr Duration kOutputGrace = std::chrono::milliseconds(500);

SpawnResult defaultSpawner(const RuntimeOptions& opts, const Context& ctx, const SpawnInput& raw) {
  SpawnResult out;
  const SpawnInput in = normalizeWindowsHookSpawnInputForPlatform(HostPlatform(), raw);
  auto [tctx, cancel] = in.Timeout > std::chrono::milliseconds::zero() ? WithTimeout(ctx, in.Timeout) : WithCancel(ctx);
  // A time-out that passes before the hook has even started (a loaded
  // machine) is still the hook running out of time, never "could not run":
  // a prompt hook's time-out stops the prompt, a spawn failure lets it go.
  auto timedOut = [&tctx = tctx, &ctx] { return tctx.Done() && Is(tctx.Err(), kDeadlineExceeded) && !ctx.Done(); };
  auto form = buildProcessForm(HostPlatform(), in, opts.BashPath, HostShellResolvers());
  if (!form) {
    out.SpawnErr = form.error();
    cancel();
    return out;
  }
  auto cmd = platform::Command::Create(tctx, form->Program, form->Args);
  proc::HideWindow(*cmd);
  cmd->Dir = in.Cwd;
  cmd->Env = hookEnvironment(in.Env);
  cmd->Stdin = in.Stdin;
  auto stdoutBuf = std::make_shared<cappedBuffer>();
  auto stderrBuf = std::make_shared<cappedBuffer>();
  cmd->Stdout = [stdoutBuf](std::string_view b) { stdoutBuf->write(b); };
  cmd->Stderr = [stderrBuf](std::string_view b) { stderrBuf->write(b); };
  cmd->WaitDelay = kOutputGrace;
  // At the time-out the whole group goes, so a child left running in the
  // background cannot keep the pipes (and the turn) waiting.
  auto job = std::make_shared<std::atomic<platform::JobHandle>>(0);
  std::weak_ptr<platform::Command> weak = cmd;
  cmd->Cancel = [job, weak]() -> Error {
    auto c = weak.lock();
    if (!c) return Error();
    if (platform::JobHandle j = job->load()) (void)platform::TerminateJob(j);
    proc::KillTree(c.get());
    return c->Ctx().Err();
  };
  // A group of its own without the start gate: a hook starts on the road of
  // every tool call, and the gate would cost one more hand-over per start.
  cmd->CreationFlags |= platform::kCreateNewProcessGroup;
  if (auto started = cmd->Start(); !started) {
    if (timedOut()) {
      out.TimedOut = true;
    } else {
      out.SpawnErr = started.error();
    }
    cancel();
    return out;
  }
  const platform::JobHandle group = platform::CreateJob(*cmd);
  job->store(group);
  const Error werr = cmd->Wait();
  if (group != 0) (void)platform::CloseJob(group);
  auto [so, soCut] = stdoutBuf->take();
  auto [se, seCut] = stderrBuf->take();
  out.Stdout = decodeHookOutput(so, soCut);
  out.Stderr = decodeHookOutput(se, seCut);
  out.Truncated = soCut || seCut;
  if (timedOut()) {
    out.TimedOut = true;
  } else if (ctx.Done()) {
    out.SpawnErr = ctx.Err();
  } else if (const auto exit = cmd->ExitState()) {
    // The exit status counts even when a leftover child kept the output open
    // past the grace (the wait then reports that, not a failure of the hook).
    out.ExitCode = exit->code;
  } else if (werr) {
    out.SpawnErr = werr;
  } else {
    out.ExitCode = 0;
  }
  cancel();
  return out;
}

}  // namespace

SpawnResult DefaultSpawner(const Context& ctx, const SpawnInput& in) {
  return defaultSpawner(RuntimeOptions{}, ctx, in);
}

Spawner NewDefaultSpawner(RuntimeOptions opts) {
  return [opts = std::move(opts)](const Context& ctx, const SpawnInput& in) { return defaultSpawner(opts, ctx, in); };
}

}  // namespace qm::hook
