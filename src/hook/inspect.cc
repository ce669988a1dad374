/*
 * Builds the reports of the hook settings page and runs a single hook against sample event data.
 * Inspect reads the sources in the order project, plugin, global and adds a status for each source
 * and entries for its hooks to one Inspection; no hook is executed on that path. DryRun checks one
 * config, turns it into a resolved hook and hands it to Run with the payload from samplePayload.
 * The package check completes a plugin's manifest entries for the host first, so a hook is judged
 * by its finished command and not by its raw text.
 */
#include "hook/inspect.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "hook/normalize.h"
#include "hook/settings_internal.h"
#include "hook/spawn.h"
#include "hook/trust.h"
#include "json/encode.h"
#include "pluginpkg/installed.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::hook {

namespace {

// Entries under unknown event names count too, so a file whose one hook sits under a misspelt
// event reports "ok" with a count of 1. A readable file without entries becomes "empty"; other
// statuses pass through with a count of 0.
SourceStatus inspectSettingsFile(std::string_view path, std::string_view scope, const settingsFile& f) {
  SourceStatus s;
  s.Scope = std::string(scope);
  s.Path = std::string(path);
  s.Status = f.status;
  s.ParseError = f.parseError;
  if (f.status == "ok") {
    for (const auto& [event, entries] : f.entries) s.HookCount += static_cast<int>(entries.size());
    s.Status = s.HookCount >= 1 ? "ok" : "empty";
  }
  return s;
}

// The display fields are copied out, while runtimeConfig keeps the whole config, including Env,
// which has no display field.
Entry entryOf(std::string_view event, const HookConfig& c, std::string_view scope, std::string_view source) {
  Entry e;
  e.Event = std::string(event);
  e.Match = c.Match;
  e.Command = c.Command;
  e.Cwd = c.Cwd;
  e.ContextFile = c.ContextFile;
  e.Description = c.Description;
  e.Timeout = c.Timeout;
  e.Scope = std::string(scope);
  e.Source = std::string(source);
  e.runtimeConfig = c;
  return e;
}

// Entries follow the fixed event order instead of the file's, then come the unknown names sorted
// by bytes. A file with Zed, Stop and Abc gives Stop, Abc, Zed. Within one event the file's order
// is kept.
void appendInspectEntries(std::vector<Entry>& out, const settingsFile& f, std::string_view scope,
                          std::string_view source, bool untrusted) {
  std::vector<Entry> added;
  for (std::string_view event : KnownEvents()) {
    for (const auto& [name, entries] : f.entries) {
      if (name != event) continue;
      for (const HookConfig& c : entries) added.push_back(entryOf(name, c, scope, source));
    }
  }
  std::vector<std::string> unknown;
  for (const auto& [name, entries] : f.entries) {
    if (!IsKnownEvent(name)) unknown.push_back(name);
  }
  std::sort(unknown.begin(), unknown.end());
  for (const std::string& name : unknown) {
    for (const auto& [n, entries] : f.entries) {
      if (n != name) continue;
      for (const HookConfig& c : entries) added.push_back(entryOf(name, c, scope, source));
    }
  }
  for (Entry& e : added) {
    if (untrusted) e.Issues.push_back("untrusted");
    out.push_back(std::move(e));
  }
}

// Whether the workspace's file needs trust and lacks it, and the status text.
std::string trustOf(const LoadOptions& opts, std::string_view path, bool needsTrust) {
  // Empty means that trust does not apply here, which is not the same as "untrusted".
  if (!needsTrust) return "";
  return FileHooksTrusted(trustStateRoot(opts.StateRoot), opts.ProjectRoot, path) ? "trusted" : "untrusted";
}

void appendPluginInspect(Inspection& out, std::string_view home, std::string_view workspaceRoot) {
  if (text::TrimSpace(home).empty()) return;
  // Unknown events are asked for as well (the last argument is false). The hooks arrive as one
  // flat list, so each package below picks out its own by comparing Source with its manifest path.
  const std::vector<ResolvedHook> all = pluginHooks(home, workspaceRoot, false);
  for (const pluginpkg::InstalledPackage& pkg : pluginpkg::LoadInstalled(home).packages) {
    const std::string manifest = pluginpkg::ManifestPath(pkg.Package);
    int count = 0;
    for (const ResolvedHook& h : all) {
      if (h.Source != manifest) continue;
      Entry e = entryOf(h.Event, h, kScopePlugin, manifest);
      // The entry shows no Cwd, and its runtimeConfig is rebuilt from the four fields that say how
      // to start the process. Env or Timeout are therefore at their defaults in runtimeConfig,
      // though the entry's own Timeout is kept.
      e.Cwd.clear();
      HookConfig exec;
      exec.Command = h.Command;
      exec.Argv = h.Argv;
      exec.ExecutionMode = h.ExecutionMode;
      exec.Shell = h.Shell;
      e.runtimeConfig = exec;
      out.Entries.push_back(std::move(e));
      ++count;
    }
    SourceStatus s;
    s.Scope = std::string(kScopePlugin);
    s.Path = manifest;
    s.Status = count > 0 ? "ok" : "empty";
    s.HookCount = count;
    out.Sources.push_back(std::move(s));
  }
}

std::string sampleArgs() { return R"({"path":"README.md"})"; }

}  // namespace

