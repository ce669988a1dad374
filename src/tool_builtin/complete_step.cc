// complete_step: the evidence-backed sign-off of one task-list item. Every
// proof item is checked against the turn's receipts, with the session's
// transcript as a fall-back; the host, not this tool, advances the list.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "evidence/command_match.h"
#include "evidence/context.h"
#include "evidence/serial_todo.h"
#include "evidence/session.h"
#include "evidence/verification.h"
#include "instruction/verify_check.h"
#include "json/decode.h"
#include "json/record.h"
#include "planmode/planmode.h"
#include "text/printf.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "tool/names.h"
#include "tool/registry.h"
#include "tool_builtin/plan_tools.h"
#include "tool_builtin/tools.h"

namespace qm::tool::builtin {

using evidence::TodoItem;
using evidence::TodoStepMatch;

namespace {

// One proof item as decoded, neither trimmed nor checked. Which fields matter depends on kind:
// verifyStepEvidence needs command for "verification" and paths for "diff" and "files", while
// "review" and "manual" are judged without either.
struct stepEvidence {
  std::string kind, summary, command, criterionID;
  std::vector<std::string> paths;
};

// The decoded arguments before validation. stepIndex is 0 when the caller gives none, so 0 means
// absent, a positive value is a 1-based list position, and Execute refuses a negative one.
struct completeStepArgs {
  std::string stepID, step, result, notes;
  int64_t stepIndex = 0;
  std::vector<stepEvidence> evidence;
};

// Reads each field by its JSON name and stops at the first that fails to decode. Only shapes are
// checked here: blank text, unknown kinds and an empty evidence list get through, and Execute
// turns them down with messages that tell the caller what to supply.
Result<completeStepArgs> decodeCompleteStepArgs(std::string_view args) {
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(args));
  QM_ASSIGN_OR_RETURN(auto r, json::Record::Root(doc, "completeStepArgs", "builtin.completeStepArgs"));
  completeStepArgs a;
  QM_TRY(r.String("step_id", a.stepID));
  QM_TRY(r.String("step", a.step));
  QM_TRY(r.Int("step_index", a.stepIndex));
  QM_TRY(r.String("result", a.result));
  QM_TRY(r.Records("evidence", "completeStepArgs", "builtin.stepEvidence", [&](const json::Record& e) -> Result<> {
    stepEvidence item;
    QM_TRY(e.String("kind", item.kind));
    QM_TRY(e.String("summary", item.summary));
    QM_TRY(e.String("command", item.command));
    QM_TRY(e.Strings("paths", item.paths));
    QM_TRY(e.String("criterion_id", item.criterionID));
    // The item is appended only after all of its fields have decoded, so a record that fails
    // leaves no half-filled entry behind.
    a.evidence.push_back(std::move(item));
    return Ok();
  }));
  QM_TRY(r.String("notes", a.notes));
  return a;
}

// Picks the one string that names the step: step_id first, then a positive step_index as decimal
// text, then the trimmed title. With a blank step_id, step_index 3 and step "Add tests" the result
// is "3" and the title is ignored. An empty result means none of the three was usable, which
// Execute reports as an error.
std::string completeStepIdentity(const completeStepArgs& a) {
  std::string id = text::Trimmed(a.stepID);
  if (!id.empty()) return id;
  if (a.stepIndex > 0) return std::to_string(a.stepIndex);
  return text::Trimmed(a.step);
}

// The first n code points of s, followed by "…" when s is longer.
std::string clipRunes(std::string_view s, size_t n) {
  // The offset at counts bytes but moves by whole code points, so the cut never splits one. The
  // minimum step of 1 keeps the loop moving should the decoder report a size of 0. A string of
  // exactly n code points ends with at on its last byte's far side and gets no ellipsis.
  size_t count = 0, at = 0;
  while (at < s.size() && count < n) {
    at += std::max<size_t>(text::DecodeRune(s.substr(at)).size, 1);
    ++count;
  }
  if (at >= s.size()) return std::string(s);
  return std::string(s.substr(0, at)) + "…";
}

std::string todoListInventory(const std::vector<TodoItem>& todos) {
  constexpr size_t kMaxEntries = 12;
  std::vector<std::string> entries;
  for (size_t i = 0; i < todos.size() && i < kMaxEntries; ++i) {
    entries.push_back(text::Sprintf("%d) %q", i + 1, clipRunes(todos[i].Content, 60)));
  }
  if (todos.size() > kMaxEntries) entries.push_back(text::Sprintf("… %d more", todos.size() - kMaxEntries));
  return text::Join(entries, ", ");
}

// The task list a step is matched against: the turn's latest todo_write,
// else the canonical list; empty when there is none.
std::vector<TodoItem> stepTaskList(const Context& ctx) {
  if (auto ledger = evidence::LedgerFromContext(ctx)) {
    auto [latest, found] = ledger->LatestTodos();
    // An empty list from the ledger counts as no list, so the canonical one is consulted in that
    // case too.
    if (found && !latest.empty()) return latest;
  }
  if (auto canonical = evidence::TodoStateFromContext(ctx)) return *canonical;
  return {};
}

// Success with matched false means there was no task list to match against, and item then holds
// nothing useful. When matched is true, Execute reads item.Status to tell the current step from
// one completed earlier.
struct todoStepOutcome {
  bool matched = false;
  TodoStepMatch item;
};

// Decides whether the named step may be signed now. Without a list any identity passes unmatched.
// With one, a match passes when it is completed, or when it is in_progress with no unfinished
// sub-step; a pending, blank or unknown status fails, and so does an identity that matches
// nothing. The messages carry list positions and titles so that the caller can correct its next
// attempt.
Result<todoStepOutcome> verifyTodoStep(const std::vector<TodoItem>& todos, const std::string& identity) {
  if (todos.empty()) return todoStepOutcome{};
  TodoStepMatch m = evidence::matchTodoStep(identity, todos);
  if (m.Found) {
    const std::string status = text::Trimmed(m.Status);
    // A blank status is handled as pending. Before refusing, the code looks for the item that is
    // in progress so that the message can point to it.
    if (status.empty() || status == "pending") {
      std::string hint;
      int64_t current = -1;
      for (size_t i = 0; i < todos.size(); ++i) {
        // A Level 1 item in progress is preferred over items of other levels wherever it stands in
        // the list, and the first one found ends the search.
        if (todos[i].Level == 1 && text::TrimSpace(todos[i].Status) == "in_progress") {
          current = static_cast<int64_t>(i);
          break;
        }
      }
      if (current < 0) {
        for (size_t i = 0; i < todos.size(); ++i) {
          if (text::TrimSpace(todos[i].Status) == "in_progress") current = static_cast<int64_t>(i);
        }
      }
      // A value of -1 here means nothing is in progress, and the hint stays empty. Otherwise
      // current is a 0-based position, so 1 is added for the message.
      if (current >= 0) hint = text::Sprintf("; finish todo %d %q first", current + 1, todos[current].Content);
      return Fail(
          text::GoErrorf("step %q matches pending todo %d %q; complete_step only signs the current in_progress item%s",
                         identity, m.Index, m.Content, hint));
    }
    // A completed item may be signed again, which lets the caller give fresh evidence for it;
    // Execute words its answer to match.
    if (status == "completed") return todoStepOutcome{true, m};
    if (status == "in_progress") {
      auto [sub, phase] = evidence::FirstUnfinishedSubStep(todos, m.Index - 1);
      if (phase && sub >= 0) {
        return Fail(text::GoErrorf(
            "step %q matches phase %d %q whose sub-steps are unfinished; complete sub-step %d %q first, then sign the "
            "phase off",
            identity, m.Index, m.Content, sub + 1, todos[sub].Content));
      }
      return todoStepOutcome{true, m};
    }
    return Fail(text::GoErrorf(
        "step %q matches todo %d (%q) but its status is %q; complete_step requires in_progress or completed", identity,
        m.Index, m.Content, m.Status));
  }
  // Nothing matched from here on. One pass gathers what the messages below need: whether the whole
  // list is done, and which step ids could be cited. Starting from true is sound because an empty
  // list has already returned at the top.
  bool all_completed = true;
  std::vector<std::string> ids;
  for (const auto& t : todos) {
    all_completed = all_completed && text::TrimSpace(t.Status) == "completed";
    if (!text::TrimSpace(t.StepID).empty()) ids.push_back(text::Trimmed(t.StepID));
  }
  if (all_completed) {
    return Fail(text::GoErrorf(
        "step %q has no matching todo_write item and every current todo is already completed; this is a renewal "
        "sign-off, so retry complete_step with step_index %d (the final existing todo %q) and the fresh evidence — do "
        "not invent a new step or rewrite the completed list",
        identity, todos.size(), todos.back().Content));
  }
  if (!ids.empty()) {
    return Fail(text::GoErrorf(
        "step %q has no matching todo_write item in the current task list; cite the item's stable step_id — "
        "available ids: %s (list: %s)",
        identity, text::Join(ids, ", "), todoListInventory(todos)));
  }
  return Fail(text::GoErrorf(
      "step %q has no matching todo_write item in the current task list; cite a todo verbatim or by number: %s",
      identity, todoListInventory(todos)));
}

// ---- The transcript fall-back ----

bool resultFailed(std::string_view content) { return content.starts_with("error:") || content.starts_with("blocked:"); }

// The calls of the transcript whose result came back without failing, in
// order, each with its extracted command.
struct transcriptCall {
  std::string name;
  std::string command;
};

// Takes two passes because a call and its result sit in different messages, joined by the call's
// id. The first collects the ids whose result does not start with "error:" or "blocked:", the
// second keeps the calls that carry such an id. A call without an id or without a result is
// dropped.
std::vector<transcriptCall> countedCalls(const std::vector<provider::Message>& messages) {
  std::set<std::string> ok_ids;
  for (const auto& m : messages) {
    if (m.Role == "tool" && !m.ToolCallID.empty() && !resultFailed(m.Content)) ok_ids.insert(m.ToolCallID);
  }
  std::vector<transcriptCall> out;
  for (const auto& m : messages) {
    for (const auto& c : m.ToolCalls) {
      if (c.ID.empty() || !ok_ids.contains(c.ID)) continue;
      transcriptCall call{c.Name, ""};
      auto doc = json::Decode(c.Arguments);
      // Arguments that do not decode to an object leave obj null, and str then returns an empty
      // string for any key. The call is still kept; for the shell tool its command is empty, and
      // transcriptShowsCommand passes over it.
      const nlohmann::json* obj = doc && doc->is_object() ? &*doc : nullptr;
      auto str = [&](std::string_view key) {
        const nlohmann::json* v = obj ? json::FindKeyFold(*obj, key) : nullptr;
        return v && v->is_string() ? v->get<std::string>() : std::string();
      };
      if (c.Name == tool::names::kBash) {
        call.command = text::Trimmed(str("command"));
      } else {
        // A tool other than the shell is written as its name plus its path argument, if it has
        // one: a call of tool T on src/a.cc becomes "T src/a.cc" and can be cited in that form.
        call.command = c.Name;
        const std::string p = str("path");
        if (!p.empty()) call.command += " " + p;
      }
      out.push_back(std::move(call));
    }
  }
  return out;
}

// Only a counted call whose command matches the cited one proves it: a
// first word that merely names some tool proves nothing.
bool transcriptShowsCommand(const std::vector<transcriptCall>& calls, std::string_view cited) {
  // A citation may have been shortened, so a trailing "..." or "…" is removed before matching. The
  // blank test comes after the removal, so a citation that is only an ellipsis proves nothing
  // instead of being compared as an empty string.
  std::string_view want = text::TrimSpace(cited);
  if (want.ends_with("...")) want.remove_suffix(3);
  if (want.ends_with("…")) want.remove_suffix(std::string_view("…").size());
  if (text::TrimSpace(want).empty()) return false;
  return std::any_of(calls.begin(), calls.end(), [&](const transcriptCall& c) {
    return !c.command.empty() && evidence::CommandMatches(want, c.command);
  });
}

// Passed to PathsProvenInSession, which can then ask about a tool by its name. A name that
// LookupBuiltin does not find keeps the initial pair of values; for a known tool both are
// overwritten from the tool itself.
evidence::ToolFacts builtinFacts(std::string_view name) {
  evidence::ToolFacts f{true, false};
  if (auto t = tool::LookupBuiltin(name)) {
    f.ReadOnly = t->ReadOnly();
    f.WritesNamedPaths = tool::WritesNamedPaths(t.get());
  }
  return f;
}

// ---- Hints ----

std::string shortenHintPath(std::string_view p) {
  if (text::RuneCount(p) <= 80) return std::string(p);
  // Holds the byte offset of each code point, which turns a code point index into a cut that never
  // falls inside one.
  std::vector<size_t> starts;
  for (size_t at = 0; at < p.size();) {
    starts.push_back(at);
    at += std::max<size_t>(text::DecodeRune(p.substr(at)).size, 1);
  }
  const size_t n = starts.size();
  // Keeps 26 code points of the head and 53 of the tail, which with the ellipsis makes 80. For a
  // path of 100 code points the tail starts at index 47. The early return ensures n is above 80,
  // so both indexes are in range and the two pieces cannot overlap.
  return std::string(p.substr(0, starts[26])) + "…" + std::string(p.substr(starts[n - 53]));
}

// Builds the tail of an error message from what the ledger did see. No paths give an empty string,
// so callers append the result without testing it. The list is taken by value because its entries
// are shortened in place.
std::string receiptHint(std::string_view label, std::vector<std::string> paths) {
  if (paths.empty()) return "";
  if (paths.size() >= 2) {
    // Finds the longest common prefix in bytes, then backs up to the last slash in it so that only
    // whole folders are dropped. "/w/src/a.cc" and "/w/src/ab.cc" share "/w/src/a", the slash is
    // at index 6, and the hint shows "…/a.cc" and "…/ab.cc".
    size_t common = paths[0].size();
    for (const auto& p : paths) {
      size_t i = 0;
      while (i < common && i < p.size() && p[i] == paths[0][i]) ++i;
      common = i;
    }
    size_t cut = paths[0].rfind('/', common == 0 ? 0 : common - 1);
    // Paths that share nothing, or nothing more than the leading slash, are left as they are.
    if (common > 0 && cut != std::string::npos && cut > 0) {
      for (auto& p : paths) p = "…/" + p.substr(cut + 1);
    }
  }
  for (auto& p : paths) p = shortenHintPath(p);
  return text::Sprintf("; %s: %q — cite one as it actually ran, or run the check now", label, paths);
}

// Collects commands the caller could cite. The ledger's go in first and so have first claim on the
// 12 places; the transcript fills what is left. Duplicates are looked for after clipping, so two
// commands with the same clipped text appear once.
std::string allCommandHints(const evidence::Ledger& ledger, const std::vector<transcriptCall>& calls) {
  constexpr size_t kMaxCommands = 12;
  std::vector<std::string> commands;
  auto add = [&](const std::string& c) {
    if (c.empty() || commands.size() >= kMaxCommands) return;
    std::string clipped = clipHintBytes(c, 80);
    if (std::find(commands.begin(), commands.end(), clipped) == commands.end()) commands.push_back(clipped);
  };
  for (const auto& c : ledger.SuccessfulCommands(8)) add(c);
  for (const auto& c : calls) {
    if (c.name != "todo_write" && c.name != "complete_step") add(c.command);
  }
  if (commands.empty()) return "";
  return text::Sprintf("; commands that ran: %q — pick the matching one and retry complete_step", commands);
}

// ---- Evidence ----

struct evidenceCounts {
  // Items confirmed by the ledger or the transcript. The other count holds items taken at the
  // caller's word.
  int64_t host = 0;
  int64_t manual = 0;
};

// Checks the items in order and stops at the first that is not proven, so an error concerns one
// item, numbered from 1. Without a ledger there is nothing to check against: both counts come back
// as 0, and Execute leaves the host evidence sentence out of its answer.
Result<evidenceCounts> verifyStepEvidence(const Context& ctx, const std::vector<stepEvidence>& items) {
  evidenceCounts n;
  auto ledger = evidence::LedgerFromContext(ctx);
  if (!ledger) return n;
  // The transcript is read once, when a fall-back first needs it.
  std::optional<std::vector<provider::Message>> messages;
  // Cached apart from messages because the two proofs differ: paths are looked up in the raw
  // messages, commands in the calls extracted from them.
  std::optional<std::vector<transcriptCall>> calls;
  auto transcript = [&]() -> const std::vector<provider::Message>& {
    if (!messages) messages = evidence::SessionMessagesFromContext(ctx).value_or(std::vector<provider::Message>{});
    return *messages;
  };
  auto counted = [&]() -> const std::vector<transcriptCall>& {
    if (!calls) calls = countedCalls(transcript());
    return *calls;
  };
  // Two rules below depend on whether the turn has a successful mutation: the one on recognized
  // verifiers and the one on manual evidence standing alone.
  const bool mutated = ledger->LatestSuccessfulMutationIndex().second;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    const size_t num = i + 1;
    if (item.kind == "verification") {
      const std::string command = text::Trimmed(item.command);
      if (command.empty()) {
        return Fail(
            text::GoErrorf("evidence %d: verification command is required for host verification — cite the "
                           "command you ran, or use kind \"manual\"",
                           num));
      }
      // The ledger is asked first, so the transcript stays unread when the turn's own receipt is
      // enough.
      bool proven = ledger->HasSuccessfulCommand(command) || transcriptShowsCommand(counted(), command);
      if (!proven) {
        // A command that ran and failed gets its own advice, since citing it more exactly would
        // not help. It is asked only after success is ruled out, so a failed run does not spoil a
        // successful one of the same command.
        if (ledger->HasFailedCommand(command)) {
          return Fail(text::GoErrorf(
              "evidence %d: verification command %q ran but exited non-zero, so it can't prove the step; if the "
              "non-zero exit is itself the expected proof (e.g. a file is gone), re-run it so it succeeds (append "
              "\"|| true\") and sign off again",
              num, command));
        }
        return Fail(
            text::GoErrorf("evidence %d: verification command %q has no matching successful receipt — cite "
                           "the command exactly as it ran in the session%s",
                           num, command, allCommandHints(*ledger, counted())));
      }
      // A successful run is normally enough. When the context has this profile and the turn has
      // changed something, the command must also be one that bashCommandIsVerification recognizes.
      if (evidence::VedidaduProfileFromContext(ctx) && mutated && !evidence::bashCommandIsVerification(command)) {
        return Fail(text::GoErrorf(
            "evidence %d: command %q ran successfully but is not a recognized delivery verification; do not cite an "
            "opaque command as verification. If this was only a visible/manual inspection, cite kind manual or files "
            "without a command, then rerun and cite a recognized verifier after any opaque mutation. %s",
            num, command, evidence::VerificationCommandSummary()));
      }
      ++n.host;
    } else if (item.kind == "diff") {
      if (item.paths.empty()) {
        return Fail(text::GoErrorf(
            "evidence %d: diff evidence requires paths for host verification — cite the files you changed", num));
      }
      // A diff claims a change, so having read the file is not enough: the ledger is asked for
      // writes, and the flag given to the transcript look-up is true here but false for "files"
      // below.
      if (!ledger->HasSuccessfulWrite(item.paths) &&
          !evidence::PathsProvenInSession(transcript(), item.paths, true, builtinFacts, ledger->Style())) {
        return Fail(text::GoErrorf("evidence %d: diff paths have no matching successful writer receipt in this turn%s",
                                   num, receiptHint("files written this turn", ledger->TouchedPaths(8, true))));
      }
      ++n.host;
    } else if (item.kind == "files") {
      if (item.paths.empty()) {
        return Fail(text::GoErrorf(
            "evidence %d: files evidence requires paths for host verification — cite the files you touched", num));
      }
      // Three sources are tried in turn: read or write receipts, shell commands that mention the
      // paths, then the transcript. The second one covers files that were handled from the shell
      // and not with a file tool.
      if (!ledger->HasSuccessfulReadOrWrite(item.paths) && !ledger->HasSuccessfulBashMentioningPaths(item.paths) &&
          !evidence::PathsProvenInSession(transcript(), item.paths, false, builtinFacts, ledger->Style())) {
        return Fail(
            text::GoErrorf("evidence %d: file paths have no matching successful read/write receipt in this turn%s", num,
                           receiptHint("files touched this turn", ledger->TouchedPaths(8, false))));
      }
      ++n.host;
    } else if (item.kind == "review") {
      // A review has no transcript fall-back; the ledger alone can confirm it.
      if (!ledger->HasCompletedReview()) {
        return Fail(
            text::GoErrorf("evidence %d: review evidence requires a completed review run in this turn; after a "
                           "mutation, the review must be newer and cover the changed result",
                           num));
      }
      ++n.host;
    } else {
      // Execute lets only five kinds through, so what lands here is "manual". It is counted but
      // not proven, which the rule after the loop takes into account.
      ++n.manual;
    }
  }
  // Manual items may accompany proven ones, but on their own they are refused once the turn has
  // receipts that could be cited instead. A diff plus a manual item passes; a single manual item
  // after a successful mutation fails.
  if (n.host == 0 && n.manual > 0 && (mutated || ledger->HasSuccessfulVerificationCommand())) {
    return Fail(text::GoErrorf(
        "manual evidence cannot stand alone in a turn that already has receipts — cite what the host observed: the "
        "command you ran (kind verification), or the files you changed or read (kind diff/files)%s",
        receiptHint("touched this turn", ledger->TouchedPaths(8, false))));
  }
  return n;
}

