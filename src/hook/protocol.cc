#include "hook/protocol.h"

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/executor.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/raw.h"
#include "json/record.h"
#include "path/path.h"
#include "platform/host.h"
#include "text/duration.h"
#include "text/quote.h"
#include "text/strings.h"
#include "tool/names.h"

namespace qm::hook {

namespace {

struct claudeTool {
  std::string_view tool;
  std::string_view name;
  std::vector<std::string_view> aliases;
};

const std::vector<claudeTool>& claudeTools() {
  static const std::vector<claudeTool> t = {
      {"bash", "Bash", {}},
      {"read_file", "Read", {}},
      {"write_file", "Write", {}},
      {"edit_file", "Edit", {}},
      {"multi_edit", "MultiEdit", {}},
      {"glob", "Glob", {}},
      {"grep", "Grep", {}},
      {"web_fetch", "WebFetch", {}},
      {"ask", "AskUserQuestion", {}},
      {"run_skill", "Skill", {}},
      {"read_only_skill", "Skill", {}},
      {"todo_write", "TodoWrite", {}},
      {"notebook_edit", "NotebookEdit", {}},
      {"bash_output", "TaskOutput", {"TaskOutput", "BashOutput"}},
      {"wait", "TaskOutput", {"TaskOutput", "BashOutput"}},
      {"kill_shell", "TaskStop", {"TaskStop", "KillShell"}},
      {"task", "Agent", {"Agent", "Task"}},
      {"read_only_task", "Agent", {"Agent", "Task"}},
      {"parallel_tasks", "Agent", {"Agent", "Task"}},
      {"explore", "Agent", {"Agent", "Task"}},
      {"research", "Agent", {"Agent", "Task"}},
      {"review", "Agent", {"Agent", "Task"}},
      {"security_review", "Agent", {"Agent", "Task"}},
  };
  return t;
}

const claudeTool* findClaudeTool(std::string_view tool) {
  for (const claudeTool& t : claudeTools()) {
    if (t.tool == tool) return &t;
  }
  return nullptr;
}

bool isTaskTool(std::string_view t) {
  return t == "task" || t == "read_only_task" || t == "parallel_tasks" || t == "explore" || t == "research" ||
         t == "review" || t == "security_review";
}

std::string_view taskDescription(std::string_view t) {
  if (t == "task") return "Run delegated subagent task";
  if (t == "read_only_task") return "Run read-only research task";
  if (t == "parallel_tasks") return "Run parallel subagent tasks";
  if (t == "explore") return "Explore the codebase";
  if (t == "research") return "Research external references";
  if (t == "review") return "Review the current changes";
  return "Review security risks";
}

std::vector<std::pair<std::string_view, std::string_view>> keyRenames(std::string_view t) {
  if (t == tool::names::kReadFile || t == tool::names::kWriteFile || t == tool::names::kEditFile ||
      t == tool::names::kMultiEdit)
    return {{"path", "file_path"}};
  if (t == tool::names::kNotebookEdit) return {{"path", "notebook_path"}};
  if (t == tool::names::kRunSkill || t == tool::names::kReadOnlySkill)
    return {{"name", "skill"}, {"arguments", "args"}};
  if (t == tool::names::kBashOutput || t == tool::names::kKillShell) return {{"job_id", "task_id"}};
  if (t == "explore" || t == "research" || t == "review" || t == "security_review") return {{"task", "prompt"}};
  return {};
}

bool nonBlankString(const nlohmann::json* v) {
  return v && v->is_string() && !text::TrimSpace(v->get<std::string>()).empty();
}

// The arguments as a JSON value for a payload. Arguments that are not JSON
// still reach the hook, as a JSON string, so it never sees an empty payload.
nlohmann::ordered_json argsValue(std::string_view args) {
  if (args.empty()) return nullptr;
  if (json::Valid(args)) return json::RawOrdered(args);
  return std::string(args);
}

nlohmann::ordered_json claudeFacingToolInput(std::string_view tool, std::string_view args, std::string_view cwd) {
  const bool special = !keyRenames(tool).empty() || isTaskTool(tool) || tool == tool::names::kAsk ||
                       tool == tool::names::kTodoWrite || tool == tool::names::kWait ||
                       tool == tool::names::kNotebookEdit || tool == tool::names::kBashOutput;
  if (!special || args.empty()) return argsValue(args);
  auto parsed = json::Decode(args);
  if (!parsed || !parsed->is_object()) return argsValue(args);
  nlohmann::json obj = std::move(*parsed);
  bool changed = false;
  for (const auto& [from, to] : keyRenames(tool)) {
    if (auto it = obj.find(std::string(from)); it != obj.end()) {
      nlohmann::json v = std::move(*it);
      obj.erase(it);
      obj[std::string(to)] = std::move(v);
      changed = true;
    }
  }
  if (tool == tool::names::kNotebookEdit && !obj.contains("new_source")) {
    std::string src;
    for (const char* k : {"content", "source", "new_string"}) {
      if (auto it = obj.find(k); it != obj.end() && it->is_string() && !it->get<std::string>().empty()) {
        src = it->get<std::string>();
        break;
      }
    }
    obj["new_source"] = src;
    changed = true;
  }
  if (tool == tool::names::kBashOutput) {
    obj["block"] = false;
    obj["timeout"] = 0;
    changed = true;
  }
  if (tool == tool::names::kWait) {
    obj["block"] = true;
    if (auto it = obj.find("job_ids"); it != obj.end() && it->is_array() && it->size() == 1 && (*it)[0].is_string()) {
      obj["task_id"] = (*it)[0];
    }
    if (auto it = obj.find("timeout_seconds"); it != obj.end() && it->is_number_integer()) {
      const int64_t s = it->get<int64_t>();
      if (s >= 1 && s <= 9223372036854775LL) obj["timeout"] = s * 1000;
    }
    changed = true;
  }
  if (tool == tool::names::kAsk) {
    if (auto qs = obj.find("questions"); qs != obj.end() && qs->is_array()) {
      for (auto& q : *qs) {
        if (!q.is_object()) continue;
        if (!q.contains("multiSelect")) q["multiSelect"] = false, changed = true;
        if (auto opts = q.find("options"); opts != q.end() && opts->is_array()) {
          for (auto& o : *opts) {
            if (o.is_object() && !o.contains("description")) o["description"] = "", changed = true;
          }
        }
      }
    }
  }
  if (tool == tool::names::kTodoWrite) {
    if (auto todos = obj.find("todos"); todos != obj.end() && todos->is_array()) {
      for (auto& item : *todos) {
        if (!item.is_object()) continue;
        const auto af = item.find("activeForm");
        const bool blank = af == item.end() || !af->is_string() || text::TrimSpace(af->get<std::string>()).empty();
        const auto content = item.find("content");
        if (blank && content != item.end() && nonBlankString(&*content)) {
          item["activeForm"] = *content;
          changed = true;
        }
      }
    }
  }
  if (tool == "parallel_tasks") {
    if (auto tasks = obj.find("tasks"); tasks != obj.end() && tasks->is_array()) {
      std::vector<std::string> prompts;
      for (const auto& t : *tasks) {
        if (!t.is_object()) continue;
        if (auto p = t.find("prompt"); p != t.end() && p->is_string()) {
          if (std::string s = text::Trimmed(p->get<std::string>()); !s.empty()) prompts.push_back(s);
        }
      }
      if (!prompts.empty()) {
        obj["prompt"] = text::Join(prompts, "\n\n");
        changed = true;
      }
    }
  }
  if (isTaskTool(tool)) {
    const auto prompt = obj.find("prompt");
    const auto desc = obj.find("description");
    const bool descBlank = desc == obj.end() || !desc->is_string() || text::TrimSpace(desc->get<std::string>()).empty();
    if (prompt != obj.end() && nonBlankString(&*prompt) && descBlank) {
      obj["description"] = std::string(taskDescription(tool));
      changed = true;
    }
  }
  if (!cwd.empty()) {
    for (const char* k : {"file_path", "notebook_path"}) {
      auto it = obj.find(k);
      if (it == obj.end() || !it->is_string()) continue;
      const std::string v = it->get<std::string>();
      if (!v.empty() && !path::IsAbs(v, platform::HostPathStyle())) {
        *it = path::Join({cwd, v}, platform::HostPathStyle());
        changed = true;
      }
    }
  }
  if (!changed) return argsValue(args);
  auto encoded = json::Encode(obj);
  if (!encoded) return argsValue(args);
  return json::RawOrdered(*encoded);
}

nlohmann::ordered_json claudeToolResponse(const Payload& p) {
  if ((p.Event == kPostToolUse || p.Event == kPostToolUseFailure) && claudeFacingToolName(p.ToolName) == "Bash") {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["interrupted"] = p.IsInterrupt;
    o["stderr"] = p.Error;
    o["stdout"] = p.ToolResult;
    return o;
  }
  const std::string_view trimmed = text::TrimSpace(p.ToolResult);
  if (!trimmed.empty() && json::Valid(trimmed)) return json::RawOrdered(trimmed);
  return p.ToolResult;
}

bool blockingFor(const ResolvedHook& h, std::string_view event) {
  return IsBlocking(event) || (event == kPermissionRequest && h.PayloadFormat == "claude");
}

std::string decideOutcome(const SpawnResult& r, bool blocking) {
  if (r.SpawnErr) return "error";
  if (r.TimedOut) return blocking ? "block" : "warn";
  if (r.ExitCode == 0) return "pass";
  if (r.ExitCode == 2) return blocking ? "block" : "warn";
  return "warn";
}

// A context file stands in for a plugin hook's output; read at most what is kept.
SpawnResult readContextFile(const std::string& file) {
  SpawnResult r;
  auto info = fileutil::osfile::Stat(file);
  if (!info) {
    r.SpawnErr = info.error();
    return r;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    r.SpawnErr = Errorf("open {}: cannot read the context file", file);
    return r;
  }
  std::string raw(kMaxHookOutput * 4, '\0');
  in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
  raw.resize(static_cast<size_t>(in.gcount()));
  const bool more = in.peek() != std::char_traits<char>::eof();
  std::string text = fileutil::encoding::DecodeToUTF8(raw);
  r.ExitCode = 0;
  r.Truncated = more || text.size() > kMaxHookOutput;
  if (text.size() > kMaxHookOutput) text.resize(kMaxHookOutput);
  r.Stdout = std::move(text);
  return r;
}

SpawnResult runResolvedHook(const Context& ctx, const ResolvedHook& h, const Spawner& spawner, const SpawnInput& in) {
  if (h.Scope == kScopePlugin && !h.ContextFile.empty()) return readContextFile(h.ContextFile);
  return spawner ? spawner(ctx, in) : DefaultSpawner(ctx, in);
}

std::string stderrFor(const SpawnResult& r, std::chrono::milliseconds timeout) {
  if (!r.Stderr.empty()) return r.Stderr;
  if (r.SpawnErr) return r.SpawnErr.Message();
  if (r.TimedOut) return "hook timed out after " + text::FormatDuration(timeout);
  return "";
}

Result<> readOptString(const json::Record& r, std::string_view key, std::string& out) { return r.String(key, out); }

}  // namespace

std::string claudeFacingToolName(std::string_view tool) {
  if (const claudeTool* t = findClaudeTool(tool)) return std::string(t->name);
  return std::string(tool);
}

std::vector<std::string> claudeMatchNames(std::string_view tool) {
  const claudeTool* t = findClaudeTool(tool);
  if (!t) return {std::string(tool)};
  if (!t->aliases.empty()) return {t->aliases.begin(), t->aliases.end()};
  return {std::string(t->name)};
}

std::string marshalPayload(const Payload& p, std::string_view format) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (format == "claude") {
    o["cwd"] = p.Cwd;
    o["error"] = p.Error;
    o["hook_event_name"] = p.Event;
    o["is_interrupt"] = p.IsInterrupt;
    o["last_assistant_message"] = p.LastAssistant;
    o["message"] = p.Message;
    o["notification_type"] = p.NotificationType;
    o["prompt"] = p.Prompt;
    o["reason"] = p.Reason;
    o["session_id"] = p.SessionID;
    o["source"] = p.Source;
    o["tool_input"] = claudeFacingToolInput(p.ToolName, p.ToolArgs, p.Cwd);
    o["tool_name"] = p.ToolName.empty() ? std::string() : claudeFacingToolName(p.ToolName);
    o["tool_response"] = claudeToolResponse(p);
    o["trigger"] = p.Trigger;
  } else {
    auto str = [&](const char* key, const std::string& v) {
      if (!v.empty()) o[key] = v;
    };
    o["event"] = p.Event;
    str("sessionId", p.SessionID);
    o["cwd"] = p.Cwd;
    str("toolName", p.ToolName);
    if (!p.ToolArgs.empty()) o["toolArgs"] = argsValue(p.ToolArgs);
    str("subject", p.Subject);
    str("toolResult", p.ToolResult);
    str("prompt", p.Prompt);
    str("lastAssistantText", p.LastAssistant);
    if (p.Turn != 0) o["turn"] = p.Turn;
    str("message", p.Message);
    str("trigger", p.Trigger);
    str("reasoning", p.Reasoning);
    str("error", p.Error);
    str("source", p.Source);
    str("reason", p.Reason);
    str("notificationType", p.NotificationType);
    if (p.IsInterrupt) o["isInterrupt"] = true;
  }
  json::EncodeOptions opts;
  opts.trailing_newline = true;
  auto encoded = json::Encode(o, opts);
  return encoded ? *encoded : std::string("\n");
}

