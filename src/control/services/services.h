// The collaborators a controller is given at construction that other parts
// of the runtime own: memory, extensions, the skill set, MCP, product docs,
// plugin packages, the legacy rescue and the reference services. Each one
// is required: the assembly passes a real implementation, or, where the
// owning subsystem is not built yet, a named stand-in whose WaitsFor says
// which subsystem it waits for. Everything a turn or a command needs of the
// controller itself is a direct call on the controller.
//
//   ControllerServices s = WaitingServices();
//   s.Skills = std::make_shared<MySkills>(store);
//   auto c = control::New({s, .Sink = sink});
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/services/mcp_admin.h"
#include "control/services/memory_control.h"
#include "event/sink.h"
#include "plugin/prompts.h"
#include "skill/skill.h"

namespace qm::extension::dispatch {
class Dispatcher;
}

namespace qm::control {

class AutoStartHold;  // auto_start.h

// The root of every service: a stand-in names the subsystem it waits for.
class Service {
 public:
  virtual ~Service() = default;
  // "" for a real implementation.
  virtual std::string_view WaitsFor() const { return {}; }
};

// A service slot that cannot be left out: it has no default and refuses null.
template <typename T>
class Required {
 public:
  Required(std::shared_ptr<T> p) : p_(std::move(p)) {  // NOLINT(google-explicit-constructor)
    if (!p_) throw std::invalid_argument("a required controller service is missing");
  }
  template <typename U>
  Required(std::shared_ptr<U> p) : Required(std::shared_ptr<T>(std::move(p))) {}  // NOLINT
  T* operator->() const { return p_.get(); }
  T& operator*() const { return *p_; }
  const std::shared_ptr<T>& get() const { return p_; }

