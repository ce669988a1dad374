// A call that may change the workspace is watched from outside: checkpoint
// capture around it, a cheap snapshot of the paths it may touch, a full scan
// around a command of unknown effect, and the record of what may have changed.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include <sys/stat.h>

#include "agent/agent.h"
#include "agent/execute_internal.h"
#include "evidence/criteria.h"
#include "evidence/paths.h"
#include "evidence/tool_call.h"
#include "fileutil/osfile.h"
#include "path/path.h"
#include "platform/host.h"
#include "platform/pathstat.h"
#include "shellparse/analysis.h"
#include "shellparse/shellparse.h"
#include "text/strings.h"

namespace qm::agent {

namespace fs = std::filesystem;

namespace {

// Limit passed to the ledger when snapshotPaths asks for recently touched paths.
constexpr size_t kRecentPaths = 32;
// A root with 128 direct entries is listed in full; a 129th makes workspaceTopLevel return an
// empty list, not the first 128.
constexpr size_t kTopLevelMax = 128;
constexpr size_t kScanMax = 50000;

std::string normalized(std::string_view p) { return evidence::normalizePath(p, platform::HostPathStyle()); }

bool isVCSStore(std::string_view name) { return name == ".jj" || name == ".git" || name == ".hg" || name == ".svn"; }

// The transparent comparator lets contains() look up a string_view without building a string. A
// name found here makes workspaceMutationForCall report nothing for the call.
bool isDelegatingTool(std::string_view name) {
  static const std::set<std::string, std::less<>> kDelegating = {
      "run_skill",      "read_skill",      "read_only_skill", "task",
      "read_only_task", "parallel_tasks",  "explore",         "research",
      "review",         "security_review", "use_capability",  "connect_tool_source",
      "review_report"};
  return kDelegating.contains(name);
}

}  // namespace

// Examines the path itself, not what a final link points to. Folders and
// permission bits count, so that mkdir or chmod are seen as changes.
pathState statePathOf(const std::string& p) {
  auto st = platform::LstatPath(p);
  if (!st) return {};
  return pathState{.exists = true, .size = st->size, .modTime = st->modTimeNs, .mode = st->mode};
}

// Lists the direct children of root, each joined to root. An empty root, one that cannot be opened
// or one with too many entries gives an empty list. A cut-off list would mislead since(), which
// takes an unwatched entry for a new one.
std::vector<std::string> workspaceTopLevel(const std::string& root) {
  std::vector<std::string> out;
  if (root.empty()) return out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    out.push_back(it->path().string());
    if (out.size() > kTopLevelMax) return {};
  }
  return out;
}

// Gathers candidates from the call, the ledger and the top level, then records the state of each.
// A path that does not exist yet is stored with the default state, which is how since() can later
// tell that it was created.
pathSnapshot snapshotPaths(const evidence::Ledger* ledger, std::string_view root_in,
                           const std::vector<std::string>& call_paths) {
  pathSnapshot s;
  s.root = std::string(text::TrimSpace(root_in));
  std::vector<std::string> candidates = call_paths;
  if (ledger) {
    for (auto& p : ledger->TouchedPaths(kRecentPaths, false)) candidates.push_back(std::move(p));
  }
  for (auto& p : workspaceTopLevel(s.root)) candidates.push_back(std::move(p));
  for (const auto& c : candidates) {
    std::string key = normalized(c);
    // The first spelling of a path wins. Call paths come first, so since() reports a path as the
    // call wrote it even if the ledger or the listing names it again.
    if (key.empty() || s.state.contains(key)) continue;
    std::string real = c;
    // Relative paths are resolved against the root, not the process's current directory. since()
    // repeats this step and has to stay in line with it, or it would compare two different files.
    if (!s.root.empty() && fs::path(c).is_relative()) real = (fs::path(s.root) / c).string();
    s.state[key] = watchedPath{c, statePathOf(real)};
  }
  return s;
}

