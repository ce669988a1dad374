/*
 * Puts a check in front of tools that a sub-agent shares with its parent, and adds a tool for
 * reporting the finished sub-task. A call's raw JSON arguments are inspected first; a call that
 * passes goes to the wrapped tool with those arguments unchanged, and one that fails comes back as
 * an error without reaching it. Capability listings are also cut down on the way back, so the
 * sub-agent sees just the servers it was given. The closing report is parsed and then judged
 * against an evidence ledger taken from the context, and the reply carries the judged status.
 */
#include "agent/subagent/restricted_tools.h"

#include <nlohmann/json.hpp>

#include "evidence/completion.h"
#include "evidence/context.h"
#include "json/decode.h"
#include "json/encode.h"
#include "permission/bash_approval.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::agent::subagent {
namespace {

// Builds a wrapper's description from the inner tool's own text, so other wording there carries
// over. The opening phrase is swapped for the narrower one and the limits are added at the end.
// With a null inner tool or a blank description, the stock sentence below is used, and it contains
// the phrase to swap.
std::string describeBash(const tool::ToolPtr& inner, std::string_view replacement, std::string_view appended) {
  std::string d = inner ? text::Trimmed(inner->Description()) : "";
  if (d.empty()) d = "Execute a command in the shell and return combined stdout/stderr.";
  constexpr std::string_view kFrom = "Execute a command in the shell";
  // Replaces the first occurrence only. If the inner description doesn't contain the phrase, its
  // text stays as it is and the appended limits alone tell the model about the restriction.
  if (auto at = d.find(kFrom); at != std::string::npos) d.replace(at, kFrom.size(), replacement);
  return d + std::string(appended);
}

std::string commandSchema(std::string_view description) {
  // An ordered object keeps the keys in the order written here. The schema offers just the
  // command, leaving out run_in_background, but a caller can still send that key, so Execute has
  // to handle it.
  nlohmann::ordered_json s = {{"type", "object"},
                              {"properties", {{"command", {{"type", "string"}, {"description", description}}}}},
                              {"required", {"command"}}};
  return s.dump();
}

constexpr std::string_view kListNote = "list is filtered to this subagent's allowed MCP servers.";

}  // namespace

// ---- bash ----

std::string foregroundOnlyBash::Description() const {
  return describeBash(inner_, "Execute a foreground command in the shell",
                      " Background execution is unavailable inside subagents.");
}

std::string foregroundOnlyBash::Schema() const { return commandSchema("Shell command to execute in the foreground"); }

// Refuses malformed JSON and background requests, then delegates. Valid JSON that is not an object
// skips the flag check and is left for the inner tool to judge.
Result<std::string> foregroundOnlyBash::Execute(const Context& ctx, std::string_view args) {
  auto doc = json::Decode(args);
  if (!doc) return Fail(text::GoErrorf("invalid args: %w", doc.error()));
  if (doc->is_object()) {
    auto it = doc->find("run_in_background");
    // An absent or null flag counts as not set. Other non-boolean values, such as the string
    // "true", are refused here rather than passed on, so the inner tool never gets to interpret
    // them.
    if (it != doc->end() && !it->is_null() && !it->is_boolean())
      return Fail(Error::New("invalid args: run_in_background must be a boolean"));
    if (it != doc->end() && it->is_boolean() && it->get<bool>()) {
      return Fail(tool::Blocked(
          "blocked: background bash is unavailable in subagents; run a foreground command or ask the parent agent to "
          "start a background job"));
    }
  }
  return inner_->Execute(ctx, args);
}

std::string readOnlyBash::Description() const {
  return describeBash(inner_, "Execute a foreground read-only command in the shell",
                      " Only permission-classified read-only commands are allowed; shell operators, background "
                      "execution, process preservation, and write-capable arguments are blocked.");
}

std::string readOnlyBash::Schema() const {
  return commandSchema(
      "Read-only shell command to execute in the foreground. Must match the permission-layer read-only command "
      "policy.");
}

