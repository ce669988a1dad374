// Scripted controller services for tests: each answers through the function
// a test sets, or like the stand-in when it sets none.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/services/no_mcp_administration.h"
#include "control/services/no_memory_control.h"
#include "control/services/services.h"
#include "control/turns/skill_turn.h"

namespace qm::control {

// Stands in for the services around a turn, so a test can script one answer and leave the rest
// alone. Most overrides forward to a function field when it is set; otherwise they return an empty
// value, do nothing, or fail with a fixed message. Some have no field and answer the same way on
// every call. The fields are plain members without a lock, so a test should set them before
// another thread can call the fake. Only the slash sequence is atomic.
struct FakeMemory final : NoMemoryControl {
  std::function<std::vector<std::string>()> takePendingUpdates;
  std::function<std::string(std::string_view)> recall;
  std::function<void(std::string_view, std::string_view)> recordSuppressedRecall;
  std::function<Result<std::string>(std::string_view)> rememberProjectNote;
  std::function<std::string(std::string_view)> commandText;
  std::function<std::pair<std::vector<std::string>, std::vector<std::string>>()> completionData;

  void ClearAutoRemember() override {}
  // A non-empty answer changes the path through composeWithGoal: a fresh turn then skips Recall
  // and calls RecordSuppressedRecall instead.
  std::vector<std::string> TakePendingUpdates() override {
    // The empty vector is spelled out because a bare pair of braces cannot be an operand of the
    // conditional operator.
    return takePendingUpdates ? takePendingUpdates() : std::vector<std::string>{};
  }
  std::string Recall(std::string_view raw) override { return recall ? recall(raw) : ""; }
  void RecordSuppressedRecall(std::string_view q, std::string_view r) override {
    if (recordSuppressedRecall) recordSuppressedRecall(q, r);
  }
  // Fails unless scripted, so a test of a successful note must set rememberProjectNote.
  Result<std::string> RememberProjectNote(std::string_view note) override {
    if (rememberProjectNote) return rememberProjectNote(note);
    return Fail(Error::New("project memory is unavailable"));
  }
  std::string CommandText(std::string_view args) override { return commandText ? commandText(args) : ""; }
  std::pair<std::vector<std::string>, std::vector<std::string>> CompletionData() override {
    return completionData ? completionData() : std::pair<std::vector<std::string>, std::vector<std::string>>{};
  }
  // Refuses whatever the argument; no field can change this.
  bool AuthorizeAutoRemember(std::string_view) override { return false; }
  Error ForgetMemory(std::string_view) override { return Error::New("memory is not available in this build yet"); }
};

struct FakeExtensions final : ExtensionServices {
  std::function<Result<std::optional<std::string>>(const Context&, std::string_view)> intercept;
  // The scripted function sees only the context and the text; the dispatcher and the sink are
  // dropped, so it must capture a sink itself to emit anything.
  Result<std::optional<std::string>> InterceptInputReceive(const Context& ctx,
                                                          const std::shared_ptr<extension::dispatch::Dispatcher>&,
                                                          std::string_view text, event::Sink&) override {
    if (intercept) return intercept(ctx, text);
    // Passes the input through unchanged. The value is doubly wrapped because a successful result
    // holding nullopt means that an extension blocked the input. The string is a copy, so it does
    // not depend on the caller's view.
    return std::optional<std::string>(std::string(text));
  }
};

// The three lists are scripted separately and nothing keeps them consistent: a skill put in
// disabled still shows up in enabled if the test lists it there.
struct FakeSkills final : SkillCatalog {
  std::function<std::vector<skill::Skill>()> enabled, slash, disabled;
  std::function<std::string(std::string_view, const skill::Skill&)> render;

  std::vector<skill::Skill> Enabled() override { return enabled ? enabled() : std::vector<skill::Skill>{}; }
  std::vector<skill::Skill> Slash() override { return slash ? slash() : std::vector<skill::Skill>{}; }
  std::vector<skill::Skill> Disabled() override { return disabled ? disabled() : std::vector<skill::Skill>{}; }
  std::string Render(std::string_view args, const skill::Skill& s) override {
    // Unscripted rendering is the real one. The namespace is needed, since a plain Render here
    // would name this method and call itself without end.
    return render ? render(args, s) : skill::Render(args, s);
  }
};

// One object serves both interfaces, so a test can pass the same fake for skill commands and for
// subagent turns.
struct FakeSkillCommands final : SkillCommandServices, SubagentSkillTurns {
  std::function<Error(std::string_view, std::string_view, bool)> setEnabled;
  skill::SubagentRunner runner;
  std::atomic<uint64_t> sequence{0};

