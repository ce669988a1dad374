// The instant-messaging bot gateway tables. Routes and desktop watchers come
// before pairing, the allowlist and the platforms; connections come last.
// Credentials appear as the names of the variables that hold them; the
// Feishu verification token is a setting the file format keeps.
#include <fmt/format.h>

#include "config/render/render_internal.h"
#include "text/strings.h"

namespace qm::config {
// Appends the bot configuration to out as a run of TOML tables, each opened by its header and
// followed by its keys. The plain [bot] keys must be finished before the first sub-table, because
// TOML assigns a key to the latest header. Unset settings are handled in three ways: a commented
// example, an empty value, or no line at all. Lists of structures become repeated [[...]] blocks
// in list order, while nested access, credential and session data is folded into inline values by
// the shared helpers.
void renderBotTables(std::string& out, const BotConfig& b) {
  out += "# Bot gateway: multi-channel IM bot for QQ, Feishu/Lark, and WeChat.\n";
  out += "[bot]\n";
  out += fmt::format("enabled = {}\n", tomlBool(b.Enabled));
  out += b.Model.empty() ? "# model = \"\"   # empty = default_model\n" : tomlKeyLine("model", b.Model);
  // The set branch uses tomlQuote instead of tomlKeyLine because the latter ends the line and
  // would leave no room for the hint.
  out += b.ToolApprovalMode.empty()
             ? "# tool_approval_mode = \"ask\"   # ask|auto|yolo; ask and plan decisions still wait\n"
             : "tool_approval_mode = " + tomlQuote(b.ToolApprovalMode) + "   # ask|auto|yolo; yolo skips tool approvals only\n";
  out += fmt::format("max_steps = {}\n", b.MaxSteps);
  out += fmt::format("debounce_ms = {}\n", b.DebounceMs);
  // The parentheses matter: + binds tighter than ?:, so without them the hint and the line break
  // would be added to the set branch alone.
  out += (b.QueueMode.empty() ? std::string("# queue_mode = \"steer\"") : "queue_mode = " + tomlQuote(b.QueueMode)) +
         "   # steer|followup|collect|interrupt\n";
  // Zero or a negative cap counts as unset and gives the commented example.
  out += b.QueueCap > 0 ? fmt::format("queue_cap = {}\n", b.QueueCap) : "# queue_cap = 20\n";
  out += (b.QueueDrop.empty() ? std::string("# queue_drop = \"summarize\"") : "queue_drop = " + tomlQuote(b.QueueDrop)) +
         "   # summarize|old|new\n";
  out += fmt::format(
      "ignore_self_messages = {}   # ignore bot echo by returned message_id and configured self user ids\n",
      tomlBool(b.IgnoreSelfMessages));

  out += "\n[bot.self_user_ids]\n";
  // Empty lists are written as [], so all three platforms are visible and ready to fill in.
  out += "qq = " + renderStringArray(b.SelfUserIDs.QQ) + "\n";
  out += "feishu = " + renderStringArray(b.SelfUserIDs.Feishu) + "\n";
  out += "weixin = " + renderStringArray(b.SelfUserIDs.Weixin) + "\n";

  out += "\n[bot.control]\n";
  out += fmt::format("enabled = {}   # local loopback HTTP API for status/send; requires Bearer token\n",
                     tomlBool(b.Control.Enabled));
  // A blank address gives the example, but any other is written as held, without trimming.
  out += renderBlank(b.Control.Addr) ? "# addr = \"127.0.0.1:37913\"\n" : tomlKeyLine("addr", b.Control.Addr);
  out += renderBlank(b.Control.TokenEnv) ? "# token_env = \"QUILLMOT_BOT_CONTROL_TOKEN\"\n" : tomlKeyLine("token_env", b.Control.TokenEnv);

  // Each [[bot.routes]] header starts a new array element, so the order of the list survives a
  // save and reload.
  for (const BotRouteConfig& r : b.Routes) {
    out += "\n[[bot.routes]]\n";
    renderBotRoute(out, r);
  }
  for (const BotDesktopWatcherConfig& w : b.DesktopWatchers) {
    out += "\n[[bot.desktop_watchers]]\n";
    renderBotDesktopWatcher(out, w);
  }

  out += "\n[bot.pairing]\n";
  out += fmt::format("enabled = {}\n", tomlBool(b.Pairing.Enabled));
  // Only a positive lifetime is written live; 0 leaves the example in place, and the same goes for
  // the pending limit below.
  out += b.Pairing.RequestTTLMinutes > 0 ? fmt::format("request_ttl_minutes = {}\n", b.Pairing.RequestTTLMinutes)
                                         : "# request_ttl_minutes = 60\n";
  out += b.Pairing.MaxPendingPerPlatform > 0
             ? fmt::format("max_pending_per_platform = {}\n", b.Pairing.MaxPendingPerPlatform)
             : "# max_pending_per_platform = 3\n";

  const BotAllowlist& a = b.Allowlist;
  out += "\n[bot.allowlist]\n";
  out += fmt::format("enabled = {}\nallow_all = {}\n", tomlBool(a.Enabled), tomlBool(a.AllowAll));
  const std::pair<const char*, const Strings*> lists[] = {
      {"qq_users", &a.QQUsers},         {"feishu_users", &a.FeishuUsers},         {"weixin_users", &a.WeixinUsers},
      {"qq_approvers", &a.QQApprovers}, {"feishu_approvers", &a.FeishuApprovers}, {"weixin_approvers", &a.WeixinApprovers},
      {"qq_admins", &a.QQAdmins},       {"feishu_admins", &a.FeishuAdmins},       {"weixin_admins", &a.WeixinAdmins},
      {"qq_groups", &a.QQGroups},       {"feishu_groups", &a.FeishuGroups},       {"weixin_groups", &a.WeixinGroups}};
  // The array above sets the order of the lines. Empty lists are written too, so a cleared list is
  // stored as [] instead of vanishing.
  for (const auto& [key, list] : lists) out += fmt::format("{} = {}\n", key, renderStringArray(*list));

  const QQBotConfig& qq = b.QQ;
  out += "\n[bot.qq]\n";
  out += fmt::format("enabled = {}\n", tomlBool(qq.Enabled));
  // Written even when empty, unlike the trimmed optional keys below, which are dropped when blank.
  out += tomlKeyLine("app_id", qq.AppID) + tomlKeyLine("app_secret_env", qq.AppSecretEnv);
  out += fmt::format("sandbox = {}\n", tomlBool(qq.Sandbox));
  if (!renderBlank(qq.Model)) out += tomlKeyLine("model", text::TrimSpace(qq.Model));
  if (!renderBlank(qq.ToolApprovalMode)) out += tomlKeyLine("tool_approval_mode", text::TrimSpace(qq.ToolApprovalMode));
  if (!renderBlank(qq.WorkspaceRoot)) out += tomlKeyLine("workspace_root", text::TrimSpace(qq.WorkspaceRoot));
  // renderBotAccess returns an empty string when nothing is set; writing that would leave a key
  // without a value, which is invalid TOML.
  if (const std::string access = renderBotAccess(qq.Access); !access.empty()) out += "access = " + access + "\n";

  const FeishuBotConfig& fs = b.Feishu;
  out += "\n[bot.feishu]\n";
  out += fmt::format("enabled = {}\n", tomlBool(fs.Enabled));
  // All five keys appear whatever they hold, an unset one as a pair of quotes.
  out += tomlKeyLine("app_id", fs.AppID) + tomlKeyLine("domain", fs.Domain) + tomlKeyLine("app_secret_env", fs.AppSecretEnv) +
         tomlKeyLine("verification_token", fs.VerificationToken) + tomlKeyLine("mode", fs.Mode);
  out += fmt::format("webhook_port = {}\nrequire_mention = {}\n", fs.WebhookPort, tomlBool(fs.RequireMention));
  if (!fs.OutboundMediaRoots.empty()) out += "outbound_media_roots = " + renderStringArray(fs.OutboundMediaRoots) + "\n";

  const WeixinBotConfig& wx = b.Weixin;
  out += "\n[bot.weixin]\n";
  out += fmt::format("enabled = {}\n", tomlBool(wx.Enabled));
  out += tomlKeyLine("account_id", wx.AccountID) + tomlKeyLine("token_env", wx.TokenEnv) + tomlKeyLine("api_base", wx.APIBase);

  for (const BotConnectionConfig& c : b.Connections) {
    out += "\n[[bot.connections]]\n";
    // The identifying keys are always present, so every connection block has the same opening
    // lines.
    out += tomlKeyLine("id", c.ID) + tomlKeyLine("provider", c.Provider) + tomlKeyLine("domain", c.Domain) + tomlKeyLine("label", c.Label);
    out += fmt::format("enabled = {}\n", tomlBool(c.Enabled));
    out += tomlKeyLine("status", c.Status);
    // From here on, empty fields are left out. The test is for empty, not blank, and values are
    // not trimmed, in contrast to the [bot.qq] overrides.
    if (!c.Model.empty()) out += tomlKeyLine("model", c.Model);
    if (!c.ToolApprovalMode.empty()) out += tomlKeyLine("tool_approval_mode", c.ToolApprovalMode);
    if (!c.WorkspaceRoot.empty()) out += tomlKeyLine("workspace_root", c.WorkspaceRoot);
    if (const std::string access = renderBotAccess(c.Access); !access.empty()) out += "access = " + access + "\n";
    if (!c.LastError.empty()) out += tomlKeyLine("last_error", c.LastError);
    if (!c.CreatedAt.empty()) out += tomlKeyLine("created_at", c.CreatedAt);
    if (!c.UpdatedAt.empty()) out += tomlKeyLine("updated_at", c.UpdatedAt);
    // The credential is an inline table, so the keys after it still belong to this connection; a
    // header of its own would capture them.
    if (const std::string cred = renderBotCredential(c.Credential); !cred.empty()) out += "credential = " + cred + "\n";
    if (!c.SessionMappings.empty()) out += "session_mappings = " + renderBotSessionMappings(c.SessionMappings) + "\n";
  }
  // The blank line separates the last block from the table the next writer appends.
  out += "\n";
}

}  // namespace qm::config
