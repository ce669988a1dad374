// The launch of one extension sidecar: the runtime block's command in exec
// form (never a shell), a child environment built from the credential-
// filtered host environment, two pipes for the JSON-RPC connection, and the
// last 16 KiB of standard error for diagnostics. The child is a tracked
// process: it and everything it starts end together.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "path/style.h"
#include "platform/process.h"
#include "pluginpkg/package.h"
#include "pluginpkg/state.h"

namespace qm::extension::sidecar {

inline constexpr int64_t kStderrTailBytes = 16384;
inline constexpr std::string_view kPluginRootVariable = "${QUILLMOT_PLUGIN_ROOT}";

// The last limit bytes written (no bound when limit is 0 or less). Writes
// never fail or block, so a chatty sidecar never stalls on standard error.
class TailBuffer {
 public:
  explicit TailBuffer(int64_t limit) : limit_(limit) {}
  void Write(std::string_view bytes);
  // The kept bytes trimmed of white space; the first may fall inside a
  // multi-byte character.
  std::string String() const;

 private:
  mutable std::mutex mu_;
  int64_t limit_;
  std::string buf_;
};

// A start that failed at one stage: "resolve", "pipes", "spawn" or
// "handshake". Stderr is already redacted.
struct StartupFailure {
  std::string Stage;
  Duration Elapsed{0};
  std::string Stderr;
  Error Err;
  std::string Message() const;
};

// No error for none; an error already holding a StartupFailure comes back
// unchanged, so the first stage is kept; otherwise a StartupFailure whose
// cause stays reachable.
Error newStartupFailure(std::string_view stage, Time start, std::string_view stderrText, Error err,
                        Clock* clock = nullptr);

// The compact duration form of a startup failure: rounded to the
// millisecond from 1ms up ("2.5s", "1m4.021s", "250ms"), exact below.
std::string formatElapsed(Duration d);

// The executable the runtime block names, resolved lexically under style:
// the root variable expanded, then an absolute path that is no shell.
Result<std::string> resolveRuntimeCommand(const pluginpkg::RuntimeSpec& rt, std::string_view root,
                                          path::PathStyle style);

// Whether the last path element, lower-cased, is a shell the exec-form
// contract refuses.
bool isShellCommand(std::string_view executable, path::PathStyle style);

// The sidecar's environment: base (the credential-filtered host
// environment), then the block's env, then the three plugin variables; of a
// name given more than once (compared without regard to case) the last wins.
std::vector<std::string> runtimeEnv(const pluginpkg::RuntimeSpec& rt, const pluginpkg::Package& pkg,
                                    const pluginpkg::InstalledPlugin& installed, std::vector<std::string> base);

// NAME=VALUE texts with each name kept once, at its first place, holding
// its last value; names fold without regard to ASCII case.
std::vector<std::string> foldEnvLastWins(const std::vector<std::string>& env);

// The installed version trimmed, else the manifest's trimmed.
std::string pluginVersion(const pluginpkg::Package& pkg, const pluginpkg::InstalledPlugin& installed);

// Fires once the process is reaped; a timed wait also ends when its timer does.
struct reapSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;
};

// One launched sidecar. Reaping, killing and finishing its job each happen
// once however many tasks ask.
class Process {
 public:
  Process(std::string pluginID, std::shared_ptr<platform::Command> cmd, platform::JobHandle job,
          std::shared_ptr<platform::InputPipe> in, std::shared_ptr<platform::OutputPipe> out,
          std::shared_ptr<TailBuffer> tail);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const std::string& PluginID() const { return pluginID_; }
  const std::shared_ptr<platform::InputPipe>& Stdin() const { return stdin_; }
  const std::shared_ptr<platform::OutputPipe>& Stdout() const { return stdout_; }
  std::string StderrTail() const { return tail_->String(); }
  int Pid() const;

  // Reaps the process and finishes its job; every caller returns after the
  // one run.
  void Wait();
  // Ends the process and every process of its job.
  void Kill();
  // The orderly end: end of input, up to grace for the sidecar to leave,
  // then a kill and up to killWait more.
  void Close(Clock* clock = nullptr, Duration grace = std::chrono::milliseconds(750),
             Duration killWait = std::chrono::seconds(5));
  // Whether the process has been reaped, without waiting.
  bool Exited() const { return waitDone_.load(); }
  // Reaps on a task of the process's own, once.
  void StartReaper();
  // Waits on clock for Wait to finish, at most budget; true when it did.
  bool WaitWithin(Duration budget, Clock* clock = nullptr);

 private:
  void finishJob();

  std::string pluginID_;
  std::shared_ptr<platform::Command> cmd_;
  platform::JobHandle job_ = 0;
  std::shared_ptr<platform::InputPipe> stdin_;
  std::shared_ptr<platform::OutputPipe> stdout_;
  std::shared_ptr<TailBuffer> tail_;
  std::once_flag waitOnce_, jobOnce_;
  std::atomic<bool> waitDone_{false};
  std::shared_ptr<reapSignal> done_ = std::make_shared<reapSignal>();
  // The task that reaps in the background for WaitWithin; joined at the end.
  std::mutex reaperMu_;
  std::thread reaper_;
};

// Where a sidecar's command is resolved lexically; Posix on this host.
path::PathStyle launchPathStyle();

// Launches the package's sidecar. A package without a runtime block is a
// plain error; every other failure is a StartupFailure.
Result<std::unique_ptr<Process>> startProcess(const pluginpkg::Package& pkg,
                                              const pluginpkg::InstalledPlugin& installed, Clock* clock = nullptr);

}  // namespace qm::extension::sidecar