// Stats the watched paths again and returns changed and created ones. Created paths are also in
// the changed list: a file that was absent and now exists is in both, while a deleted or edited
// one is in changed alone.
std::pair<std::vector<std::string>, std::vector<std::string>> pathSnapshot::since() const {
  std::vector<std::string> changed, created;
  for (const auto& [key, w] : state) {
    std::string real = w.path;
    if (!root.empty() && fs::path(w.path).is_relative()) real = (fs::path(root) / w.path).string();
    pathState now = statePathOf(real);
    if (now != w.state) {
      changed.push_back(w.path);
      if (!w.state.exists && now.exists) created.push_back(w.path);
    }
  }
  // A new entry directly under the root may have been named by nobody, so it is found by listing
  // the root again.
  for (const auto& p : workspaceTopLevel(root)) {
    if (state.contains(normalized(p))) continue;
    changed.push_back(p);
    created.push_back(p);
  }
  std::sort(changed.begin(), changed.end());
  std::sort(created.begin(), created.end());
  return {changed, created};
}

// Records every entry it can reach below root, but not root itself. Callers compare two scans only
// if both are complete, because a gap in either would look like a created or deleted file. An
// empty root or one that is not a folder returns before complete is set to true.
workspaceScan scanWorkspace(const std::string& root) {
  workspaceScan scan;
  if (root.empty()) return scan;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return scan;
  scan.complete = true;
  // A walk in lexical order; folders are entries too, so a new empty folder counts.
  std::vector<fs::path> stack{fs::path(root)};
  while (!stack.empty()) {
    fs::path dir = stack.back();
    stack.pop_back();
    std::vector<fs::path> entries;
    fs::directory_iterator it(dir, ec);
    // An unreadable folder spoils completeness, but the walk goes on with the folders still on the
    // stack.
    if (ec) {
      scan.complete = false;
      continue;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        scan.complete = false;
        break;
      }
      entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    // Going backwards makes the stack pop folders in lexical order: of a, b and c, c is pushed
    // first and a is popped first.
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
      // The link itself is examined, so a link to a folder is recorded but not entered, and a
      // cycle of links cannot trap the walk.
      auto info = platform::LstatPath(e->string());
      bool isDir = info && info->isDir;
      // Skipped before it is recorded or entered, so changes inside a version control store do not
      // show up when scans are compared. A plain file named .git is still recorded.
      if (isDir && isVCSStore(e->filename().string())) continue;
      // Tested before an entry is added: a tree of exactly 50000 entries is complete, and the next
      // one ends the walk as incomplete.
      if (scan.state.size() >= kScanMax) {
        scan.complete = false;
        return scan;
      }
      // The entry may have vanished between the listing and this call, so its state is unknown.
      if (!info) {
        scan.complete = false;
        continue;
      }
      scan.state[e->string()] =
          pathState{.exists = true, .size = info->size, .modTime = info->modTimeNs, .mode = info->mode};
      if (isDir) stack.push_back(*e);
    }
  }
  return scan;
}

// Both sides are normalized, so two spellings of one path match. The list is normalized anew on
// each call, which suits short lists.
bool holdsPath(const std::vector<std::string>& paths, std::string_view p) {
  std::string key = normalized(p);
  for (const auto& h : paths) {
    if (normalized(h) == key) return true;
  }
  return false;
}

// Adds what the snapshot saw to a successful receipt. With unknown evidence, Paths {a} and changed
// {a, b}, the receipt ends up proven with Paths {a, b}. The criteria flag is copied before the
// snapshot test, so it arrives even when nothing was watched.
void decorateObservedPaths(evidence::Receipt& receipt, const toolCallPlan& plan) {
  if (!receipt.Success) return;
  receipt.CriteriaRewritten = plan.criteriaRewritten;
  if (plan.pathsBefore.empty()) return;
  auto [changed, created] = plan.pathsBefore.since();
  receipt.Created = created;
  // If nothing changed, the evidence stays unknown: the snapshot watches a selection of paths, so
  // silence there does not prove that the call wrote nothing.
  if (receipt.MutationEvidence == evidence::kMutationUnknown && !changed.empty()) {
    receipt.MutationEvidence = std::string(evidence::kMutationProven);
    for (const auto& p : changed) {
      if (!holdsPath(receipt.Paths, p)) receipt.Paths.push_back(p);
    }
  }
}

