// Management commands: slash lines that list or switch parts of the runtime
// (models, providers, skills, hooks, MCP servers, plugin packages) and answer
// with one notice instead of starting a turn.
#include "config/catalog/catalog_capability.h"
#include "config/load.h"
#include "config/model_selection.h"
#include "config/storage.h"
#include "control/commands/command_catalog.h"
#include "hook/runner.h"
#include "i18n/messages.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::control {
namespace {

// Lines joined with line breaks, no trailing one.
std::string joinLines(const std::vector<std::string>& lines) { return text::Join(lines, "\n"); }

// The command word removed from the front of the input, trimmed.
std::string restOfLine(std::string_view input, std::string_view word) {
  // Trimming comes first because the word is only removed at the very front. "  /memory  show  x"
  // without "/memory" becomes "show  x": the outer blanks go, the inner ones stay.
  std::string_view s = text::TrimSpace(input);
  if (s.starts_with(word)) s.remove_prefix(word.size());
  return text::Trimmed(s);
}

// Chat models, else the listed models, else the single model.
std::vector<std::string> providerModels(const config::ProviderEntry& p) {
  auto models = config::ChatModelList(p);
  if (models.empty()) models = p.Models;
  if (models.empty() && !p.Model.empty()) models.push_back(p.Model);
  return models;
}

}  // namespace

Result<config::Config> CommandCatalog::loadWorkspaceConfig() const {
  // An empty root becomes ".", the process's current folder.
  return config::loadForRoot(workspaceRoot_.empty() ? "." : workspaceRoot_, false);
}

std::string CommandCatalog::modelListText() const {
  const auto& m = i18n::Active();
  auto cfg = loadWorkspaceConfig();
  // The list functions return plain text, so a configuration error becomes the answer itself
  // rather than a failure for the caller to handle.
  if (!cfg) return msgf(m.ModelListFailedFmt, cfg.error().Message());
  std::vector<std::string> lines = {msgf(m.ListModelsHeaderFmt, label_)};
  for (const auto& p : cfg->Providers) {
    // Providers that are not configured are left out, and one without chat models adds no line.
    if (!config::Configured(&p)) continue;
    for (const auto& model : config::ChatModelList(p)) lines.push_back("  " + p.Name + "/" + model);
  }
  lines.emplace_back(m.ListModelsHint);
  return joinLines(lines);
}

std::string CommandCatalog::providerListText() const {
  const auto& m = i18n::Active();
  auto cfg = loadWorkspaceConfig();
  if (!cfg) return msgf(m.ProviderFailedFmt, cfg.error().Message());
  // The active provider is the first word of the label: with the label "acme fast", the provider
  // named "acme" gets the mark. An empty label marks none.
  auto labelWords = text::Fields(label_);
  std::string active = labelWords.empty() ? "" : std::string(labelWords[0]);
  std::vector<std::string> lines = {std::string(m.ProviderListHeader)};
  for (const auto& p : cfg->Providers) {
    if (!config::Configured(&p)) continue;
    // The fallbacks follow the order of providerModels, so the number agrees with the models that
    // "/provider name" finds. No chat models but three listed ones count as 3; with both lists
    // empty, a single set model counts as 1.
    size_t count = config::ChatModelList(p).size();
    if (count == 0) count = p.Models.size();
    if (count == 0) count = p.Model.empty() ? 0 : 1;
    lines.push_back(fmt::format("  {} — {} models{}", p.Name, count, p.Name == active ? " (active)" : ""));
  }
  lines.emplace_back(m.ProviderListHint);
  return joinLines(lines);
}

// Nothing is switched here: the answer only tells which models the provider has, written as
// "name/model".
std::string CommandCatalog::providerSwitchText(std::string_view name) const {
  const auto& m = i18n::Active();
  auto cfg = loadWorkspaceConfig();
  if (!cfg) return msgf(m.ProviderFailedFmt, cfg.error().Message());
  // Points into cfg, which has to stay alive until the last use of the entry below.
  const config::ProviderEntry* found = nullptr;
  for (const auto& p : cfg->Providers) {
    // An entry that is not configured is passed over, so naming it gives the same answer as an
    // unknown provider.
    if (p.Name == name && config::Configured(&p)) {
      found = &p;
      break;
    }
  }
  if (!found) return msgf(m.ProviderUnknownFmt, text::Quote(name));
  auto models = providerModels(*found);
  if (models.empty()) return msgf(m.ProviderNoModelsFmt, name);
  if (models.size() == 1) return msgf(m.ProviderOneModelFmt, name, models[0], name, models[0]);
  std::vector<std::string> lines = {msgf(m.ProviderModelsFmt, name, models.size())};
  for (const auto& model : models) lines.push_back("  " + std::string(name) + "/" + model);
  lines.push_back(msgf(m.ProviderModelsHintFmt, name));
  return joinLines(lines);
}

