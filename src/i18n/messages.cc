#include "i18n/messages.h"

#include <algorithm>
#include <cctype>

namespace qm::i18n {

namespace {

const Messages& englishCatalog() {
  static const Messages english{
      .GoalSetFmt = "goal set → {}",
      .GoalPaused = "goal paused — /goal resume continues it",
      .GoalPausedReason = "paused by the user",
      .InputSessionChanging = "input was not accepted: the session is being switched — please resend",
      .InputDraining = "input was not accepted: runtime is draining after rebuild — please resend",
      .InputNotWritable = "input was not accepted: this session is no longer writable — reopen it and try again",
      .ShellUsage = "usage: !<command>  (e.g. !ls -la)",
      .ShellFailedFmt = "shell command failed: {}",
      .ShellCancelled = "cancelled — back to prompt",
      .ShellTimedOutFmt = "shell command timed out (> {})",
      .ReadinessContinuing = "finishing what this turn still owes",
      .StreamInterruptedFmt =
          "model stream interrupted after recovery attempts: {}. The partial response was kept; "
          "retry or ask Quillmot to continue",
      .StreamDisconnectedFmt =
          "model stream disconnected before completion after retry attempts: {}. Check the "
          "provider/proxy connection, then retry or ask Quillmot to continue",
      .ProviderErrBadRequest =
          "Malformed request (HTTP 400): the request body was rejected. This is likely a bug — "
          "please report it if it persists.",
      .ProviderErrAuth =
          "Authentication failed (HTTP 401): your API key is missing or unset. Add it to .env in the Quillmot home "
          "folder or in the provider settings.",
      .ProviderErrInsufficientBalance =
          "Insufficient balance (HTTP 402): your account is out of credit. Top up "
          "your account, then retry.",
      .ProviderErrUnprocessable =
          "Invalid parameters (HTTP 422): a request parameter was rejected. This is likely "
          "a bug — please report it if it persists.",
      .ProviderErrRateLimited =
          "Rate limit reached (HTTP 429): too many requests (TPM/RPM). Retried with backoff — "
          "slow down or try again shortly.",
      .ProviderErrServer =
          "Server error (HTTP 500): the provider hit an internal fault. Retried with backoff; if it "
          "keeps failing, try again later.",
      .ProviderErrServerBusy =
          "Server busy (HTTP 503): the provider is overloaded. Retried with backoff; please try "
          "again shortly.",
      .ProviderErrDroppedReasoning =
          "The endpoint refused the request body: it wants the assistant's thinking content sent back with the tool "
          "call, and this connection declares no reasoning protocol, so it was left out. Set the connection's "
          "reasoning protocol to the one the model behind it speaks, then retry.",
      .ProviderErrAuthRejected =
          "Authentication failed (HTTP 401): the server rejected your API key. It may be wrong or expired, or the "
          "provider hit a transient auth/quota issue — retried with backoff and still failed. Try again shortly, or "
          "check the key in .env / in the provider settings.",
      .ProviderErrAuthRefused =
          "Authentication failed (HTTP 401): the server rejected your API key. It is wrong or expired, or not "
          "meant for this endpoint. Check the key in .env in the Quillmot home folder (or in the provider "
          "settings), then retry.",
      .ProviderErrUnreachableFmt =
          "{}, after every retry. Check the provider's base_url in config.toml, the network proxy settings and that "
          "the endpoint is running, then retry",
      .ProviderErrInputSensitive =
          "MiniMax rejected the input during content review (error 1026). The review may include conversation "
          "history and tool results; adjust the relevant content or start a new session with only the necessary "
          "context. Repeating the same request is unlikely to help.",
      .ProviderErrOutputSensitive =
          "MiniMax rejected the generated output during content review (error 1027). "
          "Adjust the request and try again, or use another provider if the rejection "
          "persists.",
      .SandboxUnavailableReason =
          "Windows does not provide an OS-level Bash sandbox for this command. Run it "
          "unconfined one time? This bypasses OS isolation for this command only.",
      .SandboxStartFailedReason =
          "The OS sandbox could not start this command. Run it unconfined one time? This "
          "bypasses OS isolation for this command only.",
      // ---- href ----
      .ImagesUnfit = "%d attached image(s) were not sent, because no model would accept them: %s",
      .ImagesNotReadable = "this model cannot read images — %d attached, handed to a delegated read instead",
      .ImagesNeedVisionRole =
          "this model cannot read images — %d attached and going nowhere. %s can read them: "
          "assign it to the vision role in Settings › Models › Roles.",
      .ImagesDropped =
          "this model cannot read images — %d attached and dropped before the request. No configured "
          "model reads images.",
      // ---- hsub ----
      .CmdCompact = "compact context",
      .CmdContext = "show context window, thresholds, and last maintenance",
      .CmdNew = "start new session; save transcript",
      .CmdClear = "discard current context",
      .CmdRewind = "rewind to an earlier turn",
      .CmdTree = "show conversation branches",
      .CmdBranch = "create a conversation branch",
      .CmdSwitchBranch = "switch conversation branch",
      .CmdModel = "switch model",
      .CmdProvider = "switch provider",
      .CmdEffort = "set reasoning effort",
      .CmdGoal = "set or clear the active goal",
      .CmdMemory = "inspect instructions, memory, and recovery",
      .CmdRemember = "save a memory note",
      .CmdSkill = "manage skills",
      .CmdPlugins = "manage plugin packages",
      .CmdHooks = "manage hooks",
      .CmdMcp = "MCP servers",
      .CmdDocs = "search version-matched embedded documentation",
      .CmdMigrate = "retry legacy data migration",
      .CmdReloadCmd = "reload custom commands",
      .ArgHooksList = "list active hooks",
      .ArgLanguageAuto = "auto-detect from QUILLMOT_LANG / locale",
      .ArgLanguageEn = "English",
      .ArgLanguageZh = "中文",
      .ArgModelCurrent = "current",
      .ArgEffortAuto = "use the model default",
      .ArgEffortLow = "lighter reasoning",
      .ArgEffortMedium = "balanced reasoning",
      .ArgEffortHigh = "deeper reasoning",
      .ArgEffortXHigh = "extra deep reasoning",
      .ArgEffortMax = "maximum reasoning",
      .ArgMcpAdd = "connect a server",
      .ArgMcpRemove = "disconnect a server",
      .ArgMcpConnected = "connected",
      .ArgSkillShow = "show a skill's body",
      .ArgSkillNew = "scaffold a new skill",
      .ArgSkillPaths = "show discovery paths",
      .ListModelsHeaderFmt = "models (active: {})",
      .ListModelsHint = "switch with the model switcher, or type /model <provider/model>",
      .ProviderListHeader = "providers (/provider <name> to switch)",
      .ProviderNoModelsFmt = "provider {} has no configured models",
      .ProviderUnknownFmt = "unknown provider {}",
      .ListSkillsHeaderFmt = "skills ({})",
      .ListSkillsNone = "skills: none defined — invoke a built-in like /init, or author one with install_skill",
      .ListHooksHeaderFmt = "hooks ({} active)",
      .ListHooksNone =
          "hooks: none active — configure in .quillmot/settings.json (project) or <Quillmot home>/settings.json "
          "(global)",
      .ListMcpHeader = "mcp servers",
      .ListMcpNone = "mcp: no servers connected — add one in quillmot.toml ([[plugins]]) or a project .mcp.json",
      .QuickRememberEmpty = "nothing to remember",
      .QuickRememberDoneFmt = "remembered → {}",
      .QuickRememberFailedFmt = "memory: {}",
      .GoalEmpty = "goal: none — set one with /goal <objective>",
      .GoalCurrentFmt = "goal: {}",
      .GoalCleared = "goal cleared",
      .GoalNotRunning = "no running goal to pause",
      .GoalNotPaused = "no paused or blocked goal to resume",
      .GoalPausedFmt = "goal is paused ({}) — use /goal resume to continue",
      .GoalRuntimeFmt = "runtime: turns {} · requests {} · tokens {} · work time {}",
      .GoalRuntimeLastReason = "last reason",
      .GoalBudgetFlagDeprecated =
          "This /goal budget flag is deprecated and no longer changes the execution limit; Goal now runs continuously "
          "by default.",
      .ShellUnavailableFrontend = "shell commands are unavailable from this frontend",
      .UnknownCommandFmt = "unknown command: {}",
      .UnknownCommandSentFmt = "unknown command: {} — sent as a regular message",
      .ContextUnavailable = "context: unavailable",
      .NewSessionDone = "new session",
      .NewSessionFailedFmt = "new session failed: {}",
      .ClearContextDone = "context cleared",
      .ClearContextFailedFmt = "clear context failed: {}",
      .RewindUsage = "usage: /rewind [turn] [code|conversation|both]",
      .CompactDone = "compacted",
      .CompactNothingFmt = "nothing to compact — {}",
      .CompactFailedFmt = "compaction failed: {}",
      .PlanExecNoTodos = "no active plan with todos to execute",
      .PlanExecModulesFmt = "plan-exec: detected {} modules — {}",
      .PlanExecDispatchFmt = "plan-exec: dispatching {} plan steps (strict={})",
      .PrometheusUsage = "usage: /prometheus <your task description>",
      .PrometheusStarted = "prometheus: starting planning interview",
      .SkillUsageFmt = "usage: /{} <task>",
      .DocsFailedFmt = "docs: {}",
      .McpConnectFailedFmt = "mcp connect: {}",
      .McpConnectedFmt = "connected {} — {} tools",
      .HooksTrust = "this workspace has no project hooks waiting for trust",
      .HooksUnknownFmt = "unknown /hooks subcommand {} — try: /hooks or /hooks list",
      .PluginsFailedFmt = "plugins: {}",
      .PluginsShowUsage = "usage: /plugins show <name>",
      .PluginsUnknownFmt = "unknown /plugins subcommand {} - try: /plugins or /plugins show <name>",
      .ReloadCmdWait = "wait for the current turn to finish, then retry /reload-cmd",
      .ReloadCmdFailedFmt = "reload-cmd: {}",
      .ReloadCmdDoneFmt = "commands reloaded ({} available)",
      .SkillSwitchFailedFmt = "skill {}: {}",
      .SkillSwitchDoneFmt = "{}d skill {} {} — restart or refresh the session for the prompt and tools to update",
      .ModelListFailedFmt = "model: {}",
      .ProviderFailedFmt = "provider: {}",
      .ProviderListHint = "switch with /provider <name>",
      .ProviderOneModelFmt = "provider {} — model: {} (switch with /model {}/{})",
      .ProviderModelsFmt = "provider {} — {} models:",
      .ProviderModelsHintFmt = "switch with /model {}/<model>",
      .McpFailuresHeader = "MCP startup failures:",
      .PickWorkspaceTitle = "Choose a working folder — or make a new one here",
      .TrayOpen = "Open Quillmot Kestry",
      .TrayCloseToTray = "Keep running when the window is closed",
      .TrayQuit = "Quit Quillmot",
      .TrayIdle = "Nothing running",
      .TrayWorking = "%d running",
      .TrayAttention = "%d waiting for you",
      .TrayJobs = "%d background jobs",
      .ReceiptGapKinds =
          {
              {"unbacked_claim", "claimed but unsupported"},
              {"unproven_criterion", "criterion without proof"},
              {"missing_check", "expected check never passed"},
              {"failed_verification", "verification failed"},
              {"stale_verification", "verified before the last change"},
              {"inconclusive_verification", "ran, but the shell reported another command's status"},
              {"unverified_change", "changed; no check the host could read as proof"},
              {"unreviewed_change", "changed, never looked at again"},
              {"declared_unverified", "declared unverified"},
          },
  };
  return english;
}

}  // namespace

const Messages& Active() { return englishCatalog(); }
const Messages& English() { return englishCatalog(); }

const Messages& SimplifiedChinese() {
  static const Messages zh = [] {
    Messages m = englishCatalog();
    m.GoalSetFmt = "目标已设定 → {}";
    m.GoalPaused = "目标已暂停——/goal resume 可继续";
    m.GoalPausedReason = "用户暂停了它";
    m.InputSessionChanging = "输入未被接受：会话正在切换——请重新发送";
    m.InputDraining = "输入未被接受：运行时重建后正在收尾——请重新发送";
    m.InputNotWritable = "输入未被接受：这个会话已不可写——重新打开后再试";
    m.ShellUsage = "用法：!<命令>  （例如 !ls -la）";
    m.ShellFailedFmt = "shell 命令失败：{}";
    m.ShellCancelled = "已取消——回到输入";
    m.ShellTimedOutFmt = "shell 命令超时（> {}）";
    m.ReadinessContinuing = "正在补完这一轮还欠的部分";
    m.StreamInterruptedFmt = "模型输出流在多次恢复后仍中断：{}。已保留部分回答；请重试，或让 Quillmot 继续";
    m.StreamDisconnectedFmt = "模型输出流在重试后仍未完成就断开：{}。检查服务商或代理连接，然后重试，或让 Quillmot 继续";
    m.ProviderErrAuthRejected = "认证失败（HTTP 401）：服务器拒绝了你的 API 密钥。它可能有误或已过期，也可能是服务商临时的认证或额度问题——已退避重试仍失败。稍后再试，或检查 .env 里的密钥 / 服务商设置。";
    m.ProviderErrAuthRefused = "认证失败（HTTP 401）：服务器拒绝了你的 API 密钥。它有误、已过期，或不属于这个端点。检查 Quillmot 主目录 .env 里的密钥（或服务商设置），然后重试。";
    m.ProviderErrUnreachableFmt = "{}，重试后仍然如此。检查 config.toml 里服务商的 base_url、网络代理设置以及端点是否在运行，然后重试";
    m.ProviderErrInputSensitive = "MiniMax 在内容审核中拒绝了输入（错误 1026）。审核可能包括对话历史和工具结果；调整相关内容，或只带必要上下文开一个新会话。重复同样的请求多半没用。";
    m.ProviderErrOutputSensitive = "MiniMax 在内容审核中拒绝了生成的输出（错误 1027）。调整请求后再试；如果一直被拒，换一个服务商。";
    m.SandboxUnavailableReason = "Windows 没有为这个命令提供系统级的 Bash 沙箱。要不受限地运行它一次吗？这只对这一条命令绕过系统隔离。";
    m.SandboxStartFailedReason = "系统沙箱无法启动这个命令。要不受限地运行它一次吗？这只对这一条命令绕过系统隔离。";
    m.ImagesUnfit = "%d 张附带的图片没有发送，因为没有模型会接受它们：%s";
    m.ImagesNotReadable = "这个模型读不了图片——附带了 %d 张，改交给委派的读取";
    m.ImagesNeedVisionRole = "这个模型读不了图片——附带了 %d 张，无处可去。%s 能读：在 设置 › 模型 › 角色 里把它指定为视觉角色。";
    m.ImagesDropped = "这个模型读不了图片——附带了 %d 张，在请求前被丢弃。没有配置能读图片的模型。";
    m.CmdCompact = "压缩上下文";
    m.CmdContext = "显示上下文窗口、阈值和最近一次维护";
    m.CmdNew = "开始新会话；保存对话记录";
    m.CmdClear = "丢弃当前上下文";
    m.CmdRewind = "回退到更早的一轮";
    m.CmdTree = "显示对话分支";
    m.CmdBranch = "创建对话分支";
    m.CmdSwitchBranch = "切换对话分支";
    m.CmdModel = "切换模型";
    m.CmdProvider = "切换服务商";
    m.CmdEffort = "设置推理强度";
    m.CmdGoal = "设定或清除当前目标";
    m.CmdMemory = "查看指令、记忆和恢复";
    m.CmdRemember = "保存一条记忆";
    m.CmdSkill = "管理技能";
    m.CmdPlugins = "管理插件包";
    m.CmdHooks = "管理钩子";
    m.CmdMcp = "MCP 服务器";
    m.CmdDocs = "搜索与版本匹配的内置文档";
    m.CmdMigrate = "重试旧数据迁移";
    m.CmdReloadCmd = "重新加载自定义命令";
    m.ArgHooksList = "列出生效的钩子";
    m.ArgLanguageAuto = "从 QUILLMOT_LANG / 区域设置自动检测";
    m.ArgLanguageEn = "English";
    m.ArgLanguageZh = "中文";
    m.ArgModelCurrent = "当前";
    m.ArgEffortAuto = "用模型默认值";
    m.ArgEffortLow = "轻一些的推理";
    m.ArgEffortMedium = "均衡的推理";
    m.ArgEffortHigh = "更深的推理";
    m.ArgEffortXHigh = "非常深的推理";
    m.ArgEffortMax = "最大推理";
    m.ArgMcpAdd = "连接一个服务器";
    m.ArgMcpRemove = "断开一个服务器";
    m.ArgMcpConnected = "已连接";
    m.ArgSkillShow = "显示技能正文";
    m.ArgSkillNew = "搭建一个新技能";
    m.ArgSkillPaths = "显示发现路径";
    m.ListModelsHeaderFmt = "模型（当前：{}）";
    m.ListModelsHint = "用模型切换器切换，或输入 /model <服务商/模型>";
    m.ProviderListHeader = "服务商（/provider <名称> 切换）";
    m.ProviderNoModelsFmt = "服务商 {} 没有配置模型";
    m.ProviderUnknownFmt = "未知服务商 {}";
    m.ListSkillsHeaderFmt = "技能（{}）";
    m.ListSkillsNone = "技能：没有定义——调用内置的如 /init，或用 install_skill 编写一个";
    m.ListHooksHeaderFmt = "钩子（{} 个生效）";
    m.ListHooksNone = "钩子：没有生效的——在 .quillmot/settings.json（项目）或 <Quillmot 主目录>/settings.json（全局）中配置";
    m.ListMcpHeader = "mcp 服务器";
    m.ListMcpNone = "mcp：没有已连接的服务器——在 quillmot.toml（[[plugins]]）或项目的 .mcp.json 里添加";
    m.QuickRememberEmpty = "没有要记住的内容";
    m.QuickRememberDoneFmt = "已记住 → {}";
    m.QuickRememberFailedFmt = "记忆：{}";
    m.GoalEmpty = "目标：无——用 /goal <目标> 设定一个";
    m.GoalCurrentFmt = "目标：{}";
    m.GoalCleared = "目标已清除";
    m.GoalNotRunning = "没有正在运行的目标可暂停";
    m.GoalNotPaused = "没有已暂停或受阻的目标可继续";
    m.GoalPausedFmt = "目标已暂停（{}）——用 /goal resume 继续";
    m.GoalRuntimeFmt = "运行：{} 轮 · {} 次请求 · {} 个 token · 工作时间 {}";
    m.GoalRuntimeLastReason = "最近原因";
    m.GoalBudgetFlagDeprecated = "这个 /goal 预算参数已弃用，不再改变执行上限；目标现在默认持续运行。";
    m.ShellUnavailableFrontend = "这个前端不能执行 shell 命令";
    m.UnknownCommandFmt = "未知命令：{}";
    m.UnknownCommandSentFmt = "未知命令：{}——已作为普通消息发送";
    m.ContextUnavailable = "上下文：不可用";
    m.NewSessionDone = "新会话";
    m.NewSessionFailedFmt = "新建会话失败：{}";
    m.ClearContextDone = "上下文已清除";
    m.ClearContextFailedFmt = "清除上下文失败：{}";
    m.RewindUsage = "用法：/rewind [轮次] [code|conversation|both]";
    m.CompactDone = "已压缩";
    m.CompactNothingFmt = "没有可压缩的——{}";
    m.CompactFailedFmt = "压缩失败：{}";
    m.PlanExecNoTodos = "没有带待办的生效计划可执行";
    m.PlanExecModulesFmt = "plan-exec：发现 {} 个模块——{}";
    m.PlanExecDispatchFmt = "plan-exec：正在分派 {} 个计划步骤（strict={}）";
    m.PrometheusUsage = "用法：/prometheus <你的任务描述>";
    m.PrometheusStarted = "prometheus：开始规划访谈";
    m.SkillUsageFmt = "用法：/{} <任务>";
    m.DocsFailedFmt = "文档：{}";
    m.McpConnectFailedFmt = "mcp 连接：{}";
    m.McpConnectedFmt = "已连接 {}——{} 个工具";
    m.HooksTrust = "此工作区没有等待信任的项目钩子";
    m.HooksUnknownFmt = "未知的 /hooks 子命令 {}——试试：/hooks 或 /hooks list";
    m.PluginsFailedFmt = "插件：{}";
    m.PluginsShowUsage = "用法：/plugins show <名称>";
    m.PluginsUnknownFmt = "未知的 /plugins 子命令 {}——试试：/plugins 或 /plugins show <名称>";
    m.ReloadCmdWait = "等当前这一轮结束，再重试 /reload-cmd";
    m.ReloadCmdFailedFmt = "reload-cmd：{}";
    m.ReloadCmdDoneFmt = "命令已重新加载（{} 个可用）";
    m.SkillSwitchFailedFmt = "技能 {}：{}";
    m.SkillSwitchDoneFmt = "已{}技能 {} {}——重启或刷新会话后提示词和工具才会更新";
    m.ModelListFailedFmt = "模型：{}";
    m.ProviderFailedFmt = "服务商：{}";
    m.ProviderListHint = "用 /provider <名称> 切换";
    m.ProviderOneModelFmt = "服务商 {}——模型：{}（用 /model {}/{} 切换）";
    m.ProviderModelsFmt = "服务商 {}——{} 个模型：";
    m.ProviderModelsHintFmt = "用 /model {}/<模型> 切换";
    m.McpFailuresHeader = "MCP 启动失败：";
    m.PickWorkspaceTitle = "选择工作目录 · 也可以在这里新建一个";
    m.TrayOpen = "打开 Quillmot Kestry";
    m.TrayCloseToTray = "关掉窗口也继续跑";
    m.TrayQuit = "退出 Quillmot";
    m.TrayIdle = "没有在跑的";
    m.TrayWorking = "%d 个在跑";
    m.TrayAttention = "%d 个在等你";
    m.TrayJobs = "%d 个后台任务在跑";
    m.ProviderErrBadRequest = "请求格式有误（HTTP 400）：请求体被拒绝。这多半是程序缺陷——如果反复出现，请报告。";
    m.ProviderErrAuth = "认证失败（HTTP 401）：API 密钥缺失或未设置。把它加到 Quillmot 主目录的 .env，或在服务商设置里填写。";
    m.ProviderErrInsufficientBalance = "余额不足（HTTP 402）：账户没有额度了。充值后再试。";
    m.ProviderErrUnprocessable = "参数无效（HTTP 422）：某个请求参数被拒绝。这多半是程序缺陷——如果反复出现，请报告。";
    m.ProviderErrRateLimited = "达到速率限制（HTTP 429）：请求太多（TPM/RPM）。已退避重试——放慢一点，或稍后再试。";
    m.ProviderErrServer = "服务器错误（HTTP 500）：服务商内部出错。已退避重试；如果一直失败，请稍后再试。";
    m.ProviderErrServerBusy = "服务器繁忙（HTTP 503）：服务商过载。已退避重试；请稍后再试。";
    m.ProviderErrDroppedReasoning =
        "端点拒绝了请求体：它要求随工具调用回传助手的思考内容，而这个连接没有声明推理协议，所以没有带上。"
        "把连接的推理协议设成背后模型所用的那种，然后重试。";
    m.ReceiptGapKinds = {
        {"unbacked_claim", "声称过但账本不支持"},
        {"unproven_criterion", "验收项没有证据"},
        {"missing_check", "预期的检查从未通过"},
        {"failed_verification", "验证失败"},
        {"stale_verification", "验证早于最后一次改动"},
        {"inconclusive_verification", "跑过，但退出码是命令里另一段的"},
        {"unverified_change", "有改动；没有主机能读作证据的检查"},
        {"unreviewed_change", "改动后再没看过"},
        {"declared_unverified", "自己申报未验证"},
    };
    return m;
  }();
  return zh;
}

const Messages& TraditionalChinese() {
  static const Messages tw = [] {
    Messages m = englishCatalog();
    m.GoalSetFmt = "目標已設定 → {}";
    m.GoalPaused = "目標已暫停——/goal resume 可繼續";
    m.GoalPausedReason = "使用者暫停了它";
    m.InputSessionChanging = "輸入未被接受：工作階段正在切換——請重新傳送";
    m.InputDraining = "輸入未被接受：執行環境重建後正在收尾——請重新傳送";
    m.InputNotWritable = "輸入未被接受：這個工作階段已不可寫——重新開啟後再試";
    m.ShellUsage = "用法：!<命令>  （例如 !ls -la）";
    m.ShellFailedFmt = "shell 命令失敗：{}";
    m.ShellCancelled = "已取消——回到輸入";
    m.ShellTimedOutFmt = "shell 命令逾時（> {}）";
    m.ReadinessContinuing = "正在補完這一輪還欠的部分";
    m.StreamInterruptedFmt = "模型輸出串流在多次恢復後仍中斷：{}。已保留部分回答；請重試，或讓 Quillmot 繼續";
    m.StreamDisconnectedFmt = "模型輸出串流在重試後仍未完成就斷開：{}。檢查服務商或代理連線，然後重試，或讓 Quillmot 繼續";
    m.ProviderErrAuthRejected = "驗證失敗（HTTP 401）：伺服器拒絕了你的 API 金鑰。它可能有誤或已過期，也可能是服務商暫時的驗證或額度問題——已退避重試仍失敗。稍後再試，或檢查 .env 裡的金鑰 / 服務商設定。";
    m.ProviderErrAuthRefused = "驗證失敗（HTTP 401）：伺服器拒絕了你的 API 金鑰。它有誤、已過期，或不屬於這個端點。檢查 Quillmot 主目錄 .env 裡的金鑰（或服務商設定），然後重試。";
    m.ProviderErrUnreachableFmt = "{}，重試後仍然如此。檢查 config.toml 裡服務商的 base_url、網路代理設定以及端點是否在執行，然後重試";
    m.ProviderErrInputSensitive = "MiniMax 在內容審核中拒絕了輸入（錯誤 1026）。審核可能包括對話歷史和工具結果；調整相關內容，或只帶必要脈絡開一個新工作階段。重複同樣的請求多半沒用。";
    m.ProviderErrOutputSensitive = "MiniMax 在內容審核中拒絕了生成的輸出（錯誤 1027）。調整請求後再試；如果一直被拒，換一個服務商。";
    m.SandboxUnavailableReason = "Windows 沒有為這個命令提供系統層級的 Bash 沙箱。要不受限地執行它一次嗎？這只對這一條命令繞過系統隔離。";
    m.SandboxStartFailedReason = "系統沙箱無法啟動這個命令。要不受限地執行它一次嗎？這只對這一條命令繞過系統隔離。";
    m.ImagesUnfit = "%d 張附帶的圖片沒有傳送，因為沒有模型會接受它們：%s";
    m.ImagesNotReadable = "這個模型讀不了圖片——附帶了 %d 張，改交給委派的讀取";
    m.ImagesNeedVisionRole = "這個模型讀不了圖片——附帶了 %d 張，無處可去。%s 能讀：在 設定 › 模型 › 角色 裡把它指定為視覺角色。";
    m.ImagesDropped = "這個模型讀不了圖片——附帶了 %d 張，在請求前被丟棄。沒有設定能讀圖片的模型。";
    m.CmdCompact = "壓縮脈絡";
    m.CmdContext = "顯示脈絡視窗、門檻和最近一次維護";
    m.CmdNew = "開始新工作階段；儲存對話紀錄";
    m.CmdClear = "丟棄目前脈絡";
    m.CmdRewind = "回退到更早的一輪";
    m.CmdTree = "顯示對話分支";
    m.CmdBranch = "建立對話分支";
    m.CmdSwitchBranch = "切換對話分支";
    m.CmdModel = "切換模型";
    m.CmdProvider = "切換服務商";
    m.CmdEffort = "設定推理強度";
    m.CmdGoal = "設定或清除目前目標";
    m.CmdMemory = "檢視指令、記憶和恢復";
    m.CmdRemember = "儲存一條記憶";
    m.CmdSkill = "管理技能";
    m.CmdPlugins = "管理外掛套件";
    m.CmdHooks = "管理掛鉤";
    m.CmdMcp = "MCP 伺服器";
    m.CmdDocs = "搜尋與版本相符的內建文件";
    m.CmdMigrate = "重試舊資料移轉";
    m.CmdReloadCmd = "重新載入自訂命令";
    m.ArgHooksList = "列出生效的掛鉤";
    m.ArgLanguageAuto = "從 QUILLMOT_LANG / 地區設定自動偵測";
    m.ArgLanguageEn = "English";
    m.ArgLanguageZh = "中文";
    m.ArgModelCurrent = "目前";
    m.ArgEffortAuto = "用模型預設值";
    m.ArgEffortLow = "輕一些的推理";
    m.ArgEffortMedium = "均衡的推理";
    m.ArgEffortHigh = "更深的推理";
    m.ArgEffortXHigh = "非常深的推理";
    m.ArgEffortMax = "最大推理";
    m.ArgMcpAdd = "連線一個伺服器";
    m.ArgMcpRemove = "中斷一個伺服器";
    m.ArgMcpConnected = "已連線";
    m.ArgSkillShow = "顯示技能內文";
    m.ArgSkillNew = "建立一個新技能";
    m.ArgSkillPaths = "顯示探索路徑";
    m.ListModelsHeaderFmt = "模型（目前：{}）";
    m.ListModelsHint = "用模型切換器切換，或輸入 /model <服務商/模型>";
    m.ProviderListHeader = "服務商（/provider <名稱> 切換）";
    m.ProviderNoModelsFmt = "服務商 {} 沒有設定模型";
    m.ProviderUnknownFmt = "未知服務商 {}";
    m.ListSkillsHeaderFmt = "技能（{}）";
    m.ListSkillsNone = "技能：沒有定義——呼叫內建的如 /init，或用 install_skill 撰寫一個";
    m.ListHooksHeaderFmt = "掛鉤（{} 個生效）";
    m.ListHooksNone = "掛鉤：沒有生效的——在 .quillmot/settings.json（專案）或 <Quillmot 主目錄>/settings.json（全域）中設定";
    m.ListMcpHeader = "mcp 伺服器";
    m.ListMcpNone = "mcp：沒有已連線的伺服器——在 quillmot.toml（[[plugins]]）或專案的 .mcp.json 裡新增";
    m.QuickRememberEmpty = "沒有要記住的內容";
    m.QuickRememberDoneFmt = "已記住 → {}";
    m.QuickRememberFailedFmt = "記憶：{}";
    m.GoalEmpty = "目標：無——用 /goal <目標> 設定一個";
    m.GoalCurrentFmt = "目標：{}";
    m.GoalCleared = "目標已清除";
    m.GoalNotRunning = "沒有正在執行的目標可暫停";
    m.GoalNotPaused = "沒有已暫停或受阻的目標可繼續";
    m.GoalPausedFmt = "目標已暫停（{}）——用 /goal resume 繼續";
    m.GoalRuntimeFmt = "執行：{} 輪 · {} 次請求 · {} 個 token · 工作時間 {}";
    m.GoalRuntimeLastReason = "最近原因";
    m.GoalBudgetFlagDeprecated = "這個 /goal 預算參數已棄用，不再改變執行上限；目標現在預設持續執行。";
    m.ShellUnavailableFrontend = "這個前端不能執行 shell 命令";
    m.UnknownCommandFmt = "未知命令：{}";
    m.UnknownCommandSentFmt = "未知命令：{}——已作為一般訊息傳送";
    m.ContextUnavailable = "脈絡：無法使用";
    m.NewSessionDone = "新工作階段";
    m.NewSessionFailedFmt = "新建工作階段失敗：{}";
    m.ClearContextDone = "脈絡已清除";
    m.ClearContextFailedFmt = "清除脈絡失敗：{}";
    m.RewindUsage = "用法：/rewind [輪次] [code|conversation|both]";
    m.CompactDone = "已壓縮";
    m.CompactNothingFmt = "沒有可壓縮的——{}";
    m.CompactFailedFmt = "壓縮失敗：{}";
    m.PlanExecNoTodos = "沒有帶待辦的生效計畫可執行";
    m.PlanExecModulesFmt = "plan-exec：發現 {} 個模組——{}";
    m.PlanExecDispatchFmt = "plan-exec：正在分派 {} 個計畫步驟（strict={}）";
    m.PrometheusUsage = "用法：/prometheus <你的任務描述>";
    m.PrometheusStarted = "prometheus：開始規劃訪談";
    m.SkillUsageFmt = "用法：/{} <任務>";
    m.DocsFailedFmt = "文件：{}";
    m.McpConnectFailedFmt = "mcp 連線：{}";
    m.McpConnectedFmt = "已連線 {}——{} 個工具";
    m.HooksTrust = "此工作區沒有等待信任的專案掛鉤";
    m.HooksUnknownFmt = "未知的 /hooks 子命令 {}——試試：/hooks 或 /hooks list";
    m.PluginsFailedFmt = "外掛：{}";
    m.PluginsShowUsage = "用法：/plugins show <名稱>";
    m.PluginsUnknownFmt = "未知的 /plugins 子命令 {}——試試：/plugins 或 /plugins show <名稱>";
    m.ReloadCmdWait = "等目前這一輪結束，再重試 /reload-cmd";
    m.ReloadCmdFailedFmt = "reload-cmd：{}";
    m.ReloadCmdDoneFmt = "命令已重新載入（{} 個可用）";
    m.SkillSwitchFailedFmt = "技能 {}：{}";
    m.SkillSwitchDoneFmt = "已{}技能 {} {}——重新啟動或重新整理工作階段後提示詞和工具才會更新";
    m.ModelListFailedFmt = "模型：{}";
    m.ProviderFailedFmt = "服務商：{}";
    m.ProviderListHint = "用 /provider <名稱> 切換";
    m.ProviderOneModelFmt = "服務商 {}——模型：{}（用 /model {}/{} 切換）";
    m.ProviderModelsFmt = "服務商 {}——{} 個模型：";
    m.ProviderModelsHintFmt = "用 /model {}/<模型> 切換";
    m.McpFailuresHeader = "MCP 啟動失敗：";
    m.PickWorkspaceTitle = "選擇工作目錄 · 也可以在這裡新建一個";
    m.TrayOpen = "打開 Quillmot Kestry";
    m.TrayCloseToTray = "關掉視窗也繼續跑";
    m.TrayQuit = "離開 Quillmot";
    m.TrayIdle = "沒有在跑的";
    m.TrayWorking = "%d 個在跑";
    m.TrayAttention = "%d 個在等你";
    m.TrayJobs = "%d 個背景工作在跑";
    m.ProviderErrBadRequest = "請求格式有誤（HTTP 400）：請求內容被拒絕。這多半是程式缺陷——如果反覆出現，請回報。";
    m.ProviderErrAuth = "驗證失敗（HTTP 401）：API 金鑰缺失或未設定。把它加到 Quillmot 主目錄的 .env，或在服務商設定裡填寫。";
    m.ProviderErrInsufficientBalance = "餘額不足（HTTP 402）：帳戶沒有額度了。儲值後再試。";
    m.ProviderErrUnprocessable = "參數無效（HTTP 422）：某個請求參數被拒絕。這多半是程式缺陷——如果反覆出現，請回報。";
    m.ProviderErrRateLimited = "達到速率限制（HTTP 429）：請求太多（TPM/RPM）。已退避重試——放慢一點，或稍後再試。";
    m.ProviderErrServer = "伺服器錯誤（HTTP 500）：服務商內部出錯。已退避重試；如果一直失敗，請稍後再試。";
    m.ProviderErrServerBusy = "伺服器忙碌（HTTP 503）：服務商過載。已退避重試；請稍後再試。";
    m.ProviderErrDroppedReasoning =
        "端點拒絕了請求內容：它要求隨工具呼叫回傳助理的思考內容，而這個連線沒有宣告推理協定，所以沒有帶上。"
        "把連線的推理協定設成背後模型所用的那種，然後重試。";
    m.ReceiptGapKinds = {
        {"unbacked_claim", "聲稱過但帳本不支持"},
        {"unproven_criterion", "驗收項沒有證據"},
        {"missing_check", "預期的檢查從未通過"},
        {"failed_verification", "驗證失敗"},
        {"stale_verification", "驗證早於最後一次改動"},
        {"inconclusive_verification", "跑過，但退出碼是命令裡另一段的"},
        {"unverified_change", "有改動；沒有主機能讀作證據的檢查"},
        {"unreviewed_change", "改動後再沒看過"},
        {"declared_unverified", "自己申報未驗證"},
    };
    return m;
  }();
  return tw;
}

std::string_view Messages::ProviderStatusMessage(int status) const {
  switch (status) {
    case 400: return ProviderErrBadRequest;
    case 401:
    case 403: return ProviderErrAuth;
    case 402: return ProviderErrInsufficientBalance;
    case 422: return ProviderErrUnprocessable;
    case 429: return ProviderErrRateLimited;
    case 500: return ProviderErrServer;
    case 503: return ProviderErrServerBusy;
    default: return {};
  }
}

std::string_view Messages::ProviderHintMessage(std::string_view hint) const {
  return hint == "dropped_tool_call_reasoning" ? ProviderErrDroppedReasoning : std::string_view();
}

std::string normalize(std::string_view value) {
  size_t b = 0, e = value.size();
  while (b < e && std::isspace(static_cast<unsigned char>(value[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(value[e - 1]))) --e;
  std::string v(value.substr(b, e - b));
  for (char& c : v) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '_') c = '-';
  }
  if (v.empty()) return "";
  if (v.starts_with("zh-tw") || v.starts_with("zh-hant") || v.find("chinese traditional") != std::string::npos ||
      v.find("繁體") != std::string::npos) {
    return "zh-TW";
  }
  if (v.starts_with("zh") || v.find("chinese") != std::string::npos || v.find("中文") != std::string::npos) return "zh";
  if (v.starts_with("en") || v.find("english") != std::string::npos) return "en";
  return "";
}

std::string detectOSLanguage() { return ""; }

std::vector<std::string> envCandidates(const EnvLookup& env) {
  return {env("QUILLMOT_LANG"), env("LC_ALL"), env("LC_MESSAGES"), env("LANG"), detectOSLanguage()};
}

Messages CatalogForCandidates(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    const std::string lang = normalize(c);
    if (lang == "en") return English();
    if (lang == "zh") return SimplifiedChinese();
    if (lang == "zh-TW") return TraditionalChinese();
  }
  return English();
}

Messages CatalogFor(std::string_view configured, const EnvLookup& env) {
  std::vector<std::string> candidates{std::string(configured)};
  for (auto& c : envCandidates(env)) candidates.push_back(std::move(c));
  return CatalogForCandidates(candidates);
}

}  // namespace qm::i18n
