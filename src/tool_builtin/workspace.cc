#include "tool_builtin/workspace.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "tool/registry.h"
#include "tool_builtin/bash.h"
#include "tool_builtin/code_index.h"
#include "tool_builtin/delete_symbol.h"
#include "tool_builtin/tables.h"
#include "tool_builtin/web_fetch.h"

namespace qm::tool::builtin {

WriteConfinement Workspace::Writers() const {
  std::vector<std::string> roots = WritableRoots;
  if (roots.empty() && !WorkDir.empty()) roots.push_back(WorkDir);
  WriteConfinement c;
  c.roots = realRoots(roots);
  c.guard = Guard;
  c.managed = Managed;
  c.project = ProjectConfigPaths(WorkDir);
  c.sessionTemp = SessionTemp;
  return c;
}

std::vector<ToolPtr> Workspace::Tools(const std::vector<std::string>& enabled) const {
  const ReaderBinding reader{WorkDir, Paths, realRoots(ForbiddenReadRoots)};
  std::map<std::string, ToolPtr, std::less<>> bound;
  auto bind = [&](ToolPtr t) { bound[t->Name()] = std::move(t); };
  bind(std::make_shared<ReadFileTool>(reader, Overlay));
  bind(std::make_shared<ListDirTool>(reader));
  bind(std::make_shared<GlobTool>(reader));
  bind(std::make_shared<GrepTool>(GrepBinding{reader, RgPath, Sandbox, SessionTemp}));
  const WriterBinding writer{Writers(), WorkDir, Overlay, reader.forbidRoots};
  bind(std::make_shared<WriteFileTool>(writer, WriteReceipt));
  bind(std::make_shared<EditFileTool>(writer));
  bind(std::make_shared<MultiEditTool>(writer));
  bind(std::make_shared<NotebookEditTool>(writer));
  bind(std::make_shared<DeleteRangeTool>(writer));
  bind(std::make_shared<MoveFileTool>(writer));
  bind(std::make_shared<WebFetchTool>(Proxy));
  bind(std::make_shared<DeleteSymbolTool>(writer));
  bind(std::make_shared<CodeIndexTool>(WorkDir, reader.forbidRoots));
  bind(std::make_shared<BashTool>(
      BashOptions{Sandbox, Sandbox.Shell, Guard, WorkDir, BashTimeout.count(), nullptr, SessionTemp, Paths}));

  std::vector<ToolPtr> out;
  for (ToolPtr& t : tool::Builtins()) {
    const std::string name = t->Name();
    if (!enabled.empty() && std::find(enabled.begin(), enabled.end(), name) == enabled.end()) continue;
    auto it = bound.find(name);
    out.push_back(it != bound.end() ? it->second : std::move(t));
  }
  return out;
}

void RegisterFileTools() { RegisterBuiltinTools(); }

std::vector<ToolPtr> ConfineWriters(const std::vector<std::string>& roots, const ManagedConfigPaths& managed,
                                    const SessionDataGuard& guard, const std::vector<std::string>& forbidRoots) {
  WriteConfinement c;
  c.roots = realRoots(roots);
  c.managed = managed;
  c.guard = guard;
  const WriterBinding b{c, "", nullptr, realRoots(forbidRoots)};
  return {std::make_shared<WriteFileTool>(b, nullptr), std::make_shared<EditFileTool>(b),
          std::make_shared<MultiEditTool>(b),          std::make_shared<NotebookEditTool>(b),
          std::make_shared<DeleteRangeTool>(b),        std::make_shared<MoveFileTool>(b),
          std::make_shared<DeleteSymbolTool>(b)};
}

ToolPtr ConfineBash(const SessionDataGuard& guard, const sandbox::Spec& sb, std::optional<Duration> timeout) {
  BashOptions o;
  o.Sandbox = sb;
  if (!sb.Shell.Path.empty()) o.Shell = sb.Shell;
  o.Guard = guard;
  o.TimeoutSeconds = timeout ? std::chrono::duration_cast<std::chrono::seconds>(*timeout).count() : 0;
  return std::make_shared<BashTool>(std::move(o));
}

ToolPtr ConfineGrep(const std::string& rgPath, const sandbox::Spec& sb, const std::vector<std::string>& forbidRoots) {
  return std::make_shared<GrepTool>(GrepBinding{ReaderBinding{"", nullptr, realRoots(forbidRoots)}, rgPath, sb, {}});
}

ToolPtr RebindBashWriteRoots(const ToolPtr& t, const std::vector<std::string>& roots) {
  auto* b = dynamic_cast<BashTool*>(t.get());
  if (!b || b->Options().Sandbox.Mode != "enforce") return nullptr;
  std::vector<std::string> real = realRoots(roots);
  if (real.empty()) return nullptr;
  BashOptions o = b->Options();
  o.Sandbox.WriteRoots = real;
  o.Sandbox.AppContainerWriteRoots = real;
  o.Sandbox.MinimalWrites = true;
  if (!o.Sandbox.OpenedWriteRoots.empty()) (void)sandbox::OpenWriteRoots(o.Sandbox, "");
  return std::make_shared<BashTool>(std::move(o));
}

ToolPtr BindSessionTemp(const ToolPtr& t, sessiontemp::Manager temp) {
  if (auto* b = dynamic_cast<BashTool*>(t.get())) {
    BashOptions o = b->Options();
    o.SessionTemp = std::move(temp);
    return std::make_shared<BashTool>(std::move(o));
  }
  if (auto* w = dynamic_cast<WriteFileTool*>(t.get())) return w->WithTemp(std::move(temp));
  if (auto* g = dynamic_cast<GrepTool*>(t.get())) return g->WithTemp(std::move(temp));
  if (auto* e = dynamic_cast<EditFileTool*>(t.get())) return e->WithTemp(std::move(temp));
  if (auto* m = dynamic_cast<MultiEditTool*>(t.get())) return m->WithTemp(std::move(temp));
  if (auto* n = dynamic_cast<NotebookEditTool*>(t.get())) return n->WithTemp(std::move(temp));
  if (auto* d = dynamic_cast<DeleteRangeTool*>(t.get())) return d->WithTemp(std::move(temp));
  if (auto* mv = dynamic_cast<MoveFileTool*>(t.get())) return mv->WithTemp(std::move(temp));
  if (auto* d = dynamic_cast<DeleteSymbolTool*>(t.get())) return d->WithTemp(std::move(temp));
  return nullptr;
}

std::vector<ToolPtr> ConfineReaders(const std::vector<std::string>& forbidRoots) {
  const ReaderBinding reader{"", nullptr, realRoots(forbidRoots)};
  return {std::make_shared<ReadFileTool>(reader, nullptr), std::make_shared<ListDirTool>(reader),
          std::make_shared<GlobTool>(reader), std::make_shared<CodeIndexTool>("", reader.forbidRoots)};
}

}  // namespace qm::tool::builtin