Inspection Inspect(const LoadOptions& opts) {
  Inspection out;
  // True whenever a project root is given, whatever the trust record says; the outcome of the
  // trust check is in the source's Trust field.
  out.TrustedProject = !opts.ProjectRoot.empty();
  out.ProjectDefines = out.TrustedProject && ProjectDefinesHooks(opts.ProjectRoot);
  if (!opts.ProjectRoot.empty()) {
    const std::string p = ProjectSettingsPath(opts.ProjectRoot);
    const settingsFile f = readSettingsFile(p, opts.ProjectRoot);
    SourceStatus s = inspectSettingsFile(p, kScopeProject, f);
    // Looked up after "ok" may have become "empty", so a file without hooks carries no trust text.
    // The status is then copied into Sources, not moved, because Trust is read again for the
    // entries.
    if (s.Status == "ok") s.Trust = trustOf(opts, p, true);
    out.Sources.push_back(s);
    if (f.status == "ok") appendInspectEntries(out.Entries, f, kScopeProject, p, s.Trust == "untrusted");
  }
  appendPluginInspect(out, quillmotHomeForOptions(opts), opts.ProjectRoot);
  const globalSource g = findGlobalSource(opts);
  SourceStatus s = inspectSettingsFile(g.path, kScopeGlobal, g.file);
  // The global source needs trust just when it is the legacy file inside the workspace; otherwise
  // Trust stays empty and its entries get no issue.
  if (s.Status == "ok") s.Trust = trustOf(opts, g.path, legacyInsideWorkspace(g, opts.ProjectRoot));
  out.Sources.push_back(s);
  if (g.file.status == "ok") appendInspectEntries(out.Entries, g.file, kScopeGlobal, g.path, s.Trust == "untrusted");
  return out;
}

// An empty result means valid. Blank and "*" are accepted ahead of the regex check, since a lone
// "*" has nothing to repeat as a regex.
std::string ValidateMatcher(std::string_view matcher) {
  const std::string m = text::Trimmed(matcher);
  if (m.empty() || m == "*") return "";
  const std::string err = matcherError(m);
  return err.empty() ? "" : "invalid matcher regex: " + err;
}

// Fills the fields that suit the event and leaves the others at their defaults. The tool events
// share one edit_file call on README.md, so a matcher is tried against that tool name.
Payload samplePayload(std::string_view event, std::string_view cwd) {
  Payload p;
  p.Event = std::string(event);
  p.SessionID = "dry-run";
  p.Cwd = std::string(cwd);
  if (event == kPreToolUse || event == kPermissionRequest || event == kPostToolUse || event == kPostToolUseFailure) {
    p.ToolName = "edit_file";
    p.ToolArgs = sampleArgs();
    p.Subject = "README.md";
    if (event == kPostToolUse) p.ToolResult = "ok";
    if (event == kPostToolUseFailure) p.Error = "permission denied";
  } else if (event == kUserPromptSubmit) {
    p.Prompt = "把这个仓库跑一遍测试";
  } else if (event == kStop || event == kStopFailure || event == kSubagentStop) {
    p.LastAssistant = "测试全绿。";
    p.Turn = 1;
  } else if (event == kPostLLMCall) {
    p.Reasoning = "这是一次试跑，用来看 hook 会不会改写推理文本。";
  } else if (event == kSessionStart || event == kSessionEnd) {
    p.Source = "dry-run";
  } else if (event == kNotification) {
    p.Message = "有一个工具调用在等你批准";
    p.NotificationType = "approval";
  } else if (event == kPreCompact) {
    p.Trigger = "manual";
  }
  return p;
}