// Requires the project's own checks to have succeeded since the cited files were last written. The
// result is 0 when there is nothing to enforce: no checks, no ledger, or no cited path written
// this turn.
Result<int64_t> verifyProjectChecks(const Context& ctx, const std::vector<stepEvidence>& items) {
  const auto checks = instruction::FromContext(ctx);
  auto ledger = evidence::LedgerFromContext(ctx);
  if (checks.empty() || !ledger) return 0;
  int64_t latest = -1;
  for (const auto& item : items) {
    if ((item.kind != "diff" && item.kind != "files") || item.paths.empty()) continue;
    auto [idx, found] = ledger->LatestSuccessfulWriteIndex(item.paths);
    // Ends as the newest write among the cited items. Writes at indexes 4 and 9 give 9, so a check
    // that succeeded at 7 does not count: it ran before the second file reached its present state.
    if (found) latest = std::max(latest, idx);
  }
  if (latest < 0) return 0;
  for (const auto& check : checks) {
    const std::string command = text::Trimmed(check.Command);
    if (command.empty() || ledger->HasSuccessfulCommandAfter(command, latest)) continue;
    std::string source = text::Trimmed(check.SourcePath);
    if (source.empty()) source = "project memory";
    if (check.Line > 0) source += ":" + std::to_string(check.Line);
    return Fail(text::GoErrorf(
        "project check %q from %s has no matching successful bash receipt after the latest matching write in this "
        "turn",
        command, source));
  }
  return static_cast<int64_t>(checks.size());
}

}  // namespace