namespace {

bool isFolder(unsigned mode) { return S_ISDIR(mode); }

// A path below root as the user reads it: relative to the root.
std::string underRoot(const std::string& root, const std::string& p) {
  if (root.empty() || fs::path(p).is_relative()) return p;
  // Worked out on the text alone, so it also serves deleted files. With root /w, /w/a/b.txt gives
  // a/b.txt, while /x/c gives ../x/c and is returned as an empty string, which shellChangedFiles
  // drops.
  const fs::path rel = fs::path(p).lexically_relative(root);
  if (rel.empty() || rel.native().starts_with("..")) return "";
  return rel.generic_string();
}

}  // namespace

// Prefers comparing two full scans and falls back to the narrower snapshot when either scan is
// incomplete. The set removes duplicates and sorts the result.
std::vector<std::string> shellChangedFiles(const toolCallPlan& plan, const std::string& root_in) {
  const std::string root(text::TrimSpace(root_in));
  std::set<std::string> out;
  const auto keep = [&](const std::string& p) {
    if (std::string rel = underRoot(root, p); !rel.empty()) out.insert(std::move(rel));
  };
  workspaceScan after;
  // The second walk is costly, so it is skipped when the first scan could not be compared anyway.
  if (plan.scanBefore.complete) after = scanWorkspace(root);
  if (plan.scanBefore.complete && after.complete) {
    const auto& before = plan.scanBefore.state;
    for (const auto& [p, now] : after.state) {
      // A folder's time changes when a child is added or removed; the child is the file worth
      // reporting.
      if (isFolder(now.mode)) continue;
      auto was = before.find(p);
      if (was == before.end() || was->second != now) keep(p);
    }
    // Deleted files appear in the earlier scan alone, so the loop above cannot find them.
    for (const auto& [p, was] : before) {
      if (!isFolder(was.mode) && !after.state.contains(p)) keep(p);
    }
  } else if (!plan.pathsBefore.empty()) {
    // Only the paths the snapshot watched: the named ones, the recently
    // touched ones and the top level.
    auto [changed, created] = plan.pathsBefore.since();
    for (const auto& p : changed) {
      const std::string real = !root.empty() && fs::path(p).is_relative() ? (fs::path(root) / p).string() : p;
      const pathState now = statePathOf(real);
      // A path that is gone has no mode left to test, so it is kept even if it was a folder.
      if (now.exists ? !isFolder(now.mode) : true) keep(real);
    }
  }
  return {out.begin(), out.end()};
}

// Pays for a full walk only when the call's effect is unknown. Must run before the tool does, as
// settleUnchangedWorkspace and shellChangedFiles use the result as their baseline.
workspaceScan ToolExecutor::scanBeforeUnprovenCall(const toolCallPlan& plan) const {
  if (evidence::ToolCallMutationClass(plan.evidenceName, plan.evidenceArgs, plan.readOnly) !=
      evidence::kMutationUnknown) {
    return {};
  }
  // A background command may go on writing after the call returns, so a scan taken then would
  // settle nothing.
  if (runsInBackground(plan.evidenceArgs)) return {};
  return scanWorkspace(settings_.WriteWorkspaceRoot);
}

// Withdraws the mutation claim when two complete scans are equal. Folder times count as well, so a
// temporary file made and removed in a subfolder keeps the claim alive. A receipt that
// decorateObservedPaths has already raised to proven is left alone.
void ToolExecutor::settleUnchangedWorkspace(evidence::Receipt& receipt, const toolCallPlan& plan) const {
  if (!receipt.Success || receipt.MutationEvidence != evidence::kMutationUnknown || !plan.scanBefore.complete) return;
  workspaceScan after = scanWorkspace(settings_.WriteWorkspaceRoot);
  if (!after.complete || after.state != plan.scanBefore.state) return;
  receipt.Mutation = false;
  receipt.MutationEvidence.clear();
}

