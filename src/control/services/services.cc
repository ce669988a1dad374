// The stand-ins of the services whose subsystems are not built yet. Each
// does nothing, or answers that its feature is unavailable, and says which
// subsystem it waits for.
#include "control/services/services.h"

#include "control/services/auto_start.h"
#include "control/services/no_mcp_administration.h"
#include "control/services/no_memory_control.h"

namespace qm::control {
namespace {

// NoMemoryControl has to cover the pure functions not overridden here, or WaitingServices could
// not build this class. Lookups give empty results, while RememberProjectNote and ForgetMemory
// return errors, so a caller does not take a note as stored or a memory as forgotten.
class waitingMemory final : public NoMemoryControl {
 public:
  // The non-empty name is what makes WaitingList report this slot; the default in Service is empty
  // and counts as a real implementation.
  std::string_view WaitsFor() const override { return "memory services"; }
  void ClearAutoRemember() override {}
  std::vector<std::string> TakePendingUpdates() override { return {}; }
  std::string Recall(std::string_view) override { return {}; }
  void RecordSuppressedRecall(std::string_view, std::string_view) override {}
  Result<std::string> RememberProjectNote(std::string_view) override {
    return Fail(Error::New("project memory is unavailable"));
  }
  std::string CommandText(std::string_view) override { return "memory: unavailable"; }
  std::pair<std::vector<std::string>, std::vector<std::string>> CompletionData() override { return {}; }
  // False means that no remember call gets a claim to go through by itself.
  bool AuthorizeAutoRemember(std::string_view) override { return false; }
  Error ForgetMemory(std::string_view) override { return Error::New("memory is not available in this build yet"); }
};

// Routing is an addition to the turn, so its absence must not cost the turn its text.
class waitingCapabilities final : public CapabilityRouting {
 public:
  std::string_view WaitsFor() const override { return "capability routing"; }
  // Hands back the composed text and not the raw input; an empty result here would lose what the
  // user sent.
  std::string WithCapabilityRoute(const Context&, std::string_view text, std::string_view, std::string_view) override {
    return std::string(text);
  }
};

// The three lists are empty, yet Render does its full work: skill::Render needs only the arguments
// and the skill passed in, not a loaded set.
class waitingSkillCatalog final : public SkillCatalog {
 public:
  std::string_view WaitsFor() const override { return "skill store"; }
  std::vector<skill::Skill> Enabled() override { return {}; }
  std::vector<skill::Skill> Slash() override { return {}; }
  std::vector<skill::Skill> Disabled() override { return {}; }
  std::string Render(std::string_view args, const skill::Skill& s) override { return skill::Render(args, s); }
};

// Questions get neutral answers and changes get errors. The file operations word their error
// differently from the switch operations, so a message tells which kind of call was refused.
class waitingSkillCommands final : public SkillCommandServices {
 public:
  std::string_view WaitsFor() const override { return "skills services"; }
  std::vector<skill::Skill> AllSkills() override { return {}; }
  // Any name counts as on, since there are no switches or disabled list to consult. This does not
  // make a skill appear: AllSkills is still empty.
  bool SkillEnabled(std::string_view) override { return true; }
  // The default value reads as scope "global" with found false, which is how "no switch names it"
  // is told.
  SkillOverride SkillOverrideScope(std::string_view) override { return {}; }
  bool ImplicitInvocationEnabled() override { return false; }
  Error SetEnabled(std::string_view, std::string_view, bool) override { return Error::New("skills are unavailable"); }
  Error ClearOverride(std::string_view, std::string_view) override { return Error::New("skills are unavailable"); }
  Result<std::string> Create(std::string_view, std::string_view, std::string_view) override {
    return Fail(Error::New("no writable skill store in this session"));
  }
  Error Update(std::string_view, std::string_view, std::string_view) override {
    return Error::New("no writable skill store in this session");
  }
  Error Delete(std::string_view, std::string_view) override {
    return Error::New("no writable skill store in this session");
  }
  // Returns nothing and starts no turn, so the caller gets no sign that the skill was not run.
  void RunSubagentSlash(std::string_view, std::string_view, std::string_view, const skill::Skill&) override {}
};

// Only the name is given here; NoMCPServices answers everything else that MCPServices asks for.
class waitingMCP final : public NoMCPServices {
 public:
  std::string_view WaitsFor() const override { return "MCP administration"; }
};

// Both commands fail with the same text, so a prompt and an overview are refused alike.
class waitingDocs final : public DocsServices {
 public:
  std::string_view WaitsFor() const override { return "product documentation"; }
  Result<std::string> CommandPrompt(const Context&, std::string_view) override {
    return Fail(Error::New("product documentation is unavailable"));
  }
  Result<std::string> CommandOverview(std::string_view, std::string_view) override {
    return Fail(Error::New("product documentation is unavailable"));
  }
};

// An empty list reads the same as a project in which no modules were found.
class waitingModules final : public ProjectModules {
 public:
  std::string_view WaitsFor() const override { return "project module detection"; }
  std::vector<std::string> Detect() override { return {}; }
};

// Errors are used instead of empty text, which could pass for a home folder without packages.
class waitingPlugins final : public PluginTexts {
 public:
  std::string_view WaitsFor() const override { return "plugin package commands"; }
  Result<std::string> ListText() override { return Fail(Error::New("plugin packages are unavailable")); }
  Result<std::string> ShowText(std::string_view) override { return Fail(Error::New("plugin packages are unavailable")); }
};

// Rescue has no return value, so the sink is the one way to tell the user that nothing was
// rescued.
class waitingRescue final : public LegacyRescue {
 public:
  std::string_view WaitsFor() const override { return "legacy data rescue"; }
  void Rescue(std::string_view, const event::SinkPtr& sink) override {
    // Without a sink there is nobody to tell, and the Emit below would go through a null pointer.
    if (!sink) return;
    event::Event e;
    e.Kind = event::Kind::kNotice;
    e.Text = "migration rescue: unavailable";
    sink->Emit(std::move(e));
  }
};

// Resource reads fail with an error, while the instruction lookups come back empty, so reference
// resolution can go on without them.
class waitingRefs final : public ReferenceServices {
 public:
  std::string_view WaitsFor() const override { return "reference services"; }
  std::vector<std::string> ServerNames() override { return {}; }
  Result<std::string> ReadResource(const Context&, std::string_view, std::string_view) override {
    return Fail(Error::New("no MCP servers connected"));
  }
  // nullopt says that there is no memory set at all, which differs from a set that holds no
  // documents.
  std::optional<std::pair<std::vector<RefInstructionDoc>, std::string>> CurrentMemory() override {
    return std::nullopt;
  }
  std::pair<std::vector<RefInstructionDoc>, std::vector<std::string>> ResolveInstructions(std::string_view,
                                                                                          std::string_view,
                                                                                          std::string_view) override {
    return {};
  }
  std::string InstructionBlock(const std::vector<RefInstructionDoc>&) override { return {}; }
  void RegisterOutsideFolder(std::string_view, std::string_view) override {}
};

}  // namespace

ControllerServices WaitingServices() {
  return ControllerServices{
      .Memory = std::make_shared<waitingMemory>(),
      .Extensions = NewExtensionInput(),
      .Skills = std::make_shared<waitingSkillCatalog>(),
      .SkillCommands = std::make_shared<waitingSkillCommands>(),
      .MCP = std::make_shared<waitingMCP>(),
      .Docs = std::make_shared<waitingDocs>(),
      .Modules = std::make_shared<waitingModules>(),
      .Plugins = std::make_shared<waitingPlugins>(),
      .Rescue = std::make_shared<waitingRescue>(),
      .Refs = std::make_shared<waitingRefs>(),
      .Capabilities = std::make_shared<waitingCapabilities>(),
      .AutoStart = StartQueuedAtOnce(),
  };
}

std::vector<std::string> WaitingList(const ControllerServices& s) {
  std::vector<std::string> out;
  auto add = [&](std::string_view slot, const Service& service) {
    // WaitsFor returns a view, so its text is copied into the result, which then does not depend
    // on the service living on.
    if (auto w = service.WaitsFor(); !w.empty()) out.push_back(std::string(slot) + ": " + std::string(w));
  };
  add("Memory", *s.Memory);
  add("Extensions", *s.Extensions);
  add("Skills", *s.Skills);
  add("SkillCommands", *s.SkillCommands);
  add("MCP", *s.MCP);
  add("Docs", *s.Docs);
  add("Modules", *s.Modules);
  add("Plugins", *s.Plugins);
  add("Rescue", *s.Rescue);
  add("Refs", *s.Refs);
  add("Capabilities", *s.Capabilities);
  return out;
}

}  // namespace qm::control