namespace {

// Joins a fixed opening, one reason chosen by the blocker, and a fixed closing that points to
// other tools. Each reason starts and ends without spaces because the opening and closing supply
// them.
std::string refusalFor(permission::ApprovalBlocker blocker) {
  constexpr std::string_view kHead =
      "blocked: a read-only sub-agent runs only commands the host classifies as read-only. ";
  constexpr std::string_view kTail =
      " Prefer read_file, grep, ls, or glob for inspection; anything that writes belongs to the parent turn.";
  std::string_view why;
  using B = permission::ApprovalBlocker;
  switch (blocker) {
    case B::Unreadable:
      why = "Static analysis could not read this one — shell operators, loops, and redirections put it out of reach.";
      break;
    case B::NestedExecution:
      why =
          "This one nests another command through substitution ($(...), `...`, or <(...)), so what would run is not "
          "visible in it.";
      break;
    case B::DynamicCommandName:
      why = "The program this one runs comes from a variable, so the host cannot tell what would execute.";
      break;
    case B::InlineInterpreterCode:
      why = "This one carries inline interpreter code (python -c, node -e, bash -c), which the host cannot audit.";
      break;
    case B::IndirectExecution:
      why =
          "This one runs through a wrapper (eval, source, xargs, find -exec) that executes something it does not "
          "name.";
      break;
    case B::HereDocument:
      why = "This one feeds a here-document, whose body is file content rather than arguments the host can read.";
      break;
    // Also serves ApprovalBlocker::None, which readOnlyBash::Execute passes on purpose to get this
    // general wording. A blocker without its own case lands here too.
    default:
      why = "This one is outside the read-only command set, or carries an argument that can write.";
  }
  return std::string(kHead) + std::string(why) + std::string(kTail);
}

}  // namespace

std::string readOnlyBashRefusal(std::string_view command) {
  return refusalFor(permission::BashSubjectApprovalBlocker(text::TrimSpace(command)));
}

// The permission layer judges the whole argument object, not just the command string, so other
// arguments can cause a refusal too. The code after the first line merely picks the wording of
// that refusal; nothing past it can run the command.
Result<std::string> readOnlyBash::Execute(const Context& ctx, std::string_view args) {
  if (permission::BashCommandIsReadOnly(args)) return inner_->Execute(ctx, args);
  // Stays empty when the arguments don't decode, are not an object or hold no string command. The
  // call is still refused in those cases, with the text chosen for an empty command.
  std::string command;
  if (auto doc = json::Decode(args); doc && doc->is_object()) {
    auto it = doc->find("command");
    if (it != doc->end() && it->is_string()) command = it->get<std::string>();
  }
  // A read-only command asked to run in the background gets the generic text.
  const bool readOnlyCommand = !text::TrimSpace(command).empty() && permission::isReadOnlyBashSubject(command);
  return Fail(tool::Blocked(readOnlyCommand ? refusalFor(permission::ApprovalBlocker::None) : readOnlyBashRefusal(command)));
}

// ---- use_capability ----

restrictedCapabilityProxy::restrictedCapabilityProxy(tool::ToolPtr inner, std::set<std::string> allowed,
                                                     std::set<std::string> servers)
    : inner_(std::move(inner)),
      resolver_(tool::Capability<tool::CallResolver>(inner_)),
      allowed_(std::move(allowed)),
      servers_(std::move(servers)) {}

// Shared gate for Execute and ResolveCall: both must call it before touching the inner tool. On
// success it returns the normalised action, which the callers use to decide whether the result
// needs filtering.
Result<std::string> restrictedCapabilityProxy::check(std::string_view args) const {
  auto doc = json::Decode(args);
  if (!doc) return Fail(text::GoErrorf("invalid args: %w", doc.error()));
  std::string action, id;
  if (doc->is_object()) {
    for (auto [key, out] : {std::pair{"action", &action}, std::pair{"capability_id", &id}}) {
      auto it = doc->find(key);
      // A missing or null key leaves its string empty, so the checks below treat it the same as an
      // empty value.
      if (it == doc->end() || it->is_null()) continue;
      if (!it->is_string()) return Fail(text::GoErrorf("invalid args: %s must be a string", key));
      *out = it->get<std::string>();
    }
  } else if (!doc->is_null()) {
    // A bare JSON null gets past this test and acts like an empty object, so it ends in the
    // "capability_id is required" error below.
    return Fail(Error::New("invalid args: arguments must be a JSON object"));
  }
  // Normalised for comparison, so " List " becomes "list". The inner tool still receives the
  // original arguments.
  const std::string act = text::ToLowerASCII(text::TrimSpace(action));
  // Listing needs no capability id, because the callers filter what it returns. Every other
  // action, including an empty or unknown one, must name an allowed id.
  if (act == "list") return act;
  const std::string cap = text::Trimmed(id);
  if (cap.empty()) return Fail(Error::New("capability_id is required"));
  // The id is trimmed but its case is kept, so the match against the allow-list is exact.
  if (allowed_.contains(cap)) return act;
  return Fail(text::GoErrorf("capability %q is outside this subagent's allowed-tools", cap));
}

