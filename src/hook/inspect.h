// Read-only services of the hook settings page: every source with its
// status, every configured entry (also the ones that never run), a test run
// of one hook against a sample event, and the check that a plugin's hooks can
// run on this machine.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hook/hook.h"
#include "hook/protocol.h"
#include "pluginpkg/package.h"

namespace qm::hook {

struct SourceStatus {
  std::string Scope;
  std::string Path;
  std::string Status;  // "ok", "missing", "unreadable", "malformed" or "empty"
  int HookCount = 0;
  std::string ParseError;
  // For the workspace's own files: "trusted" or "untrusted"; else empty.
  std::string Trust;
};

struct Entry {
  std::string Event;
  std::string Match;
  std::string Command;
  std::string Cwd;
  std::string ContextFile;
  std::string Description;
  int64_t Timeout = 0;
  std::string Scope;
  std::string Source;
  std::vector<std::string> Issues;  // "untrusted" for a project entry that will not run
  HookConfig runtimeConfig;
};

struct Inspection {
  bool TrustedProject = false;
  std::vector<SourceStatus> Sources;
  std::vector<Entry> Entries;
  bool ProjectDefines = false;
};

struct DryRunResult {
  std::string Decision;
  int ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  bool TimedOut = false;
  std::chrono::nanoseconds Duration{0};
  int64_t DurationMs = 0;
  bool Blocks = false;
  // The tested hook is an entry of the workspace's untrusted hooks.
  bool Untrusted = false;
  std::string ToJSON() const;
};

struct RuntimeIssue {
  std::string Event;
  std::string Description;
  Error Err;
};

Inspection Inspect(const LoadOptions& opts);
std::string ValidateMatcher(std::string_view matcher);
Result<DryRunResult> DryRun(const Context& ctx, std::string_view event, std::string_view cwd, const Spawner& spawner,
                            const HookConfig& config);
std::vector<RuntimeIssue> CheckPackageRuntime(const RuntimeOptions& opts, const pluginpkg::Package& pkg);
Error CheckRuntime(const RuntimeOptions& opts, const HookConfig& config);
std::string RuntimeOptionsForShell(std::string_view shell, std::string_view bashPath);

Payload samplePayload(std::string_view event, std::string_view cwd);

}  // namespace qm::hook