std::pair<HookOutput, std::vector<std::string>> ParseOutput(std::string_view event, std::string_view stdout_) {
  const std::string_view out = text::TrimSpace(stdout_);
  if (out.empty()) return {};
  if (!out.starts_with("{")) {
    HookOutput h;
    if (event == kSessionStart) h.AdditionalContext = std::string(out);
    return {h, {}};
  }
  std::string decision, reason, eventName, additional, permissionDecision, permissionReason, behavior;
  auto decoded = [&]() -> Result<> {
    QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(out));
    if (!doc.is_object())
      return Failf("json: cannot unmarshal {} into Go value of type hooks.claudeOutput", json::KindName(doc));
    const json::Record top(&doc, "claudeOutput");
    QM_TRY(readOptString(top, "decision", decision));
    QM_TRY(readOptString(top, "reason", reason));
    return top.Object("hookSpecificOutput", "claudeHookSpecificOutput", "hooks.claudeHookSpecificOutput",
                      [&](const json::Record& h) -> Result<> {
                        QM_TRY(readOptString(h, "hookEventName", eventName));
                        QM_TRY(readOptString(h, "additionalContext", additional));
                        QM_TRY(readOptString(h, "permissionDecision", permissionDecision));
                        QM_TRY(readOptString(h, "permissionDecisionReason", permissionReason));
                        return h.Object("decision", "claudeDecision", "hooks.claudeDecision",
                                        [&](const json::Record& d) { return readOptString(d, "behavior", behavior); });
                      });
  }();
  if (!decoded)
    return {HookOutput{}, {fmt::format("hook {} returned invalid JSON stdout: {}", event, decoded.error())}};
  const bool promptBlocked = event == kUserPromptSubmit && text::EqualFold(decision, "block");
  HookOutput h;
  h.Deny = text::EqualFold(permissionDecision, "deny") || text::EqualFold(behavior, "deny") || promptBlocked;
  h.Allow = event == kPermissionRequest && text::EqualFold(behavior, "allow");
  if (eventName.empty() && text::TrimSpace(additional).empty() && !h.Deny && !h.Allow) return {};
  if (!eventName.empty() && eventName != event) {
    return {HookOutput{},
            {fmt::format("hook output event {} does not match current event {}", text::Quote(eventName),
                         text::Quote(event))}};
  }
  h.AdditionalContext = text::Trimmed(additional);
  if (h.Deny) h.Reason = text::Trimmed(promptBlocked ? reason : permissionReason);
  return {h, {}};
}

