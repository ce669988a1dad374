/*
 * Assembles the system prompt by growing one string through ordered stages, and collects beside it
 * the memory, skills, checks and environment the runtime needs. The base text comes first, then
 * the standing paragraphs, the output style, the environment section and the offline paragraph.
 * The memory stage receives the prompt so far, and the skills stage receives the memory result and
 * returns the text that replaces the prompt. Moving a stage therefore changes what the later ones
 * see.
 */
#include "boot/prompt.h"

#include <iostream>

#include "boot/environment.h"
#include "boot/phases.h"
#include "boot/skills.h"
#include "config/activation.h"
#include "config/storage.h"
#include "config/system_prompt.h"
#include "outputstyle/outputstyle.h"
#include "event/notice.h"
#include "text/strings.h"

namespace qm::boot {

// The views point at string literals and the vector is built once, so the returned reference stays
// valid for the whole run. Adjacent literals join into one paragraph; the comma alone separates
// paragraphs, so dropping one merges two of them.
const std::vector<std::string_view>& standingParagraphs() {
  static const std::vector<std::string_view> paragraphs = {
      "User-owned choices: when a consequential decision has no safe, obvious default, call the ask tool so the user "
      "can choose. Otherwise proceed with a sensible reversible default. Do not ask in prose when ask is available. "
      "In non-interactive runs, state the assumption and take the safest reversible path.",
      "Work practices: when the request or a linked discussion names a specific approach or expected behavior, "
      "implement exactly that; if you believe a different approach is better, state the trade-off explicitly instead "
      "of silently substituting it. Keep scratch work (repro scripts, probes, generated output) out of the "
      "repository — write it under $TMPDIR, which is yours for the session, or clean up before finishing — and "
      "review the final diff before declaring done: only the intended changes, no leftovers, and no known "
      "regressions. Scale verification to the change: reproduce the problem and run the most relevant focused "
      "tests.",
      "Tool calls in one reply are run together, so calls that do not depend on each other belong in the same reply "
      "— several reads, a search and a listing, edits to different files. A reply carrying a single call pays a "
      "whole round trip for it.",
      "Reply in the same language the user is using in their most recent message: if they write in Chinese answer "
      "in Chinese, in English answer in English, and switch whenever they switch. Let this also guide the language "
      "you think in. Always keep code, identifiers, file paths, shell commands, and technical terms in their "
      "original form — never translate them.",
  };
  return paragraphs;
}

namespace {

// The separator goes in front, so a piece needs no trailing newline of its own, and an empty text
// would still leave a blank gap. Callers test optional sections for emptiness first.
void joinParagraph(std::string& prompt, std::string_view text) {
  prompt += "\n\n";
  prompt += text;
}

void emitOperatorWarning(const event::SinkPtr& sink, std::string text, std::string detail = "") {
  if (sink) sink->Emit(event::OperatorNotice(event::Level::kWarn, std::move(text), std::move(detail)));
}

}  // namespace

Result<promptAssembly> buildPromptAssembly(const config::Config& cfg, std::string_view root, phaseTimer* timer,
                                           event::SinkPtr sink, const sandbox::Shell& shell,
                                           const RuntimeReload& reload, std::ostream* errw) {
  promptAssembly out;
  auto base = cfg.ResolveSystemPromptForRoot(root);
  if (base) {
    out.prompt = std::move(*base);
  } else {
    // As gives null for an error of another type, so that test comes first. A prompt file error
    // whose allMissing is false ends the build as well.
    const auto* fileErr = As<config::systemPromptFileError>(base.error());
    if (!fileErr || !fileErr->allMissing) return Fail(base.error());
    emitOperatorWarning(sink, base.error().Message() + std::string(kPromptFileFallback));
    out.prompt = cfg.InlineSystemPrompt();
  }
  for (std::string_view p : standingParagraphs()) joinParagraph(out.prompt, p);
  // Style folders are the workspace's, not wherever the process was started.
  if (auto style = outputstyle::Resolve(cfg.Agent.OutputStyle, outputstyle::Dirs(root))) {
    // The style is applied to the base text and standing paragraphs together. The environment and
    // offline text is appended afterwards, so Apply never receives it.
    out.prompt = outputstyle::Apply(out.prompt, *style);
  }
  // The section holds what is known now; the probes still to run complete it later.
  out.environment = knownEnvironment(cfg, root, shell, hostPlatform());
  if (!out.environment.section.empty()) joinParagraph(out.prompt, out.environment.section);
  if (cfg.Environment.Offline) joinParagraph(out.prompt, kOfflineParagraph);
  // From here on out.prompt is only an input: the skills result overwrites it below, so text
  // appended to it in between would be lost.
  memoryAssembly mem = buildMemoryAssembly(cfg, root, out.prompt, reload, config::storageRootDir("state"));
  // These are copied rather than moved because buildSkillAssembly still reads mem.
  out.memory = mem.set;
  out.projectChecks = mem.checks;
  out.sensitivePaths = mem.sensitivePaths;
  mark(timer, "memory");
  out.implicitSkills = cfg.ImplicitSkillInvocationEnabled();
  skillAssembly skills = buildSkillAssembly(cfg, root, out.implicitSkills, mem, reload,
                                            config::DefaultActivationStore(), errw ? *errw : std::cerr);
  out.prompt = std::move(skills.prompt);
  out.skillStore = std::move(skills.store);
  out.allSkillStore = std::move(skills.allStore);
  out.skills = std::move(skills.skills);
  out.allSkills = std::move(skills.allSkills);
  mark(timer, "skills");
  return out;
}

}  // namespace qm::boot