Result<tool::ResolvedCall> restrictedCapabilityProxy::ResolveCall(const Context& ctx, std::string_view args) {
  QM_ASSIGN_OR_RETURN(std::string action, check(args));
  // resolver_ is null when the inner tool offers no call resolution. The arguments are checked
  // first, so a disallowed id is reported as such even then.
  if (!resolver_) return Fail(Error::New("use_capability cannot resolve calls"));
  auto r = resolver_->ResolveCall(ctx, args);
  if (!r) return r;
  // A list result delivered with the resolved call gets the same filter that Execute applies to
  // its own output.
  if (action == "list" && r->SkipExecute) r->Result = filterCapabilityListResult(r->Result, servers_);
  return r;
}

Result<std::string> restrictedCapabilityProxy::Execute(const Context& ctx, std::string_view args) {
  QM_ASSIGN_OR_RETURN(std::string action, check(args));
  auto out = inner_->Execute(ctx, args);
  if (!out) return out;
  if (action == "list") return filterCapabilityListResult(*out, servers_);
  return out;
}

// Produces a list reply with no servers, used when filtering can't give a trustworthy result. A
// blank note is replaced by the default one.
std::string emptyCapabilityListResult(std::string_view note) {
  nlohmann::ordered_json j;
  j["note"] = text::TrimSpace(note).empty() ? std::string(kListNote) : std::string(note);
  j["servers"] = nlohmann::ordered_json::array();
  auto out = json::EncodeIndent(j, "", "  ");
  // Fixed text for when encoding fails, so the caller still gets valid JSON; the note passed in is
  // dropped.
  if (!out) return R"({"servers":[],"note":"list is filtered to this subagent's allowed MCP servers."})";
  return *out;
}

// Rebuilds the listing from scratch instead of deleting from it, so nothing reaches the sub-agent
// unless it is copied below. Each failure path returns an empty list with a note giving the cause,
// never the unfiltered input.
std::string filterCapabilityListResult(std::string_view result, const std::set<std::string>& servers) {
  const std::string base(kListNote);
  if (servers.empty())
    return emptyCapabilityListResult(base + " No allowed MCP servers were resolved from the profile allowlist.");
  auto doc = json::Decode(result);
  // A missing "servers" key is accepted and gives an empty array, while one that is present but
  // not an array is rejected. The contains test must come first, since indexing a missing key on a
  // mutable JSON object would insert it.
  if (!doc || !doc->is_object() || (doc->contains("servers") && !(*doc)["servers"].is_array()))
    return emptyCapabilityListResult(base + " List payload was unreadable; returning no servers (fail-closed).");
  nlohmann::ordered_json out;
  out["servers"] = nlohmann::ordered_json::array();
  if (auto it = doc->find("servers"); it != doc->end()) {
    for (const auto& row : *it) {
      if (!row.is_object()) continue;
      // Absent or wrongly typed fields read as an empty string here, and as false in flag below,
      // so an odd row can't claim to be authorized or connected.
      auto str = [&](const char* k) {
        auto f = row.find(k);
        return f != row.end() && f->is_string() ? f->get<std::string>() : std::string();
      };
      auto flag = [&](const char* k) {
        auto f = row.find(k);
        return f != row.end() && f->is_boolean() && f->get<bool>();
      };
      // The name is trimmed for the lookup only; the kept row carries it as received.
      if (!servers.contains(text::Trimmed(str("name")))) continue;
      // Copies five named fields. A field added to the inner tool's rows stays hidden from
      // sub-agents until it is added here.
      nlohmann::ordered_json kept;
      kept["name"] = str("name");
      kept["capability_id"] = str("capability_id");
      kept["status"] = str("status");
      kept["authorized"] = flag("authorized");
      kept["connected"] = flag("connected");
      out["servers"].push_back(std::move(kept));
    }
  }
  std::string note;
  if (auto it = doc->find("note"); it != doc->end() && it->is_string()) note = it->get<std::string>();
  if (text::TrimSpace(note).empty()) {
    // A blank or non-string note becomes the default. Otherwise "2 servers." turns into "2
    // servers. Filtered to this subagent's allowed MCP servers.", unless that phrase is already
    // there.
    note = base;
  } else if (note.find("Filtered to this subagent") == std::string::npos) {
    note += " Filtered to this subagent's allowed MCP servers.";
  }
  out["note"] = note;
  auto text = json::EncodeIndent(out, "", "  ");
  if (!text) return emptyCapabilityListResult(base + " Failed to encode filtered list (fail-closed).");
  return *text;
}