std::string CommandCatalog::skillListText() const {
  const auto& m = i18n::Active();
  auto skills = services_.Skills->Enabled();
  if (skills.empty()) return std::string(m.ListSkillsNone);
  std::vector<std::string> lines = {msgf(m.ListSkillsHeaderFmt, skills.size())};
  // Sub-agent skills carry a marker after their name; the others have nothing between name and
  // dash.
  for (const auto& s : skills)
    lines.push_back(fmt::format("  /{}{} — {}", s.Name, s.RunAs == "subagent" ? " \U0001F9EC" : "", s.Description));
  return joinLines(lines);
}

std::string CommandCatalog::hookListText() const {
  const auto& m = i18n::Active();
  const auto& runner = hooks_;
  // A missing runner reads as an empty hook list and gets the same answer.
  auto hooks = runner ? runner->Hooks() : std::vector<hook::ResolvedHook>{};
  if (hooks.empty()) return std::string(m.ListHooksNone);
  std::vector<std::string> lines = {msgf(m.ListHooksHeaderFmt, hooks.size())};
  // An empty match is shown as "*", so the column is never blank.
  for (const auto& h : hooks)
    lines.push_back(fmt::format("  {} [{}] {} — {}", h.Event, h.Scope, h.Match.empty() ? "*" : h.Match, h.Command));
  return joinLines(lines);
}

std::string CommandCatalog::mcpListText() const {
  const auto& m = i18n::Active();
  auto host = services_.MCP->Host();
  // Without a host both lists are empty, which gives the same answer as a host with no servers and
  // no failures.
  std::vector<std::string> names = host ? host->ServerNames : std::vector<std::string>{};
  std::vector<plugin::Failure> failures = host ? host->Failures : std::vector<plugin::Failure>{};
  if (names.empty() && failures.empty()) return std::string(m.ListMcpNone);
  std::vector<std::string> lines;
  if (!names.empty()) {
    lines.emplace_back(m.ListMcpHeader);
    for (const auto& n : names) lines.push_back("  " + n);
  }
  if (!failures.empty()) {
    // The blank line separates the two blocks, so it is added only when servers were listed above
    // the failures.
    if (!lines.empty()) lines.emplace_back();
    lines.emplace_back(m.McpFailuresHeader);
    for (const auto& f : failures) lines.push_back(fmt::format("  {} ({}): {}", f.Name, f.Transport, f.Error));
  }
  return joinLines(lines);
}

std::vector<std::string> CommandCatalog::ConfiguredMCPNames() const {
  auto cfg = loadWorkspaceConfig();
  std::vector<std::string> out;
  // A configuration that fails to load gives an empty list and no error, and DisconnectedMCPNames
  // is then empty as well.
  if (!cfg) return out;
  for (const auto& p : cfg->Plugins) out.push_back(p.Name);
  return out;
}

std::vector<std::string> CommandCatalog::DisconnectedMCPNames() const {
  auto host = services_.MCP->Host();
  std::vector<std::string> out;
  // The loop runs over a fresh list made for this call, so its names can be moved out.
  for (auto& name : ConfiguredMCPNames()) {
    // Without a host, every configured server counts as disconnected.
    bool connected =
        host && std::find(host->ServerNames.begin(), host->ServerNames.end(), name) != host->ServerNames.end();
    if (!connected) out.push_back(std::move(name));
  }
  return out;
}