// Stands outside the unnamed namespace, so it can be called from other files. The limit is in
// bytes, whereas clipRunes counts code points.
std::string clipHintBytes(std::string_view s, size_t limit) { return text::ClipBytes(s, limit); }

std::string CompleteStepTool::Description() const {
  return "Record the evidence-backed completion of ONE step of an approved plan. Call it each time you finish a "
         "step, citing proof: the verification you ran (its command and result), a completed built-in review that is "
         "fresh for any later changes, the diff or files you changed, or a manual check. A completion with no "
         "evidence is REJECTED, so don't claim a step is done until you can show why. Cite the task-list item by its "
         "step_id when it has one. The host advances the task list for you when you sign off — it marks this step "
         "completed and moves the next to in_progress, so you don't need a separate todo_write to mark completions.";
}

// The property names must agree with those read in decodeCompleteStepArgs, and the kinds with
// kKinds in Execute, so change them together. Execute repeats the required and minimum rules
// itself, and a call that ignores the schema is still refused with an explanation.
std::string CompleteStepTool::Schema() const {
  return R"js({"type":"object","properties":{"step_id":{"type":"string","description":"PREFERRED: the stable step_id of the task-list item this completes, e.g. \"plan_step_02\". Unlike a title or a number it survives retitles, insertions, and reordering, so cite it whenever the item has one."},"step":{"type":"string","description":"Which plan step this completes — its title or number, matching the task list. Use only when the item has no step_id."},"step_index":{"type":"integer","minimum":1,"description":"Optional 1-based task-list item number. Use only when the item has no step_id; an index goes stale the moment a step is inserted above it."},"result":{"type":"string","description":"What is now true or changed as a result of finishing this step."},"evidence":{"type":"array","minItems":1,"description":"Proof the step is done. At least one item is required.","items":{"type":"object","properties":{"criterion_id":{"type":"string","description":"The acceptance criterion this proof satisfies, as the plan renders it (e.g. \"c2\" from \"accept [c2]: ...\"). Cite it whenever the step has criteria: a command succeeding is not the same as a criterion being met, and the host records the proof against the criterion you name."},"kind":{"type":"string","enum":["verification","review","diff","files","manual"],"description":"verification = a command/test was run (command REQUIRED); review = a built-in review run completed and, after changes, inspected the latest changed result (the verdict/findings still apply separately); diff = a concrete code change (paths REQUIRED); files = files created/edited/inspected (paths REQUIRED); manual = a manual check."},"summary":{"type":"string","description":"The evidence itself: the test result, what the diff does, or what was confirmed."},"command":{"type":"string","description":"REQUIRED for verification evidence: the command as it actually ran (e.g. \"go test ./...\") — it is checked against this session's real command history."},"paths":{"type":"array","items":{"type":"string"},"description":"REQUIRED for diff/files evidence: the files this evidence refers to, as the paths were passed to the tools that touched them."}},"required":["kind","summary"]}},"notes":{"type":"string","description":"Optional caveats, follow-ups, or anything deferred."}},"required":["result","evidence"]})js";
}

