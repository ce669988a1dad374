// Setters of the boundary settings: the permission lists and the shell.
#include <algorithm>

#include "config/edit/edit_boundary.h"
#include "permission/rule.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::config {

Result<> SetPermissionMode(Config& config, std::string_view mode) {
  std::string m = text::ToLower(text::TrimSpace(mode));
  if (m != "ask" && m != "allow" && m != "deny")
    return Fail(Errorf("permission mode {}: must be ask|allow|deny", text::Quote(mode)));
  // The lower-cased copy was checked and is stored, so " ASK " becomes "ask"; a refused mode
  // leaves the old one in force.
  config.Permissions.Mode = m;
  return Ok();
}

// The pointer leads into config itself: a push_back or erase through it changes the configuration,
// and it must not outlive config.
Result<std::vector<std::string>*> ruleList(Config& config, std::string_view list) {
  const std::string name = text::ToLower(text::TrimSpace(list));
  if (name == "allow") return &config.Permissions.Allow;
  if (name == "ask") return &config.Permissions.Ask;
  if (name == "deny") return &config.Permissions.Deny;
  return Fail(Errorf("unknown permission list {} (want allow|ask|deny)", text::Quote(list)));
}

Result<> AddPermissionRule(Config& config, std::string_view list, std::string_view rule) {
  QM_ASSIGN_OR_RETURN(std::vector<std::string>* target, ruleList(config, list));
  std::string text = text::Trimmed(rule);
  if (!permission::ParseRule(text))
    return Fail(Errorf("invalid permission rule {} (want \"ToolName\" or \"ToolName(glob)\")", text::Quote(text)));
  // Compared as plain text, so a rule that differs in case or inner spacing is added as another
  // one.
  if (std::find(target->begin(), target->end(), text) == target->end()) target->push_back(text);
  return Ok();
}

Result<bool> RemovePermissionRule(Config& config, std::string_view list, std::string_view rule) {
  QM_ASSIGN_OR_RETURN(std::vector<std::string>* target, ruleList(config, list));
  // Not parsed as in AddPermissionRule, so an entry that ParseRule refuses, such as one typed into
  // the file by hand, can still be removed.
  const std::string text = text::Trimmed(rule);
  auto it = std::find(target->begin(), target->end(), text);
  if (it == target->end()) return false;
  target->erase(it);
  return true;
}

Result<> SetShell(Config& config, std::string_view prefer, std::string_view path) {
  std::string p = text::ToLower(text::TrimSpace(prefer));
  if (p.empty()) p = "auto";
  if (p != "auto" && p != "bash" && p != "powershell" && p != "pwsh")
    return Fail(Errorf("shell prefer {}: must be auto|bash|powershell|pwsh", text::Quote(prefer)));
  // Both fields are set after the check, so a refused prefer leaves the old path too. A blank path
  // is stored as an empty string.
  config.Tools.Shell.Prefer = p;
  config.Tools.Shell.Path = text::Trimmed(path);
  return Ok();
}

}  // namespace qm::config
