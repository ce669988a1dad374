// The controller's reads of what the runtime was assembled with: the slash
// commands and the slash_command tool built from them, the MCP host and tool
// schemas, the wallet balance, the workspace write lease, and the report and
// repair of a user configuration file that does not parse.
#include "command/slash_tool.h"
#include "config/edit_load.h"
#include "config/well_known.h"
#include "control/controller.h"
#include "json/writer.h"
#include "text/strings.h"

namespace qm::control {

// Only the path is written unconditionally; a line of 0 and empty strings are left out. If the
// writer fails, an empty object keeps the result valid JSON.
std::string ConfigProblemJSON(const ConfigProblem& p) {
  json::Writer w;
  w.BeginObject().KeyString("path", p.Path);
  if (p.Line != 0) w.KeyInt("line", p.Line);
  w.KeyStringOmitEmpty("key", p.Key)
      .KeyStringOmitEmpty("excerpt", p.Excerpt)
      .KeyStringOmitEmpty("repair", p.Repair)
      .KeyStringOmitEmpty("recovered", p.Recovered)
      .KeyStringOmitEmpty("detail", p.Detail);
  w.EndObject();
  auto out = std::move(w).Finish();
  return out ? *out : std::string("{}");
}

// A null pointer means there is nothing to report. Detail takes the full message of the error.
std::optional<ConfigProblem> ConfigProblemOf(const config::UnparsedFile* u) {
  if (!u) return std::nullopt;
  return ConfigProblem{u->Path, u->Line, u->Key, u->Excerpt, u->Repair, u->Recovered, u->Error()};
}

// Also finds a report that is the cause of another error, such as a refused save.
std::optional<ConfigProblem> ConfigProblemFromError(const Error& err) {
  return ConfigProblemOf(As<config::UnparsedFile>(err));
}

// Stores the assembled commands the same way a reload does, so they can be read before the first
// ReloadCommands.
void Controller::initQueries(const ControllerOptions& o) {
  tools_ = o.Tools;
  balance_ = o.Balance;
  workspaceLease_ = o.WorkspaceLease;
  SetCustomCommands(o.Commands);
}

std::optional<plugin::HostView> Controller::Host() const {
  return services_.MCP->Host();
}

std::vector<provider::ToolSchema> Controller::ToolSchemas() const {
  return tools_ ? tools_->Schemas() : std::vector<provider::ToolSchema>{};
}

std::pair<bool, bool> Controller::WorkspaceLeaseState() const {
  auto s = workspacelease::StateOf(workspaceLease_.get());
  return {s.Acquired, s.Waiting};
}

// Without a balance source the call succeeds with an empty optional, which differs from an error.
// The request is bounded to 12 seconds.
Result<std::optional<billing::Balance>> Controller::Balance(const Context& ctx) {
  if (!balance_) return std::optional<billing::Balance>{};
  auto [limited, cancel] = WithTimeout(ctx, std::chrono::seconds(12));
  auto got = balance_->Get(limited);
  cancel();
  return got;
}

// Reads the file anew on each call, so a repaired file stops being reported at once.
std::optional<ConfigProblem> Controller::ConfigProblem() const {
  const std::string path = config::userConfigPath();
  if (path.empty()) return std::nullopt;
  const config::Config cfg = config::loadForEdit(path, true);
  return ConfigProblemOf(config::Unparsed(cfg));
}

Result<std::string> Controller::RepairConfigFile() { return config::RepairUnparsedConfig(config::userConfigPath()); }

// A cancelled context returns before anything changes. An error from loading does not stop the
// reload: the commands that did load are installed, and the error is returned at the end.
Error Controller::ReloadCommands(const Context& ctx) {
  if (Error err = ctx.Err()) return err;
  std::vector<command::Root> roots;
  for (const auto& r : config::CommandRootsForRoot(workspaceRoot_)) roots.push_back({r.Path, r.Plugin});
  auto [commands, err] = command::LoadRoots(roots);
  std::vector<command::SlashEntry> entries;
  auto cfg = loadWorkspaceConfig();
  // The skill set's switch: without implicit invocation the model gets the commands alone.
  if (!cfg || cfg->ImplicitSkillInvocationEnabled()) {
    for (const auto& s : slashSkillList()) {
      // The entry lives on in the tool, so it holds the skill by copy and the controller only
      // weakly; once the controller is gone, the skill is rendered without it.
      entries.push_back(
          {s.SlashName(), s.Description, "", [self = weak_from_this(), s](const std::vector<std::string>& args) {
             auto c = self.lock();
             const std::string joined = text::Join(args, " ");
             return c ? c->renderSkill(joined, s) : skill::Render(joined, s);
           }});
    }
  }
  // Hidden commands stay out of the tool but remain in the stored list, where CustomCommand still
  // finds them.
  for (const auto& c : commands)
    if (!c.Hidden) entries.push_back(command::EntryForCommand(c));
  if (tools_) tools_->Add(command::NewSlashCommandTool(entries));
  // Comes last because the loop above still reads the commands that are moved away here.
  SetCustomCommands(std::move(commands));
  return err;
}

}  // namespace qm::control