// Command, event and matcher are checked in this order before anything starts, and the first
// failure is the one returned. The work is done on a copy, so the caller's config keeps its
// original command.
Result<DryRunResult> DryRun(const Context& ctx, std::string_view event, std::string_view cwd, const Spawner& spawner,
                            const HookConfig& config) {
  if (text::TrimSpace(config.Command).empty()) return Failf("this hook has no command to run");
  if (!IsKnownEvent(event)) return Failf("unknown hook event {}", text::Quote(event));
  if (std::string msg = ValidateMatcher(config.Match); !msg.empty()) return Fail(Error::New(msg));
  ResolvedHook h;
  static_cast<HookConfig&>(h) = config;
  h.Command = NormalizeCommand(text::TrimSpace(config.Command));
  h.Event = std::string(event);
  h.Scope = std::string(kScopeGlobal);
  const RunReport report = Run(ctx, {h}, spawner, samplePayload(event, cwd));
  DryRunResult r;
  // Without an outcome the result is "pass", with exit code 0, no output and zero duration.
  if (report.Outcomes.empty()) {
    r.Decision = "pass";
    return r;
  }
  const Outcome& o = report.Outcomes.front();
  r.Decision = o.Decision;
  r.ExitCode = o.ExitCode;
  r.Stdout = o.Stdout;
  r.Stderr = o.Stderr;
  r.TimedOut = o.TimedOut;
  r.Duration = o.Duration;
  // The cast drops fractions: 1,999,999 ns becomes 1 ms, while Duration keeps the exact value.
  r.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(o.Duration).count();
  // Decision can be "block" while Blocks is false, when the event is not a blocking one.
  r.Blocks = o.Decision == "block" && IsBlocking(event);
  return r;
}

// Keys appear in insertion order. Empty output and false flags are left out, so a missing
// "timedOut" means false, but "blocks" is written either way. If encoding fails the result is an
// empty object.
std::string DryRunResult::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["decision"] = Decision;
  o["exitCode"] = ExitCode;
  if (!Stdout.empty()) o["stdout"] = Stdout;
  if (!Stderr.empty()) o["stderr"] = Stderr;
  if (TimedOut) o["timedOut"] = true;
  o["durationMs"] = DurationMs;
  o["blocks"] = Blocks;
  if (Untrusted) o["untrusted"] = true;
  auto encoded = json::Encode(o);
  return encoded ? *encoded : "{}";
}

Error CheckRuntime(const RuntimeOptions& opts, const HookConfig& config) {
  return checkRuntimeForPlatform(opts.BashPath, HostPlatform(), resolveWindowsHookBash, config);
}

// Problems are collected across all hooks instead of stopping at the first; an empty list means
// that none was found.
std::vector<RuntimeIssue> CheckPackageRuntime(const RuntimeOptions& opts, const pluginpkg::Package& pkg) {
  std::vector<RuntimeIssue> issues;
  for (const auto& [event, entries] : pkg.Manifest.Hooks) {
    for (const pluginpkg::Hook& entry : entries) {
      const ExecutionConfig exec = pluginHookExecutionConfigForPlatform(pkg.Root, HostPlatform(), entry);
      HookConfig c;
      c.Command = exec.Command;
      c.Argv = exec.Argv;
      c.ExecutionMode = exec.ExecutionMode;
      c.Shell = exec.Shell;
      if (Error err = CheckRuntime(opts, c)) issues.push_back(RuntimeIssue{event, entry.Description, err});
    }
  }
  return issues;
}

// The configured path counts for bash alone, compared without case or outer blanks; another shell
// gives an empty string.
std::string RuntimeOptionsForShell(std::string_view shell, std::string_view bashPath) {
  if (text::EqualFold(text::TrimSpace(shell), "bash")) return text::Trimmed(bashPath);
  return "";
}

}  // namespace qm::hook
