// Telling Auto Guard what a call did, and the small readers of tool
// arguments that the proposal, the gates and completion share.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/execute_internal.h"
#include "evidence/shell_contract.h"
#include "evidence/tool_call.h"
#include "evidence/verification.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::agent {

namespace {

std::optional<nlohmann::json> argsObject(std::string_view args) {
  try {
    auto v = nlohmann::json::parse(args);
    if (v.is_object()) return v;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

std::string stringArg(std::string_view args, std::string_view key) {
  auto obj = argsObject(args);
  if (!obj) return "";
  auto it = obj->find(std::string(key));
  if (it == obj->end() || !it->is_string()) return "";
  return std::string(text::TrimSpace(it->get<std::string>()));
}

std::string bashCommandFromArgs(std::string_view args) { return stringArg(args, "command"); }
std::string bashDeclaredCheck(std::string_view args) { return stringArg(args, "verifies"); }

bool runsInBackground(std::string_view args) {
  auto obj = argsObject(args);
  if (!obj) return false;
  auto it = obj->find("run_in_background");
  return it != obj->end() && it->is_boolean() && it->get<bool>();
}

std::string recoverySubject(std::string_view tool, std::string_view args) {
  if (tool == "bash") {
    std::string command = bashCommandFromArgs(args);
    if (!command.empty()) return command;
  }
  if (auto obj = argsObject(args)) {
    for (const char* key : {"path", "file_path", "file", "target", "command", "query", "pattern"}) {
      auto it = obj->find(key);
      if (it == obj->end() || !it->is_string()) continue;
      std::string_view v = text::TrimSpace(it->get_ref<const std::string&>());
      if (!v.empty()) return std::string(v);
    }
  }
  return std::string(text::TrimSpace(tool));
}

bool recoveryEmptySearch(std::string_view tool, std::string_view output) {
  static const std::set<std::string, std::less<>> kSearch = {"ls", "glob", "grep", "codeindex", "code_index"};
  if (!kSearch.contains(text::TrimSpace(tool))) return false;
  std::string_view out = text::TrimSpace(output);
  return out.empty() || out.starts_with("(no matches)");
}

std::string boundedRecoveryTaskSummary(std::string_view textIn) {
  std::string_view t = text::TrimSpace(textIn);
  size_t count = 0;
  size_t i = 0;
  while (i < t.size() && count < 800) {
    i += text::DecodeRune(t.substr(i)).size;
    ++count;
  }
  if (i >= t.size()) return std::string(t);
  return std::string(t.substr(0, i)) + "…";
}

bool silentExitIsAnAnswer(std::string_view name, std::string_view args, std::string_view output) {
  if (name != "bash" || !text::TrimSpace(output).empty()) return false;
  std::string command = bashCommandFromArgs(args);
  if (command.empty() || evidence::bashContainsVerificationSegment(command)) return false;
  return evidence::ToolCallMutationClass(name, args, false) == evidence::kMutationNone;
}

std::string recoveryTaskScopeID(std::string_view scope_id, uint64_t run_counter) {
  std::string_view s = text::TrimSpace(scope_id);
  if (!s.empty()) return "goal:" + std::string(s);
  return fmt::format("turn:{}", run_counter);
}

std::string shellVerificationVerdict(std::string_view command, bool declared, const std::vector<int64_t>& statuses,
                                     const Error& err) {
  std::string fromPipes = evidence::VerificationOutcomeFromPipeStatus(command, statuses);
  if (fromPipes == "failed" || fromPipes == "passed") return fromPipes;
  if (!declared && !evidence::VerificationExitConclusive(command)) return "inconclusive";
  return err ? "failed" : "passed";
}

std::string shellVerificationNotice(std::string_view output, const tool::ShellExecution& x) {
  constexpr std::string_view kNote =
      "note: this command's exit status is its last stage's, not the check's, so the host cannot read the check's "
      "result from it. Re-run the check on its own if it needs to count as verification.";
  if (x.Verification != "inconclusive") return std::string(output);
  if (text::TrimSpace(output).empty()) return std::string(kNote);
  return std::string(output) + "\n\n" + std::string(kNote);
}

void ToolExecutor::observeRecoveryResult(const Context& ctx, std::string_view tool_name, std::string_view args,
                                         bool read_only, bool mutates, std::string_view output, const Error& err,
                                         bool blocked, bool user_rejected, uint64_t generation) {
  const std::shared_ptr<RecoveryGate> guard = services_.recoveryGate();
  if (!guard) return;
  RecoveryObservation o;
  o.AgentID = settings_.AgentID;
  o.TaskID = settings_.TaskID;
  o.TaskScopeID = host_.recoveryTaskFacts().scopeID;
  o.Tool = std::string(tool_name);
  o.Args = std::string(args);
  o.Subject = recoverySubject(tool_name, args);
  o.ReadOnly = read_only;
  o.Mutates = mutates;
  o.Verification = tool_name == "bash" && evidence::bashCommandIsVerification(bashCommandFromArgs(args));
  o.Success = !err && !blocked;
  o.Blocked = blocked;
  o.UserRejected = user_rejected;
  if (o.Success && read_only) {
    o.EmptySearch = recoveryEmptySearch(tool_name, output);
  } else if (!o.Success) {
    o.EmptySearch = silentExitIsAnAnswer(tool_name, args, output);
  }
  if (err) {
    o.ErrSummary = std::string(firstLine(err.Message()));
  } else if (blocked) {
    o.ErrSummary = std::string(firstLine(output));
  }
  o.Cancelled = (err && (Is(err, kCanceled) || Is(err, kDeadlineExceeded))) || ctx.Done();
  o.Generation = generation;
  if (auto* episodes = dynamic_cast<RecoveryEpisodeControl*>(guard.get())) {
    o.EpisodeID = episodes->EpisodeID();
    if (o.Generation == 0) o.Generation = episodes->Generation();
  }
  o.Output = std::string(output);
  std::string notice = guard->ObserveResult(ctx, o);
  if (!text::TrimSpace(notice).empty()) host_.steerHostNotice(std::move(notice));
}

}  // namespace qm::agent
