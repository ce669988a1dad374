/*
 * Fills a tool registry with the built-in tools and the tools that end a turn. With a workspace,
 * the settings are copied into one Workspace object that makes the tools. Without one,
 * registration takes two passes, and the second relies on the first: it replaces only tools whose
 * names are already registered.
 */
#include "boot/tools.h"

#include <iostream>

#include "agent/ask_tool.h"
#include "agent/conclude.h"
#include "text/printf.h"
#include "text/strings.h"
#include "tool_builtin/web_fetch.h"

namespace qm::boot {

void addBuiltins(tool::Registry& registry, const builtinSettings& s) {
  if (s.workspaceRoot.empty()) {
    // Without a workspace: the default records, then confined copies of the
    // tools that touch files.
    std::ostream& err = s.stderrWriter ? *s.stderrWriter : std::cerr;
    // An empty list means every built-in tool, not none. An unknown name costs a warning and the
    // rest are still added.
    if (s.enabled.empty()) {
      for (auto& t : tool::Builtins()) registry.Add(t);
    } else {
      for (const auto& name : s.enabled) {
        if (auto t = tool::LookupBuiltin(name)) {
          registry.Add(t);
        } else {
          err << text::Sprintf("warning: unknown built-in tool %q\n", name);
        }
      }
    }
    std::vector<tool::ToolPtr> confined;
    for (auto& t : tool::builtin::ConfineWriters(s.writeRoots, s.managed, s.guard, s.forbidReadRoots)) {
      confined.push_back(tool::builtin::BindSessionTemp(t, s.sessionTemp));
    }
    for (auto& t : tool::builtin::ConfineReaders(s.forbidReadRoots)) confined.push_back(t);
    confined.push_back(tool::builtin::BindSessionTemp(
        tool::builtin::ConfineBash(s.guard, s.sandbox, std::chrono::duration_cast<Duration>(s.bashTimeout)),
        s.sessionTemp));
    confined.push_back(tool::builtin::BindSessionTemp(
        tool::builtin::ConfineGrep(s.rgPath, s.sandbox, s.forbidReadRoots), s.sessionTemp));
    confined.push_back(std::make_shared<tool::builtin::WebFetchTool>(s.proxy));
    for (auto& t : confined) {
      // The check keeps the enabled list in force: with only "grep" enabled, the confined grep
      // replaces its record, while bash and web_fetch are dropped rather than added.
      if (registry.Get(t->Name())) registry.Add(t);
    }
    return;
  }
  tool::builtin::Workspace ws;
  ws.WorkDir = s.workspaceRoot;
  ws.WritableRoots = s.writeRoots;
  ws.ForbiddenReadRoots = s.forbidReadRoots;
  ws.BashTimeout = s.bashTimeout;
  ws.RgPath = s.rgPath;
  ws.Paths = s.paths;
  ws.Guard = s.guard;
  ws.Managed = s.managed;
  ws.Overlay = s.overlay;
  ws.SessionTemp = s.sessionTemp;
  ws.Sandbox = s.sandbox;
  ws.WriteReceipt = s.fileWriteRecorder;
  ws.Proxy = s.proxy;
  for (auto& t : ws.Tools(s.enabled)) registry.Add(t);
}

void addTurnExitTools(tool::Registry& registry) {
  registry.Add(std::make_shared<agent::AskTool>());
  registry.Add(std::make_shared<agent::ConcludeBlockedTool>());
}

// " AUTO " and "" both give true, "bash" gives false.
bool autoShellPrefer(std::string_view prefer) {
  const std::string p = text::ToLower(text::Trimmed(prefer));
  return p.empty() || p == "auto";
}

}  // namespace qm::boot