// Must run before the tool, while the old content is still there to preview. A change with a path
// goes to the observer and is remembered in the plan; otherwise the store gets a gap record saying
// that the effects are not tracked.
void ToolExecutor::observeBeforeMutation(const Context& ctx, toolCallPlan& plan) {
  const std::string& name = plan.effectiveName();
  std::optional<diff::Change> change;
  if (auto* p = tool::Capability<tool::Previewer>(plan.execTool)) {
    if (auto c = p->Preview(ctx, plan.execArgs)) {
      change = std::move(*c);
      plan.criteriaRewritten = evidence::RewrittenTestCriteria(change->Path, change->OldText, change->NewText);
    }
  }
  // This exit comes after the preview so that criteriaRewritten is set even without an observer.
  const std::shared_ptr<checkpoint::MutationObserver> observer = services_.mutationObserver();
  if (!observer) return;
  if (change && !change->Path.empty()) {
    observer->BeforeMutationFromChange(name, *change);
    // A non-empty mutationPath is what makes observeAfterMutation act later.
    plan.mutationPath = change->Path;
    plan.mutationWitness = evidence::ChangedLines(change->OldText, change->NewText);
    return;
  }
  auto store = observer->store();
  if (!store) return;
  // For bash the gap is recorded whatever plan.readOnly says; for other tools a read-only call
  // leaves none.
  if (name == "bash") {
    store->RecordGap("bash_side_effect", "bash side effects are not path-tracked", name, "");
  } else if (!plan.readOnly) {
    store->RecordGap("mcp_external", "tool cannot describe local write paths", name, "");
  }
}

void ToolExecutor::observeAfterMutation(toolCallPlan& plan) {
  if (plan.mutationPath.empty()) return;
  if (auto observer = services_.mutationObserver()) observer->AfterMutation(plan.mutationPath, plan.effectiveName());
}

// The effective call is filled in even if the tool did not run, but a workspace mutation is
// attached only after execution.
void finalizeWorkspaceMutationOutcome(toolOutcome& outcome, const toolCallPlan& plan) {
  outcome.executed = plan.executed;
  if (!plan.evidenceName.empty()) outcome.effective = {plan.evidenceName, plan.evidenceArgs, plan.readOnly};
  if (!plan.executed || isMCPLifecycleConnectTarget(plan.runTool)) return;
  if (auto m = workspaceMutationForCall(plan.call.ID, plan.evidenceName, plan.evidenceArgs, plan.readOnly)) {
    outcome.workspaceMutation = std::move(m);
  }
}

// Leans towards reporting too much: a call that is not excluded by name or as read-only counts as
// a change even if its arguments name no path.
std::optional<event::WorkspaceMutation> workspaceMutationForCall(std::string_view call_id, std::string_view tool_name,
                                                                 std::string_view args, bool read_only) {
  std::string_view name = text::TrimSpace(tool_name);
  if (name.empty() || read_only || isDelegatingTool(name) || name.starts_with("mcp_connect__") || name == "forget" ||
      name == "remember" || name == "kill_shell") {
    return std::nullopt;
  }
  event::WorkspaceMutation m;
  m.ToolID = std::string(call_id);
  m.ToolName = std::string(name);
  m.Paths = evidence::ToolCallPaths(args);
  // Paths named in a bash call do not bound what it writes, so it covers all paths even when it
  // names one. Another tool does so only if it names none.
  m.AllPaths = name == "bash" || m.Paths.empty();
  m.Content = m.Tree = m.WorkingTree = true;
  if (name == "bash") m.GitMeta = bashMayChangeGitMetadata(bashCommandFromArgs(args));
  return m;
}

void recordWorkspaceMutation(event::Sink* sink, const std::optional<event::WorkspaceMutation>& mutation) {
  if (!mutation || !sink) return;
  // Recording is optional for a sink: one that does not implement the interface is passed over
  // silently.
  auto* audit = dynamic_cast<event::WorkspaceMutationSink*>(sink);
  if (!audit) return;
  // One lock serves all sinks and is held during the call. It is not recursive, so a sink that
  // calls back into this function would deadlock.
  static std::mutex mu;
  std::lock_guard lock(mu);
  audit->RecordWorkspaceMutation(*mutation);
}

bool isGitExecutable(std::string_view word) {
  word = text::TrimSpace(word);
  size_t slash = word.find_last_of("/\\");
  if (slash != std::string_view::npos) word = word.substr(slash + 1);
  std::string lower = text::ToLower(word);
  return lower == "git" || lower == "git.exe";
}

// A rough word search for text the shell parser cannot resolve. It accepts false positives: "echo
// git" gives true.
bool commandMentionsGitExecutable(std::string_view textIn) {
  for (auto word : text::Fields(textIn)) {
    std::string_view w = word;
    auto trimmable = [](char c) { return std::string_view("'\"(){}[];|&").find(c) != std::string_view::npos; };
    while (!w.empty() && trimmable(w.front())) w.remove_prefix(1);
    while (!w.empty() && trimmable(w.back())) w.remove_suffix(1);
    if (isGitExecutable(w)) return true;
  }
  return false;
}