bool CommandCatalog::managementNotice(std::string_view input) {
  const auto& m = i18n::Active();
  auto words = text::Fields(input);
  if (words.empty()) return false;
  std::string_view cmd = words[0];
  // The subcommand is lowered but the command word is not: "/hooks LIST" lists the hooks, while
  // "/HOOKS list" matches no branch and returns false.
  std::string sub = words.size() > 1 ? text::ToLower(words[1]) : "";
  auto say = [this](std::string text) { session_->notice(std::move(text)); };

  if (cmd == "/mcp") {
    if (words.size() >= 3 && words[1] == "connect") {
      std::string name(words[2]);
      // A workspace's server not yet approved asks the user first.
      auto tools = session_->connectConfiguredMCP(name);
      if (!tools)
        say(msgf(m.McpConnectFailedFmt, tools.error().Message()));
      else
        say(msgf(m.McpConnectedFmt, name, *tools));
    } else {
      say(mcpListText());
    }
    return true;
  }
  if (cmd == "/hooks") {
    if (words.size() == 1 || sub == "ls" || sub == "list")
      say(hookListText());
    else if (sub == "trust") {
      // The user's own request: asked even after an earlier decline.
      auto asked = session_->askHooksTrust();
      if (asked && *asked == 0) say(std::string(m.HooksTrust));
    }
    else
      say(msgf(m.HooksUnknownFmt, words[1]));
    return true;
  }
  if (cmd == "/model") {
    say(modelListText());
    return true;
  }
  if (cmd == "/skills" || cmd == "/skill") {
    if (words.size() >= 3 && (sub == "enable" || sub == "disable")) {
      bool global = false;
      // The flag is looked for after the skill name, anywhere from the fourth word on. "/skill
      // enable review --global" switches the skill globally; without the flag the scope is
      // "project".
      for (size_t i = 3; i < words.size(); ++i) global |= words[i] == "--global";
      std::string name(words[2]);
      // Only "enable" and "disable" reach this call, so anything other than "enable" means off.
      Error err = services_.SkillCommands->SetEnabled(name, global ? "global" : "project", sub == "enable");
      if (err)
        say(msgf(m.SkillSwitchFailedFmt, sub, err.Message()));
      else
        say(msgf(m.SkillSwitchDoneFmt, sub, name, global ? "everywhere" : "in this project"));
    } else {
      say(skillListText());
    }
    return true;
  }
  if (cmd == "/memory") {
    // The rest is cut from the raw line and not rebuilt from the words, so the spacing inside the
    // argument survives.
    std::string rest = restOfLine(input, cmd);
    say(services_.Memory->CommandText(rest));
    return true;
  }
  if (cmd == "/plugins" || cmd == "/plugin") {
    if (words.size() == 1 || sub == "ls" || sub == "list") {
      auto text = services_.Plugins->ListText();
      say(text ? *text : msgf(m.PluginsFailedFmt, text.error().Message()));
    } else if (sub == "show" || sub == "cat") {
      if (words.size() < 3) {
        say(std::string(m.PluginsShowUsage));
      } else {
        // The package name is passed as typed; only the subcommand was lowered.
        auto text = services_.Plugins->ShowText(words[2]);
        say(text ? *text : msgf(m.PluginsFailedFmt, text.error().Message()));
      }
    } else {
      say(msgf(m.PluginsUnknownFmt, words[1]));
    }
    return true;
  }
  if (cmd == "/provider") {
    // The name keeps its case, because providerSwitchText compares it exactly. Words after it are
    // ignored.
    say(words.size() == 1 ? providerListText() : providerSwitchText(words[1]));
    return true;
  }
  if (cmd == "/migrate" || cmd == "/migration") {
    std::string rest = restOfLine(input, cmd);
    // No notice is sent from here: the rescue gets the session's sink along with the rest of the
    // line.
    services_.Rescue->Rescue(rest, session_->sink());
    return true;
  }
  if (cmd == "/reload-cmd") {
    // A reload replaces the slash_command tool in the registry and the stored list, so it is
    // refused while a turn is active. It is not queued: the user has to send the command again.
    if (session_->turnRunning()) {
      say(std::string(m.ReloadCmdWait));
      return true;
    }
    Error err = ReloadCommands(Background());
    // An error from loading does not undo the reload: the commands that did load are already
    // stored and given to the tool by now.
    if (err) {
      say(msgf(m.ReloadCmdFailedFmt, err.Message()));
      return true;
    }
    size_t visible = 0;
    // Each visible command adds 1, so five loaded commands with two hidden ones are reported as 3.
    // The list is read back because ReloadCommands returns only an error.
    for (const auto& c : Commands()) visible += !c.Hidden;
    say(msgf(m.ReloadCmdDoneFmt, visible));
    return true;
  }
  // No branch matched and no notice was sent, so the caller can still treat the line as other
  // input.
  return false;
}

}  // namespace qm::control