 private:
  std::shared_ptr<T> p_;
};

// The memory services: auto-remember, pending updates, recall, quick notes,
// /memory, and the memory control the routes and commands use.
class MemoryServices : public Service, public MemoryControl {
 public:
  virtual void ClearAutoRemember() = 0;
  virtual std::vector<std::string> TakePendingUpdates() = 0;
  // The rendered recall block for a fresh turn's raw input ("" for none).
  virtual std::string Recall(std::string_view raw_input) = 0;
  virtual void RecordSuppressedRecall(std::string_view query, std::string_view reason) = 0;
  // Appends a note to the project memory document; the document's path.
  virtual Result<std::string> RememberProjectNote(std::string_view note) = 0;
  virtual std::string CommandText(std::string_view args) = 0;
  // (ids and names of the live facts, archive paths of the archived ones).
  virtual std::pair<std::vector<std::string>, std::vector<std::string>> CompletionData() = 0;
  // Asks the remember policy about a remember call's exact argument bytes: a
  // low-risk call gets a one-use claim for this turn (true), any other
  // loses the claims it had.
  virtual bool AuthorizeAutoRemember(std::string_view raw_arguments) = 0;
};

// Extensions' hold on input.
class ExtensionServices : public Service {
 public:
  // The input as the runtime's interceptors leave it (unchanged without a
  // dispatcher); nullopt when one blocked it, which notices has been told.
  virtual Result<std::optional<std::string>> InterceptInputReceive(
      const Context& ctx, const std::shared_ptr<extension::dispatch::Dispatcher>& dispatcher, std::string_view text,
      event::Sink& notices) = 0;
};

// The extension runtime's hold on input: each fresh input passes the
// "input.receive" interceptors of the runtime's dispatcher.
std::shared_ptr<ExtensionServices> NewExtensionInput();

// Capability routing of a fresh turn: the capabilities the turn's text asks
// for are seeded into the agents' ledgers and named in a block before it.
class CapabilityRouting : public Service {
 public:
  // The route block, two line feeds and the composed text; the composed text
  // alone when nothing is routed. The preset is the session's agent preset.
  virtual std::string WithCapabilityRoute(const Context& ctx, std::string_view composed, std::string_view raw_input,
                                          std::string_view agent_preset) = 0;
};

// The loaded skill set.
class SkillCatalog : public Service {
 public:
  virtual std::vector<skill::Skill> Enabled() = 0;
  // The skills invocable as slash commands.
  virtual std::vector<skill::Skill> Slash() = 0;
  virtual std::vector<skill::Skill> Disabled() = 0;
  virtual std::string Render(std::string_view args, const skill::Skill& s) = 0;
};

// Where a skill's switch was set: "global" or "project"; found is false
// (and scope "global") when no switch names it.
struct SkillOverride {
  std::string scope{"global"};
  bool found = false;
};

// What the skill commands ask, change or start: every installed skill, the
// per-workspace switches and the skill files themselves.
class SkillCommandServices : public Service {
 public:
  // Every installed skill, switched off ones included.
  virtual std::vector<skill::Skill> AllSkills() = 0;
  // Whether the skill is on in this workspace: its switches, else the
  // configuration's disabled list.
  virtual bool SkillEnabled(std::string_view name) = 0;
  virtual SkillOverride SkillOverrideScope(std::string_view name) = 0;
  // Whether the model may invoke skills by itself ([skills] disable_implicit_invocation unset).
  virtual bool ImplicitInvocationEnabled() = 0;
  // scope: "project" or "global". The name must be an installed skill's, in any letter case.
  virtual Error SetEnabled(std::string_view name, std::string_view scope, bool enabled) = 0;
  virtual Error ClearOverride(std::string_view name, std::string_view scope) = 0;
  // scope: a skill scope ("project", "global", ...); the new file's path.
  virtual Result<std::string> Create(std::string_view name, std::string_view scope, std::string_view content) = 0;
  virtual Error Update(std::string_view name, std::string_view scope, std::string_view content) = 0;
  virtual Error Delete(std::string_view name, std::string_view scope) = 0;
  // Runs a sub-agent skill with the task as a turn.
  virtual void RunSubagentSlash(std::string_view task, std::string_view command, std::string_view display,
                                const skill::Skill& s) = 0;
};

// The runtime's MCP servers: the host's lists and their administration.
class MCPServices : public Service, public MCPAdministration {
 public:
  // A copy of the host's lists; nullopt without a host.
  virtual std::optional<plugin::HostView> Host() = 0;
  // Connect and reconnect for the user: a workspace's server not yet
  // approved asks the launch approver that ctx carries.
  virtual Result<int> ConnectConfiguredMCPServerAsking(const Context& ctx, std::string_view name) = 0;
  virtual Result<int> ReconnectMCPServerAsking(const Context& ctx, std::string_view name) = 0;
};

// The product documents behind /docs.
class DocsServices : public Service {
 public:
  virtual Result<std::string> CommandPrompt(const Context& ctx, std::string_view question) = 0;
  virtual Result<std::string> CommandOverview(std::string_view language, std::string_view word) = 0;
};

// The module folders of the project /plan-exec routes plan steps by.
class ProjectModules : public Service {
 public:
  virtual std::vector<std::string> Detect() = 0;
};

// The plugin packages of the home folder.
class PluginTexts : public Service {
 public:
  virtual Result<std::string> ListText() = 0;
  virtual Result<std::string> ShowText(std::string_view name) = 0;
};

// The legacy data rescue; it reports on the sink itself.
class LegacyRescue : public Service {
 public:
  virtual void Rescue(std::string_view args, const event::SinkPtr& sink) = 0;
};

// An instruction document as a reference block names it.
struct RefInstructionDoc {
  std::string Path;
  std::string Body;
};

// What reference resolution needs of MCP and memory, and the file tools'
// read roots an outside folder joins.
class ReferenceServices : public Service {
 public:
  virtual std::vector<std::string> ServerNames() = 0;
  virtual Result<std::string> ReadResource(const Context& ctx, std::string_view server, std::string_view uri) = 0;
  // The instruction documents of the memory set in the system prompt and its
  // user folder; nullopt without a memory set.
  virtual std::optional<std::pair<std::vector<RefInstructionDoc>, std::string>> CurrentMemory() = 0;
  // The instruction documents that apply to a folder (root, target, user
  // folder) with their diagnostics' messages.
  virtual std::pair<std::vector<RefInstructionDoc>, std::vector<std::string>> ResolveInstructions(
      std::string_view root, std::string_view target, std::string_view user_dir) = 0;
  virtual std::string InstructionBlock(const std::vector<RefInstructionDoc>& docs) = 0;
  // Registers an outside folder with the file tools under its token.
  virtual void RegisterOutsideFolder(std::string_view token, std::string_view folder) = 0;
};

struct ControllerServices {
  Required<MemoryServices> Memory;
  Required<ExtensionServices> Extensions;
  Required<SkillCatalog> Skills;
  Required<SkillCommandServices> SkillCommands;
  Required<MCPServices> MCP;
  Required<DocsServices> Docs;
  Required<ProjectModules> Modules;
  Required<PluginTexts> Plugins;
  Required<LegacyRescue> Rescue;
  Required<ReferenceServices> Refs;
  Required<CapabilityRouting> Capabilities;
  // Asked before a queued message starts by itself: the owner of the
  // runtime may replace it first (StartQueuedAtOnce where none does).
  Required<AutoStartHold> AutoStart;
};

// Every service as its stand-in (tests, and the start of an assembly).
ControllerServices WaitingServices();

// "<slot>: <subsystem>" for every slot filled by a stand-in, in slot order.
std::vector<std::string> WaitingList(const ControllerServices& services);

}  // namespace qm::control