  std::vector<skill::Skill> AllSkills() override { return {}; }
  // Every name counts as enabled, even though AllSkills lists none and SetEnabled records nothing
  // here.
  bool SkillEnabled(std::string_view) override { return true; }
  SkillOverride SkillOverrideScope(std::string_view) override { return {}; }
  bool ImplicitInvocationEnabled() override { return true; }
  Error SetEnabled(std::string_view name, std::string_view scope, bool on) override {
    return setEnabled ? setEnabled(name, scope, on) : Error::New("skills are unavailable");
  }
  Error ClearOverride(std::string_view, std::string_view) override { return Error::New("skills are unavailable"); }
  // Create, Update and Delete fail as a session without a writable store would, with a message
  // different from the one for enabling and overrides.
  Result<std::string> Create(std::string_view, std::string_view, std::string_view) override {
    return Fail(Error::New("no writable skill store in this session"));
  }
  Error Update(std::string_view, std::string_view, std::string_view) override {
    return Error::New("no writable skill store in this session");
  }
  Error Delete(std::string_view, std::string_view) override {
    return Error::New("no writable skill store in this session");
  }
  // Runs nothing and reports nothing, so a test cannot see from this fake that a slash subagent
  // was asked for.
  void RunSubagentSlash(std::string_view, std::string_view, std::string_view, const skill::Skill&) override {}
  skill::SubagentRunner SubagentRunner() override { return runner; }
  // The same runner as SubagentRunner, so a test cannot tell from the runner which of the two was
  // requested.
  skill::SubagentRunner ReadOnlySubagentRunner() override { return runner; }
  skill::Skill PrepareSkill(const skill::Skill& s) override { return s; }
  std::optional<tool::Profile> SkillProfile(const skill::Skill&) override { return std::nullopt; }
  // Increments before returning, so the first call gives 1 and the next 2. Being atomic, it gives
  // concurrent callers different numbers.
  uint64_t NextSlashSequence() override { return ++sequence; }
};

// Overrides just the host lookup and the connect call; everything else is inherited from
// NoMCPServices.
struct FakeMCP final : NoMCPServices {
  std::function<std::optional<plugin::HostView>()> host;
  std::function<Result<int>(std::string_view)> connect;

  std::optional<plugin::HostView> Host() override { return host ? host() : std::nullopt; }
  Result<int> ConnectConfiguredMCPServer(std::string_view name) override {
    if (connect) return connect(name);
    // Naming the base class bypasses virtual dispatch; an unqualified call would come back to this
    // override.
    return NoMCPServices::ConnectConfiguredMCPServer(name);
  }
};

// The two functions are independent: scripting the prompt leaves the overview failing, and the
// reverse.
struct FakeDocs final : DocsServices {
  std::function<Result<std::string>(const Context&, std::string_view)> prompt;
  std::function<Result<std::string>(std::string_view, std::string_view)> overview;

  Result<std::string> CommandPrompt(const Context& ctx, std::string_view q) override {
    if (prompt) return prompt(ctx, q);
    return Fail(Error::New("product documentation is unavailable"));
  }
  Result<std::string> CommandOverview(std::string_view lang, std::string_view word) override {
    if (overview) return overview(lang, word);
    return Fail(Error::New("product documentation is unavailable"));
  }
};

// Holds plain data in place of a function. Detect returns a copy, so repeated calls give the same
// list until the test changes it.
struct FakeModules final : ProjectModules {
  std::vector<std::string> modules;
  std::vector<std::string> Detect() override { return modules; }
};

// A scripted function can also return a failure of its own, which is passed on unchanged in place
// of the default message.
struct FakePlugins final : PluginTexts {
  std::function<Result<std::string>()> list;
  std::function<Result<std::string>(std::string_view)> show;
  Result<std::string> ListText() override {
    if (list) return list();
    return Fail(Error::New("plugin packages are unavailable"));
  }
  Result<std::string> ShowText(std::string_view name) override {
    if (show) return show(name);
    return Fail(Error::New("plugin packages are unavailable"));
  }
};

// The caller's sink is passed on, so a scripted rescue can emit events to it. Without one the call
// leaves no trace.
struct FakeRescue final : LegacyRescue {
  std::function<void(std::string_view, const event::SinkPtr&)> rescue;
  void Rescue(std::string_view args, const event::SinkPtr& sink) override {
    if (rescue) rescue(args, sink);
  }
};

struct FakeRefs final : ReferenceServices {
  std::function<std::vector<std::string>()> serverNames;
  std::function<Result<std::string>(const Context&, std::string_view, std::string_view)> readResource;
  std::function<std::optional<std::pair<std::vector<RefInstructionDoc>, std::string>>()> currentMemory;
  std::function<std::pair<std::vector<RefInstructionDoc>, std::vector<std::string>>(
      std::string_view, std::string_view, std::string_view)>
      resolveInstructions;
  std::function<std::string(const std::vector<RefInstructionDoc>&)> instructionBlock;
  std::function<void(std::string_view, std::string_view)> registerOutsideFolder;

  std::vector<std::string> ServerNames() override { return serverNames ? serverNames() : std::vector<std::string>{}; }
  // Fails for any server when unscripted, even one that serverNames lists; a test of a readable
  // resource sets both.
  Result<std::string> ReadResource(const Context& ctx, std::string_view server, std::string_view uri) override {
    if (readResource) return readResource(ctx, server, uri);
    return Fail(Error::New("no MCP servers connected"));
  }
  std::optional<std::pair<std::vector<RefInstructionDoc>, std::string>> CurrentMemory() override {
    // nullopt says there is no current memory, which differs from a scripted pair whose document
    // list is empty.
    return currentMemory ? currentMemory() : std::nullopt;
  }
  std::pair<std::vector<RefInstructionDoc>, std::vector<std::string>> ResolveInstructions(
      std::string_view root, std::string_view target, std::string_view user) override {
    if (resolveInstructions) return resolveInstructions(root, target, user);
    // Gives a pair of two empty vectors: no documents and no strings.
    return {};
  }
  std::string InstructionBlock(const std::vector<RefInstructionDoc>& docs) override {
    return instructionBlock ? instructionBlock(docs) : "";
  }
  // Returns nothing, so a test that checks registrations must capture the token and folder in its
  // function, copying them if it keeps them beyond the call.
  void RegisterOutsideFolder(std::string_view token, std::string_view folder) override {
    if (registerOutsideFolder) registerOutsideFolder(token, folder);
  }
};

}  // namespace qm::control