namespace {

// Drops leading env and NAME=value words so that the program comes first: "env A=1 git commit"
// becomes "git commit". The result is empty if nothing else follows.
std::vector<std::string> stripWorkspaceEnvPrefix(const std::vector<std::string>& words) {
  size_t i = 0;
  while (i < words.size() &&
         (words[i] == "env" || (words[i].find('=') != std::string::npos && !words[i].starts_with("-")))) {
    ++i;
  }
  return {words.begin() + static_cast<std::ptrdiff_t>(i), words.end()};
}

}  // namespace

// Looks at the program of each segment and falls back to the word search where parsing fails. The
// subcommand is not examined, so "git status" counts too.
bool bashMayChangeGitMetadata(std::string_view command) {
  auto split = shellparse::SplitTopLevel(command);
  if (!split.ok) return commandMentionsGitExecutable(command);
  for (const auto& seg : split.segments) {
    auto fields = shellparse::StaticFields(text::TrimSpace(seg));
    // The words of this segment are not static, so it alone gets the rough search; later segments
    // are still parsed.
    if (!fields.reason.empty()) {
      if (commandMentionsGitExecutable(seg)) return true;
      continue;
    }
    auto words = stripWorkspaceEnvPrefix(fields.fields);
    if (!words.empty() && isGitExecutable(words.front())) return true;
  }
  return false;
}

// Compares lowercased paths, so /W/src lies within /w on every host. The separator in the tests
// matters: ..cache is an ordinary name inside the root, while ../cache is outside.
bool pathWithinFold(std::string_view root, std::string_view p, path::PathStyle style) {
  if (root.empty() || p.empty()) return false;
  auto rel = path::Rel(text::ToLower(root), text::ToLower(p), style);
  if (!rel) return false;
  return *rel != ".." && !rel->starts_with("../") && !rel->starts_with("..\\");
}

bool pathWithinFold(std::string_view root, std::string_view p) {
  return pathWithinFold(root, p, platform::HostPathStyle());
}

bool pathInWorkspaceRoot(std::string_view root, std::string_view p, path::PathStyle style) {
  // With no root there is nothing to be outside of, and a path that is not absolute is accepted
  // without comparison.
  if (root.empty() || !path::IsAbs(p, style)) return true;
  return pathWithinFold(root, p, style);
}

bool Agent::pathInWorkspace(std::string_view p) const {
  return pathInWorkspaceRoot(writeWorkspaceRoot_, p, platform::HostPathStyle());
}

// Asks the ledger for the latest mutation that still matters, by proven evidence or by successful
// writers. Without a ledger the answer is {-1, false}.
std::pair<int64_t, bool> Agent::mutationBaseline(bool proven) const {
  if (!ledger_) return {-1, false};
  // A file created and removed within the turn leaves nothing behind, but removing an older file
  // does. One path that exists or was not created in the turn is enough, and a receipt without
  // paths counts because nothing shows its effect is gone.
  auto leftSomethingBehind = [this](const evidence::Receipt& r) {
    if (r.Paths.empty()) return true;
    for (const auto& p : r.Paths) {
      std::string real = p;
      if (!writeWorkspaceRoot_.empty() && fs::path(p).is_relative())
        real = (fs::path(writeWorkspaceRoot_) / p).string();
      if (statePathOf(real).exists) return true;
      if (!ledger_->CreatedInTurn(p)) return true;
    }
    return false;
  };
  auto filter = [&](const evidence::Receipt& r) {
    if (!writeWorkspaceRoot_.empty() && !r.Paths.empty()) {
      // One path inside the workspace is enough to keep a receipt that also touched files
      // elsewhere.
      bool inside =
          std::any_of(r.Paths.begin(), r.Paths.end(), [&](const std::string& p) { return pathInWorkspace(p); });
      if (!inside) return false;
    }
    return leftSomethingBehind(r);
  };
  return proven ? ledger_->LatestProvenMutationIndexFunc(filter) : ledger_->LatestSuccessfulWriterIndexFunc(filter);
}

}  // namespace qm::agent