RunReport Run(const Context& ctx, const std::vector<ResolvedHook>& hooks, const Spawner& spawner,
              const Payload& payload) {
  RunReport report;
  report.Event = payload.Event;
  for (const ResolvedHook& h : hooks) {
    if (h.Event != payload.Event || !MatchesTool(payload.ToolName, h)) continue;
    SpawnInput in;
    in.Command = h.Command;
    in.Args = h.Argv;
    in.Mode = h.ExecutionMode;
    in.Shell = h.Shell;
    in.Env = h.Env;
    in.Cwd = h.Cwd.empty() ? payload.Cwd : h.Cwd;
    in.Stdin = marshalPayload(payload, h.PayloadFormat == "claude" ? "claude" : "");
    in.Timeout = h.timeout();
    if (h.Async) {
      // Nobody waits for an asynchronous hook; its time-out bounds it.
      Executor::Shared().Go(
          [c = WithoutCancel(ctx), h, spawner, in](const Context&) { (void)runResolvedHook(c, h, spawner, in); });
      Outcome o;
      o.Hook = h;
      o.Decision = "pass";
      report.Outcomes.push_back(std::move(o));
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    SpawnResult r = runResolvedHook(ctx, h, spawner, in);
    const bool blocking = blockingFor(h, payload.Event);
    Outcome o;
    o.Hook = h;
    o.Decision = decideOutcome(r, blocking);
    o.ExitCode = r.ExitCode;
    o.Stdout = r.Stdout;
    if (h.PayloadFormat == "claude" && o.Decision == "pass") {
      const std::string_view ev = payload.Event;
      if (ev == kPreToolUse || ev == kPermissionRequest || ev == kUserPromptSubmit) {
        auto [parsed, warnings] = ParseOutput(ev, r.Stdout);
        if (parsed.Deny) {
          o.Decision = "block";
          if (!parsed.Reason.empty()) o.Stdout = parsed.Reason;
        } else if (ev == kPermissionRequest && parsed.Allow) {
          report.Allowed = true;
        }
      }
    }
    o.Stderr = stderrFor(r, h.timeout());
    o.TimedOut = r.TimedOut;
    o.Truncated = r.Truncated;
    o.Duration = std::chrono::steady_clock::now() - start;
    const bool blocked = o.Decision == "block";
    report.Outcomes.push_back(std::move(o));
    if (blocked) {
      report.Blocked = true;
      break;
    }
  }
  return report;
}

}  // namespace qm::hook