// The tool is hidden while plan mode is active. Unavailable holds the matching refusal, and its
// "blocked:" start is one of the two prefixes resultFailed looks for.
bool CompleteStepTool::ProviderVisible(const Context& ctx) { return !planmode::Active(ctx); }

std::string CompleteStepTool::Unavailable(const Context&) {
  return "blocked: complete_step is only available after plan approval. While planning, keep task state with "
         "todo_write and present the plan for user approval.";
}

// Runs the argument checks first, then the criterion ids, the task list, the evidence and the
// project checks; the first failure ends the call. Nothing is recorded here along the way, so a
// refused call can be repeated with better arguments.
Result<std::string> CompleteStepTool::Execute(const Context& ctx, std::string_view args) {
  auto a = decodeCompleteStepArgs(args);
  if (!a) return Fail(invalidArgs(a.error()));
  const std::string identity = completeStepIdentity(*a);
  if (identity.empty()) {
    return Fail(
        Error::New("step_id, step, or step_index is required — cite the task-list item you are completing, "
                   "preferring its stable step_id"));
  }
  // completeStepIdentity passes over a negative index, so without this test step_index -1 beside a
  // title would go unnoticed.
  if (a->stepIndex < 0) return Fail(Error::New("step_index must be a positive 1-based task-list number"));
  if (text::TrimSpace(a->result).empty()) {
    return Fail(Error::New("result is required — state what is now true after finishing this step"));
  }
  if (a->evidence.empty()) {
    return Fail(
        Error::New("at least one evidence item is required — don't mark a step complete without showing why "
                   "it's done (run a check, cite the diff, or confirm manually)"));
  }
  static const std::vector<std::string> kKinds = {"verification", "review", "diff", "files", "manual"};
  std::vector<std::string> kinds;
  for (size_t i = 0; i < a->evidence.size(); ++i) {
    const auto& e = a->evidence[i];
    if (std::find(kKinds.begin(), kKinds.end(), e.kind) == kKinds.end()) {
      return Fail(
          text::GoErrorf("evidence %d: invalid kind %q (want one of: %s)", i + 1, e.kind, text::Join(kKinds, ", ")));
    }
    if (text::TrimSpace(e.summary).empty()) {
      return Fail(
          text::GoErrorf("evidence %d: summary is required — the evidence is the summary, not just its kind", i + 1));
    }
    kinds.push_back(e.kind);
  }
  // Criterion ids are compared only when the context has approved ones. Even then an item may
  // leave its id blank; only an id outside the approved list is refused.
  if (auto approved = evidence::AcceptanceCriteriaFromContext(ctx); approved && !approved->empty()) {
    for (size_t i = 0; i < a->evidence.size(); ++i) {
      const std::string id = text::Trimmed(a->evidence[i].criterionID);
      if (id.empty() || std::find(approved->begin(), approved->end(), id) != approved->end()) continue;
      return Fail(text::GoErrorf("evidence %d: criterion_id %q is not in the approved plan; cite one of: %s", i + 1, id,
                                 text::Join(*approved, ", ")));
    }
  }
  const std::vector<TodoItem> todos = stepTaskList(ctx);
  // The step is matched before its evidence is examined, so a wrong or pending step is reported
  // ahead of any missing proof.
  QM_ASSIGN_OR_RETURN(todoStepOutcome step, verifyTodoStep(todos, identity));
  const bool current = step.matched && text::TrimSpace(step.item.Status) == "in_progress";
  auto counts = verifyStepEvidence(ctx, a->evidence);
  if (!counts) {
    if (current) {
      return Fail(
          text::GoErrorf("%w; todo %d %q remains in_progress — repair the evidence and retry this step before "
                         "moving on",
                         counts.error(), step.item.Index, step.item.Content));
    }
    return Fail(counts.error());
  }
  QM_ASSIGN_OR_RETURN(int64_t checks, verifyProjectChecks(ctx, a->evidence));

  std::string parts;
  // Without a ledger the counts are 0 because nothing was examined, so they are not printed.
  if (evidence::LedgerFromContext(ctx)) {
    parts += text::Sprintf(" Host evidence: host-verified %d, manual/unverified %d.", counts->host, counts->manual);
  }
  if (step.matched) parts += text::Sprintf(" Todo step: todo-matched %d (%q).", step.item.Index, step.item.Content);
  if (checks > 0) parts += text::Sprintf(" Project checks: project checks %d.", checks);
  const bool already = step.matched && text::TrimSpace(step.item.Status) == "completed";
  return text::Sprintf("Step %q signed off with %d evidence item(s) [%s].%s%s", identity, a->evidence.size(),
                       text::Join(kinds, ", "), parts,
                       already ? " The matched todo was already completed; the task list is unchanged."
                               : " The host advanced the task list; continue with the next step.");
}

}  // namespace qm::tool::builtin
