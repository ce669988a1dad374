// "/memory": what memory the runtime has loaded, the last recall, subject
// keys, revisions and the archive; pinning, verifying, restoring and
// recovering facts through MemoryControl, so each change reloads the set
// and leaves a note for the next turn.
#include <algorithm>
#include <optional>
#include <set>

#include "control/services/memory_control.h"
#include "memory/fact.h"
#include "memory/save.h"
#include "text/printf.h"
#include "text/rfc3339.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::control {
namespace {

// Stands for three cases: no control, no loaded set, and a summary with no documents, facts or
// archives to show.
constexpr std::string_view kMemoryMissing =
    "memory: none — add with “/remember <note>” or run /init to generate AGENTS.md";
// Closes the summary and follows the message for an unknown subcommand. The narrower usage lines
// are built where an argument is rejected.
constexpr std::string_view kMemoryUsage =
    "usage: /memory [recall|subjects|pin <id-or-name>|unpin <id-or-name>|verify <id-or-name>|revisions "
    "<id-or-name>|restore <id-or-name> <revision>|archived|recover <archive-path>|instructions]";

// Removes line feeds at the end only, so reports built line by line end without a blank line;
// trailing spaces stay.
std::string memoryTrimEnd(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string formatMemoryTime(Time t) {
  if (text::IsZeroTime(t)) return "unknown";
  // Rounding down to whole seconds drops the fraction, so a time ending in 05.900 is shown as 05.
  return text::RFC3339UTC(std::chrono::floor<std::chrono::seconds>(t));
}

std::string memoryOneLine(std::string_view s) { return memory::OneLine(s); }

// sub is in lower case, while arg keeps its case because it may be a name or a path. Both are
// empty for a bare "/memory".
struct parsedMemoryCommand {
  std::string sub;
  std::string arg;
};

// Accepts the input with or without the leading command word, which is 7 characters long. "/memory
// PIN My-Fact" gives sub "pin" and arg "My-Fact".
parsedMemoryCommand parseMemoryCommand(std::string_view input) {
  std::string_view s = text::TrimSpace(input);
  if (s.starts_with("/memory")) s = text::TrimSpace(s.substr(7));
  if (s.empty()) return {};
  const size_t at = s.find_first_of(" \t");
  if (at == std::string_view::npos) return {text::ToLower(s), ""};
  return {text::ToLower(s.substr(0, at)), text::Trimmed(s.substr(at + 1))};
}

// Takes the whole argument as one reference, inner spaces included, and strips one pair of
// matching quotes. The size check keeps a lone quote from counting as both ends. An empty pair of
// quotes gives nullopt, as blank input does.
std::optional<std::string> singleMemoryArgument(std::string_view arg) {
  std::string_view s = text::TrimSpace(arg);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    s = text::TrimSpace(s.substr(1, s.size() - 2));
  }
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// Needs exactly two words, so the reference cannot contain white space here, and quotes are not
// stripped. "build-tool 3" gives the pair ("build-tool", 3).
std::optional<std::pair<std::string, int64_t>> parseMemoryRestore(std::string_view arg) {
  const std::vector<std::string_view> words = text::Fields(arg);
  if (words.size() != 2) return std::nullopt;
  int64_t rev = 0;
  const std::string w(words[1]);
  // At most 18 digits keeps the value at or below 999999999999999999, which fits in int64_t, so
  // std::stoll cannot throw for range. The digit check also turns away signs, such as "-1" or
  // "+3".
  if (w.empty() || w.size() > 18 || !std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  rev = std::stoll(w);
  // Revision 0 passes the digit check and is refused here.
  if (rev <= 0) return std::nullopt;
  return std::pair{std::string(words[0]), rev};
}

// Numbers the documents from 1 in the order of the set, which the callers' headings present as low
// to high precedence. withSources adds the importing file to each import; the summary leaves it
// out.
void memoryInstructionLines(std::string& out, const memory::Set& set, bool withSources) {
  int n = 0;
  for (const instruction::Document& d : set.Docs) {
    out += text::Sprintf("  precedence=%d scope=%s path=%s\n", ++n, d.Scope, d.Path);
    if (!text::TrimSpace(d.Directory).empty()) out += "    directory=" + d.Directory + "\n";
    for (const instruction::Import& i : d.Imports) {
      out += withSources ? text::Sprintf("    import=%s source=%s\n", i.Path, i.SourcePath) : "    import=" + i.Path + "\n";
    }
  }
}

// The last line carries no line feed, so the summary adds one when it embeds this report.
std::string renderMemoryArchives(const memory::Set* set) {
  if (!set) return std::string(kMemoryMissing);
  const std::vector<memory::ArchivedMemory> archived = memory::ListArchived(set->MemoryStore);
  if (archived.empty()) return "archived memories: none";
  std::string out = "archived memories\n";
  for (const memory::ArchivedMemory& a : archived) {
    out += text::Sprintf("  [%s](%s)\n", memory::DisplayTitle(a.Fact), a.Path);
    out += "    id=" + a.Fact.ID + "\n";
    out += text::Sprintf("    revision=%d scope=%s type=%s archived=%s\n", a.Fact.Revision,
                         memory::NormalizeFactScope(a.Fact.Scope), memory::NormalizeType(a.Fact.Type),
                         formatMemoryTime(a.ArchivedAt));
    if (std::string d = memoryOneLine(a.Fact.Description); !d.empty()) out += "    description=" + d + "\n";
  }
  out += "recover with /memory recover <archive-path>";
  return out;
}

std::string renderMemoryRecall(const memory::RecallResult& r) {
  // A query that found nothing still gets a report with its budget line; "none" needs a blank
  // query, no hits and no suppression text together.
  if (text::TrimSpace(r.Query).empty() && r.Hits.empty() && r.Suppressed.empty()) return "last memory recall: none";
  std::string out = "last memory recall\n  query=" + memoryOneLine(r.Query) + "\n";
  out += text::Sprintf("  budget=%d/%d omitted=%d", r.UsedChars, r.CharBudget, r.Omitted);
  if (!r.Suppressed.empty()) out += " suppressed=" + memoryOneLine(r.Suppressed);
  out += "\n";
  for (const memory::RecallHit& h : r.Hits) {
    out += text::Sprintf("  id=%s revision=%d scope=%s type=%s freshness=%s score=%.3f\n", h.Memory.ID,
                         h.Memory.Revision, memory::NormalizeFactScope(h.Memory.Scope),
                         memory::NormalizeType(h.Memory.Type), h.Freshness, h.Score);
    out += "    name=" + h.Memory.Name + " reason=" + memoryOneLine(h.Reason) + "\n";
  }
  return memoryTrimEnd(out);
}

// Keeps each rendered line beside its normalised key, so that sorting looks at the key alone.
std::string renderMemorySubjects(const memory::Set* set) {
  if (!set) return std::string(kMemoryMissing);
  std::vector<std::pair<std::string, std::string>> lines;
  for (const memory::Memory& m : memory::ListAll(set->MemoryStore)) {
    const std::string key = memory::NormalizeSubjectKey(m.SubjectKey);
    // Facts without a subject key are left out; when no fact has one, the text explains how to
    // assign it.
    if (key.empty()) continue;
    lines.emplace_back(key, text::Sprintf("  %s -> id=%s scope=%s name=%s %s", key, m.ID,
                                          memory::NormalizeFactScope(m.Scope), m.Name, memoryOneLine(m.Description)));
  }
  if (lines.empty()) {
    return "no subject keys in use\nassign one with remember's subject_key to track single-valued facts (e.g. "
           "project.package_manager)";
  }
  // The sort is stable, so facts that share a key, for example in two scopes, keep the order in
  // which ListAll gave them.
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "subject keys (one active value per scope+subject)";
  for (const auto& [_, line] : lines) out += "\n" + line;
  return out;
}

// Serves both pin and unpin, which differ only in the target: "pinned" or "relevant".
std::string setMemoryActivation(MemoryControl& control, const memory::Set* set, std::string_view ref,
                                std::string_view target) {
  if (!set) return std::string(kMemoryMissing);
  auto found = memory::FindActive(set->MemoryStore, ref);
  if (!found) return text::Sprintf("memory %q not found", ref);
  memory::Memory m = found->Fact;
  // Compares the resolved activation, not the raw field, so a fact that already behaves as asked
  // is not saved again.
  if (memory::ResolveActivation(m) == target) return text::Sprintf("%s is already %s", m.Name, target);
  // Only the local copy changes here; the change reaches the store through SaveMemory, and a
  // failed save returns its message instead of the success text.
  m.Activation = target;
  if (auto r = control.SaveMemory(m); !r) return "memory activation: " + r.error().Message();
  return text::Sprintf("%s is now %s (takes effect in the stable prefix at the next session)", m.Name, target);
}

std::string verifyMemory(MemoryControl& control, const memory::Set* set, std::string_view ref) {
  if (!set) return std::string(kMemoryMissing);
  auto found = memory::FindActive(set->MemoryStore, ref);
  if (!found) return text::Sprintf("memory %q not found", ref);
  memory::Memory m = found->Fact;
  // Kept for the message, because SaveMemory returns a path and not the saved fact. The new number
  // is reckoned as one more than the old, so revision 4 is reported as 4 -> 5.
  const int64_t before = m.Revision;
  m.LastVerifiedAt = std::chrono::time_point_cast<Duration>(DefaultClock().Now());
  if (auto r = control.SaveMemory(m); !r) return "memory verify: " + r.error().Message();
  return text::Sprintf("%s verified; freshness clock renewed (revision %d -> %d)", m.Name, before, before + 1);
}

std::string renderMemoryRevisions(MemoryControl& control, const memory::Set* set, std::string_view ref) {
  if (!set) return std::string(kMemoryMissing);
  auto found = memory::FindActive(set->MemoryStore, ref);
  if (!found) return text::Sprintf("memory revisions: memory %q not found", ref);
  const memory::Memory& active = found->Fact;
  // The active fact goes in first and its earlier revisions follow. They are looked up by its ID,
  // so the command works the same whether the user typed an id or a name.
  std::vector<memory::Memory> all{active};
  for (memory::Memory& m : control.MemoryRevisions(active.ID)) all.push_back(std::move(m));
  // Highest revision first. With a stable sort, the active fact stays ahead of a history entry
  // that has the same number.
  std::stable_sort(all.begin(), all.end(),
                   [](const memory::Memory& a, const memory::Memory& b) { return a.Revision > b.Revision; });
  std::string out = text::Sprintf("memory revisions id=%s name=%s", active.ID, active.Name);
  for (size_t i = 0; i < all.size(); ++i) {
    const memory::Memory& m = all[i];
    // Only the top row can be labelled active, and only if its number is that of the active fact.
    // With 5 active and 4 and 3 before it, the rows read active, history, history.
    const char* label = i == 0 && m.Revision == active.Revision ? "active" : "history";
    out += text::Sprintf("\n  revision=%d %s updated=%s scope=%s type=%s description=%s", m.Revision, label,
                         formatMemoryTime(m.UpdatedAt), memory::NormalizeFactScope(m.Scope),
                         memory::NormalizeType(m.Type), memoryOneLine(m.Description));
  }
  return out;
}

std::string renderMemoryInstructions(const memory::Set* set) {
  // Diagnostics are shown even when no document was loaded, as they may be all there is to tell.
  if (!set || (set->Docs.empty() && set->InstructionDiagnostics.empty())) return "instructions: none";
  std::string out = "instructions (low -> high precedence)\n";
  memoryInstructionLines(out, *set, true);
  if (!set->InstructionDiagnostics.empty()) {
    out += "diagnostics\n";
    for (const instruction::Diagnostic& d : set->InstructionDiagnostics) {
      // Falls back to the diagnostic's own path when no source is recorded. A positive line number
      // is appended, as in "AGENTS.md:12"; zero means no suffix.
      std::string source = d.SourcePath.empty() ? d.Path : d.SourcePath;
      if (d.Line > 0) source += ":" + std::to_string(d.Line);
      out += text::Sprintf("  code=%s source=%s path=%s message=%s\n", d.Code, source, d.Path, memoryOneLine(d.Message));
    }
  }
  return memoryTrimEnd(out);
}

std::string prefixCostReport(const memory::PrefixCost& c) {
  std::string out = "prefix cost (paid once per session)\n";
  out += text::Sprintf("  index=%d chars across %d facts\n", c.IndexChars, c.Facts);
  // The pinned line also appears when a budget is set but nothing is pinned. With pinned facts and
  // no budget, it names the setting to use.
  if (c.Pinned > 0 || c.Budget > 0) {
    out += text::Sprintf("  pinned=%d chars across %d facts", c.PinnedChars, c.Pinned);
    out += c.Budget > 0 ? text::Sprintf(" (budget %d)", c.Budget) : " (no budget set: memory.pinned_budget_chars)";
    out += "\n";
  }
  out += text::Sprintf("  total=%d chars", c.Total());
  return out;
}

}  // namespace

// Builds the full report, leaving out each section that has nothing to show.
std::string RenderMemorySummary(const memory::Set* set, Time now) {
  if (!set) return std::string(kMemoryMissing);
  // MemoryCommandText passes the zero time, which becomes the present here; a caller may pass a
  // fixed time to get freshness as of that moment.
  if (text::IsZeroTime(now)) now = DefaultClock().Now();
  const std::vector<memory::Memory> facts = memory::ListAll(set->MemoryStore);
  const std::vector<memory::ArchivedMemory> archived = memory::ListArchived(set->MemoryStore);
  if (set->Docs.empty() && facts.empty() && archived.empty()) return std::string(kMemoryMissing);
  std::string out = "memory\n";
  if (!set->Docs.empty()) {
    out += "\ninstructions (low -> high precedence)\n";
    memoryInstructionLines(out, *set, false);
  }
  if (!facts.empty()) {
    out += "\nsaved memories\n";
    for (const memory::Memory& m : facts) {
      out += text::Sprintf("  [%s](%s.md)\n", memory::DisplayTitle(m), m.Name);
      out += "    id=" + m.ID + "\n";
      // Activation is mentioned only for pinned facts, so a line without it means the fact
      // resolves to something else.
      out += text::Sprintf("    revision=%d scope=%s type=%s freshness=%s%s\n", m.Revision,
                           memory::NormalizeFactScope(m.Scope), memory::NormalizeType(m.Type),
                           memory::Freshness(now, m),
                           memory::ResolveActivation(m) == "pinned" ? " activation=pinned" : "");
      if (std::string d = memoryOneLine(m.Description); !d.empty()) out += "    description=" + d + "\n";
    }
  }
  // Guarded here so that the summary does not include the "archived memories: none" line. The
  // embedded report brings its recover hint along.
  if (!archived.empty()) out += "\n" + renderMemoryArchives(set) + "\n";
  if (!facts.empty() || !archived.empty()) {
    const std::string dir = text::Trimmed(set->MemoryStore.Dir);
    const std::string global = text::Trimmed(set->MemoryStore.GlobalDir);
    if (!dir.empty()) out += "  stored under " + dir + "\n";
    // The global folder is named only when it differs from the first one, so one shared folder is
    // not listed twice.
    if (!global.empty() && global != dir) out += "  stored under " + global + "\n";
  }
  // Skipped when index and pinned text are both empty, even if a budget is set.
  if (const memory::PrefixCost c = set->PrefixCost(); c.IndexChars + c.PinnedChars > 0) {
    out += "\n" + prefixCostReport(c) + "\n";
  }
  out += "\nedit doc files or use “/remember <note>”; doc edits apply next session\n";
  out += kMemoryUsage;
  return memoryTrimEnd(out);
}

std::pair<std::vector<std::string>, std::vector<std::string>> MemoryCompletionData(const memory::Set* set) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  if (!set) return out;
  std::set<std::string> seen;
  for (const memory::Memory& m : memory::ListAll(set->MemoryStore)) {
    for (std::string t : {text::Trimmed(m.ID), text::Trimmed(m.Name)}) {
      // Blank values are skipped and repeats dropped, so a fact whose name equals its ID is
      // offered once. insert copies t into the set before the move hands it to the result.
      if (!t.empty() && seen.insert(t).second) out.first.push_back(std::move(t));
    }
  }
  // Archive paths go into the second list, since recover takes a path where the other commands
  // take an id or name.
  for (const memory::ArchivedMemory& a : memory::ListArchived(set->MemoryStore)) {
    if (std::string p = text::Trimmed(a.Path); !p.empty()) out.second.push_back(std::move(p));
  }
  return out;
}

std::string MemoryCommandText(MemoryControl* control, std::string_view input) {
  if (!control) return std::string(kMemoryMissing);
  const parsedMemoryCommand p = parseMemoryCommand(input);
  // Held in a local to the end of the call, so the raw pointers taken from it stay valid while a
  // helper saves and the control loads a new set. It may be null, which the helpers check.
  const memory::SetPtr set = control->Memory();
  const std::string& sub = p.sub;
  // For subcommands without an argument: extra text gives the usage line, and render is not
  // called. "/memory recall x" answers "usage: /memory recall".
  auto noArg = [&](std::string_view name, auto render) -> std::string {
    if (!p.arg.empty()) return "usage: /memory " + std::string(name);
    return render();
  };
  // Runs for a bare "/memory" too, and ignores any argument after "list" or "summary".
  if (sub.empty() || sub == "list" || sub == "summary") return RenderMemorySummary(set.get(), text::kZeroTime);
  if (sub == "recall") return noArg("recall", [&] { return renderMemoryRecall(control->LastMemoryRecall()); });
  if (sub == "subjects") return noArg("subjects", [&] { return renderMemorySubjects(set.get()); });
  if (sub == "archived" || sub == "archives") return noArg("archived", [&] { return renderMemoryArchives(set.get()); });
  if (sub == "instructions") return noArg("instructions", [&] { return renderMemoryInstructions(set.get()); });
  // These five share the single-argument check. The first four return from their own branch, so
  // the code after them handles recover alone.
  if (sub == "pin" || sub == "unpin" || sub == "verify" || sub == "revisions" || sub == "recover") {
    const auto arg = singleMemoryArgument(p.arg);
    if (!arg) {
      return "usage: /memory " + sub + (sub == "recover" ? " <archive-path>" : " <id-or-name>");
    }
    if (sub == "pin") return setMemoryActivation(*control, set.get(), *arg, "pinned");
    if (sub == "unpin") return setMemoryActivation(*control, set.get(), *arg, "relevant");
    if (sub == "verify") return verifyMemory(*control, set.get(), *arg);
    if (sub == "revisions") return renderMemoryRevisions(*control, set.get(), *arg);
    auto r = control->RestoreArchivedMemory(*arg);
    if (!r) return "memory recover: " + r.error().Message();
    // The revision, id and scope come from the fact that the control returned, not from what the
    // user typed.
    return text::Sprintf("recovered %s as revision=%d id=%s scope=%s", r->Name, r->Revision, r->ID,
                         memory::NormalizeFactScope(r->Scope));
  }
  // Parsed apart from the group above because it takes two words, a reference and a revision
  // number.
  if (sub == "restore") {
    const auto args = parseMemoryRestore(p.arg);
    if (!args) return "usage: /memory restore <id-or-name> <revision>";
    auto r = control->RestoreMemory(args->first, args->second);
    if (!r) return "memory restore: " + r.error().Message();
    return text::Sprintf("restored %s as revision=%d id=%s scope=%s", r->Name, r->Revision, r->ID,
                         memory::NormalizeFactScope(r->Scope));
  }
  // The name is echoed in lower case, as the parser left it.
  return "unknown /memory subcommand " + sub + "\n" + std::string(kMemoryUsage);
}

}  // namespace qm::control