// ---- complete_subtask ----

std::string CompleteSubtaskTool::Description() const {
  return "Close out this delegated sub-task with a structured result the parent can verify. Call once, last. status "
         "is complete, partial, blocked, or failed; summary states what is now true; acceptance_criteria lists each "
         "condition with its evidence; unresolved lists what was not finished. The host checks every cited command "
         "and path against what it actually observed you do, and lowers any claim it cannot back.";
}

// Built from the inside out: evidence items go into a criterion, and criteria into the report. The
// rule that command or paths must accompany certain kinds appears just in the descriptions; the
// required list for evidence names kind and summary alone.
std::string CompleteSubtaskTool::Schema() const {
  nlohmann::ordered_json evidence = {
      {"type", "object"},
      {"properties",
       {{"kind",
         {{"type", "string"},
          {"enum", {"verification", "review", "diff", "files", "manual"}},
          {"description",
           "verification: a command was run (command required); review: a review completed; diff: a code change "
           "(paths required); files: files created, edited or inspected (paths required); manual: a manual check, "
           "which the host cannot back on its own."}}},
        {"summary", {{"type", "string"}, {"description", "The evidence itself."}}},
        {"command", {{"type", "string"}, {"description", "REQUIRED for verification: the command as it actually ran."}}},
        {"paths",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description", "REQUIRED for diff/files: the files this evidence refers to."}}}}},
      {"required", {"kind", "summary"}}};
  nlohmann::ordered_json criterion = {
      {"type", "object"},
      {"properties",
       {{"id", {{"type", "string"}, {"description", "Short stable id, e.g. AC1."}}},
        {"status", {{"type", "string"}, {"description", "satisfied | unsatisfied"}}},
        {"evidence", {{"type", "array"}, {"items", evidence}}}}},
      {"required", {"id", "status"}}};
  nlohmann::ordered_json s = {
      {"type", "object"},
      {"properties",
       {{"status",
         {{"type", "string"},
          {"description",
           "complete | partial | blocked | failed. Claim the truth: the host lowers a status its receipts cannot "
           "back."}}},
        {"summary", {{"type", "string"}, {"description", "What is now true as a result of this sub-task."}}},
        {"acceptance_criteria",
         {{"type", "array"},
          {"items", criterion},
          {"description", "Each condition this sub-task had to meet, with proof."}}},
        {"unresolved",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description",
           "What remains undone, unverified, or blocked. Put anything you assumed rather than checked here."}}}}},
      {"required", {"status", "summary"}}};
  return s.dump();
}

// Fails when the report doesn't parse or the context carries no ledger. Lowered claims are not a
// failure: the call succeeds and the reply says how many were lowered.
Result<std::string> CompleteSubtaskTool::Execute(const Context& ctx, std::string_view args) {
  QM_ASSIGN_OR_RETURN(evidence::CompletionReport report, evidence::ParseCompletionReport(args));
  auto ledger = evidence::LedgerFromContext(ctx);
  if (!ledger)
    return Fail(Error::New(
        "complete_subtask requires the host evidence ledger; submit it from inside a sub-agent run"));
  auto [adjudicated, lowered] = ledger->AdjudicateCompletion(report);
  // Status and counts come from the adjudicated report, so they can differ from what was
  // submitted. One with two criteria and one unresolved item reads "status=partial criteria=2
  // unresolved=1".
  std::string out = text::Sprintf("complete_subtask accepted: status=%s criteria=%d unresolved=%d", adjudicated.Status,
                                  static_cast<int64_t>(adjudicated.Criteria.size()),
                                  static_cast<int64_t>(adjudicated.Unresolved.size()));
  if (!lowered.empty()) {
    out += text::Sprintf(" — the host lowered %d unbacked criterion claim(s); run the check or cite what you really did",
                         static_cast<int64_t>(lowered.size()));
  }
  return out;
}

}  // namespace qm::agent::subagent
