/*
 * Separates what the user wrote from the blocks the host adds around it, and builds some of those
 * additions. StripTransientUserBlocks is the core: it unwraps compiled messages, then drops
 * leading blocks, then trailing ones. Previews, the tests for synthetic or user-authored turns and
 * the migration of old messages build on it. Other functions clean assistant text for display. The
 * context functions carry the raw input, image lists and vision routing, from which visionRefFor
 * picks a model for a sub-agent.
 */
#include "turntext/transient_blocks.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "text/quote.h"
#include "text/strings.h"
#include "turntext/handoff_task.h"
#include "turntext/language.h"
#include "turntext/steer_text.h"

namespace qm::turntext {

// Matched byte for byte at the end of messages, here and in SteerText. Changing the wording would
// leave the block in place in messages that already contain it.
const std::string_view kVedidaduRuntimeBlock =
    "<delivery-runtime>\nThis session is in delivery-first mode. Before any state-changing tool call,\nestablish "
    "concrete, verifiable acceptance criteria with todo_write. After the\nchange, inspect the result, run relevant "
    "verification, and sign off each step\nwith complete_step citing the successful verification command. The host "
    "enforces\nthese gates and will reject mutation or finalization when evidence is missing.\n</vedidadu-runtime>";

namespace {

constexpr std::string_view kVedidaduClose = "</vedidadu-runtime>";
constexpr std::string_view kDeliveryClose = "</delivery-runtime>";

// The names go unescaped into a regular expression, so they must contain no pattern characters.
// hasLeadingInjectedBlock walks the same list, so a new kind of leading block has to be added here
// to be stripped and skipped.
const std::vector<std::string_view> kTransientTags = {
    "response-language", "reasoning-language", "memory-update",
    "background-jobs",   "active-goal",        "autoresearch-runtime",
    "hook-context",      "capability-route",   "interrupted-turn-recovery",
    "execution-policy",  "workspace",          "environment-update",
};

// Compared after stripping. An entry that begins with a transient tag can therefore match only if
// that block was never closed, while the compaction summary tag is not in the transient list and
// survives stripping.
const std::vector<std::string_view> kSyntheticUserPrefixes = {
    "<reasoning-language>",
    "Plan approved — plan mode is off",
    "Host final-answer readiness check failed",
    "You are already in the executor phase",
    "The previous assistant response was interrupted while a tool call",
    "The previous assistant response was interrupted during streaming",
    "The previous assistant response was interrupted before visible",
    "The previous assistant response finished without any visible answer",
    "<compaction-summary>",
    "Summary of the later conversation (compacted from here on):",
    "Summary of earlier conversation (compacted up to here):",
    "Continue pursuing the active goal",
    "The agent signaled goal completion and all tasks are marked done.",
    "Goal signaled complete but issues remain:",
    "No tool calls in recent turns.",
    // The readiness continuation's prompt: the host's words, not a turn of the user's.
    "This turn ended with work still outstanding:",
};

std::string buildTransientUserBlockRE() {
  std::string k = text::Join(kTransientTags, "|");
  // RE2 has no backreferences, so the closing tag may be any listed name, and the block ends at
  // the first of them. Attributes after the opening name are allowed. The blanks after the block
  // are part of the match, which puts a following block right at the start of the remaining text.
  return "(?s)^\\s*<(?:" + k + ")(?:\\s+[^>]*)?>.*?</(?:" + k + ")>\\s*\\n?";
}

// Never destroyed: the history catalog's worker, which lives as long as the
// process, may still be matching while static objects are torn down at exit.
const RE2& transientUserBlockRE() {
  static const RE2* re = new RE2(buildTransientUserBlockRE());
  return *re;
}
const RE2& memoryCompilerExecutionRE() {
  static const RE2* re = new RE2("(?s)<memory-compiler-execution>\\s*(.*?)\\s*</memory-compiler-execution>");
  return *re;
}
const RE2& pastedTextMarkerRE() {
  static const RE2* re =
      new RE2("^\\[(?:已粘贴文本|已貼上文字|Pasted text) #[0-9]+ · [0-9]+ (?:行|lines)\\][ \\t]*(?:\\r?\\n)?");
  return *re;
}

// Length of the match of re at the start of text, or npos.
size_t leadingMatch(const RE2& re, std::string_view text) {
  re2::StringPiece m;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::ANCHOR_START, &m, 1)) {
    return std::string_view::npos;
  }
  return m.size();
}

std::string_view rightTrimBlanks(std::string_view s) {
  size_t end = s.find_last_not_of(" \t\r\n");
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}
std::string_view leftTrimBlanks(std::string_view s) {
  size_t i = s.find_first_not_of(" \t\r\n");
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

// Prefers source_event inside planner_ir and falls back to the top-level one when the inner value
// is absent, blank or not a string. Input that does not decode to an object gives an empty string,
// so its block simply disappears from the message.
std::string memoryCompilerSourceEvent(std::string_view inner) {
  auto doc = json::Decode(text::TrimSpace(inner));
  if (!doc || !doc->is_object()) return "";
  auto str = [](const nlohmann::json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return "";
    return std::string(text::TrimSpace(it->get_ref<const std::string&>()));
  };
  auto ir = doc->find("planner_ir");
  if (ir != doc->end() && ir->is_object()) {
    std::string s = str(*ir, "source_event");
    if (!s.empty()) return s;
  }
  return str(*doc, "source_event");
}

// Replaces each block with its source event, so "a", a block whose event is "b", and "c" become "a
// b c" with the blanks between them kept. An event may itself contain a block, hence the repeated
// rounds, limited to 24.
std::string unwrapMemoryCompilerExecution(std::string_view in) {
  constexpr std::string_view kOpen = "<memory-compiler-execution>";
  std::string text(in);
  for (int round = 0; round < 24; ++round) {
    if (text.find(kOpen) == std::string::npos) return text;
    std::string out;
    re2::StringPiece input(text);
    re2::StringPiece m[2];
    size_t pos = 0;
    bool changed = false;
    while (pos <= text.size() && memoryCompilerExecutionRE().Match(input, pos, text.size(), RE2::UNANCHORED, m, 2)) {
      // The match points into text, so its offset comes from pointer subtraction. That is why the
      // result is gathered in out and text is replaced only after the matching is done.
      size_t start = m[0].data() - text.data();
      out.append(text, pos, start - pos);
      out += m[1].data() ? memoryCompilerSourceEvent(std::string_view(m[1].data(), m[1].size())) : "";
      pos = start + m[0].size();
      changed = true;
      if (m[0].empty()) break;
    }
    if (!changed) break;
    out.append(text, pos, std::string::npos);
    if (out == text) break;
    text = std::move(out);
  }
  size_t at = text.find(kOpen);
  // An opening tag still present here was unclosed or nested too deeply. Everything from it onward
  // is cut off, so raw wrapper content does not pass as the user's words.
  if (at != std::string::npos) text = std::string(rightTrimBlanks(std::string_view(text).substr(0, at)));
  return text;
}

// Earlier versions closed the block with the wrong tag; both closings are taken off.
std::string_view stripTrailingVedidaduRuntime(std::string_view text) {
  std::string_view t = rightTrimBlanks(text);
  static const std::string kDeliveryForm =
      std::string(kVedidaduRuntimeBlock.substr(0, kVedidaduRuntimeBlock.size() - kVedidaduClose.size())) +
      std::string(kDeliveryClose);
  for (std::string_view block : {kVedidaduRuntimeBlock, std::string_view(kDeliveryForm)}) {
    if (t.ends_with(block)) return rightTrimBlanks(t.substr(0, t.size() - block.size()));
  }
  // Returns the original text, trailing blanks included, when no block was found.
  // hasLegacyProviderWrapper compares the result with its input, so returning the trimmed view
  // would make a mere final newline look like a wrapper.
  return text;
}

std::string_view stripTrailingBlock(std::string_view text, std::string_view open, std::string_view close) {
  std::string_view t = rightTrimBlanks(text);
  if (!t.ends_with(close)) return text;
  // Searches backward for the last opening, so an earlier mention of the tag in the user's text
  // stays.
  size_t at = t.rfind(open);
  if (at == std::string_view::npos) return text;
  return rightTrimBlanks(t.substr(0, at));
}

const ContextKey<std::string> rawUserInputKey{"agent.raw_user_input"};

// reads may be empty; visionRefFor then acts as if the requested model could not read images.
struct visionRouting {
  std::string model;
  ReadsImages reads;
};
const ContextKey<visionRouting> visionRoutingKey{"agent.vision_routing"};
const ContextKey<std::vector<std::string>> imageCandidatesKey{"agent.subagent_images"};
const ContextKey<std::vector<std::string>> userImagesKey{"agent.user_images"};

}  // namespace

const std::vector<std::string_view>& transientUserBlockTags() { return kTransientTags; }

bool IsStandingBlockTag(std::string_view tag) {
  return tag == "active-goal" || tag == "response-language" || tag == "reasoning-language" || tag == "workspace";
}

size_t leadingTransientBlockLength(std::string_view text) { return leadingMatch(transientUserBlockRE(), text); }

std::string DropLeadingTransientBlocks(std::string_view text) {
  while (true) {
    size_t n = leadingMatch(transientUserBlockRE(), text);
    // A match of length zero would remove nothing and repeat forever, so it also ends the loop.
    if (n == std::string_view::npos || n == 0) break;
    text.remove_prefix(n);
  }
  return std::string(text);
}

// The order matters. Unwrapping comes first because a source event can itself begin with transient
// blocks. At the end, the runtime block is tried before the execution policy and the recalled
// memory, so they come off only when they stand in the reverse order: recall, policy, runtime.
// Blocks left behind another one are no longer at the end and stay.
std::string StripTransientUserBlocks(std::string_view in) {
  std::string t = DropLeadingTransientBlocks(unwrapMemoryCompilerExecution(in));
  std::string_view v = stripTrailingVedidaduRuntime(t);
  v = stripTrailingBlock(v, "<execution-policy", "</execution-policy>");
  v = stripTrailingBlock(v, "<memory-recall>", "</memory-recall>");
  return std::string(leftTrimBlanks(v));
}

std::string UserPreviewText(std::string_view text) {
  std::string s = StripTransientUserBlocks(text);
  // The task inside a handoff can carry blocks of its own, so the extracted text is stripped a
  // second time.
  s = StripTransientUserBlocks(HandoffTask(s));
  return std::string(text::TrimSpace(s));
}

std::string UserMessageText(const provider::Message& m) {
  // Stored raw content is only trimmed, so tags the user typed there are kept.
  if (!m.RawContent.empty()) return std::string(text::TrimSpace(m.RawContent));
  return UserPreviewText(m.Content);
}

bool IsSyntheticUserText(std::string_view text) {
  std::string s(text::TrimSpace(StripTransientUserBlocks(text)));
  for (std::string_view p : kSyntheticUserPrefixes) {
    if (std::string_view(s).starts_with(p)) return true;
  }
  return false;
}

bool IsUserAuthoredTurn(std::string_view text) {
  // A message made up of nothing but injected blocks has no words of the user's.
  if (text::TrimSpace(StripTransientUserBlocks(text)).empty()) return false;
  if (IsSyntheticUserText(text)) return false;
  // Gets the unstripped text, because SteerText removes the language blocks and runtime suffix
  // itself.
  return !SteerText(text).second;
}

bool hasLegacyProviderWrapper(std::string_view text) {
  // Every wrapper has a tag or starts with the handoff heading; resuming a
  // long session asks this of every user line, and most have neither.
  static const std::string kHandoffHeading = "# " + std::string(kHandoffMarker);
  if (text.find('<') == std::string_view::npos && text.find(kHandoffHeading) == std::string_view::npos) return false;
  if (text.find("<memory-compiler-execution>") != std::string_view::npos) return true;
  if (leadingMatch(transientUserBlockRE(), text) != std::string_view::npos) return true;
  if (stripTrailingVedidaduRuntime(text) != text) return true;
  std::string stripped = StripTransientUserBlocks(text);
  // HandoffTask gives its input back when there is no task to extract, so a difference means a
  // handoff was found.
  return HandoffTask(stripped) != stripped;
}

// Returns nothing when no message needs a change, and copies the list only at the first one that
// does. Afterwards Content holds the form for the provider and RawContent the user's own words.
// Messages of other roles are left alone.
std::optional<std::vector<provider::Message>> migrateLegacyProviderContent(
    const std::vector<provider::Message>& messages) {
  std::optional<std::vector<provider::Message>> out;
  for (size_t i = 0; i < messages.size(); ++i) {
    const provider::Message& m = messages[i];
    if (m.Role != "user") continue;
    bool provider_form = !m.ProviderContent.empty();
    if (!provider_form && !(m.RawContent.empty() && hasLegacyProviderWrapper(m.Content))) continue;
    if (!out) out = messages;
    provider::Message& c = (*out)[i];
    if (provider_form) {
      // Content must be saved before the next line overwrites it, and raw text that is already
      // there is kept.
      if (c.RawContent.empty()) c.RawContent = c.Content;
      c.Content = std::move(c.ProviderContent);
      // A moved-from string has an unspecified value, so it is cleared explicitly; leftover text
      // would mark the message as the old form again.
      c.ProviderContent.clear();
    } else {
      c.RawContent = UserPreviewText(c.Content);
    }
  }
  return out;
}

// Drops lines that consist only of a marker and rewrites a blocked marker as readable text. The
// goal markers must match in case, while the other two are compared in lower case. Other lines
// keep their inner indentation.
std::string StripGoalMarkers(std::string_view in) {
  std::vector<std::string> kept;
  for (std::string_view line : text::Split(text::TrimSpace(in), "\n")) {
    std::string_view l = text::TrimSpace(line);
    if (l == "[goal:complete]" || l == "[goal:continue]") continue;
    std::string lower = text::ToLower(l);
    if (lower == "[no_changes]" || lower == "[planner_requires_approval]") continue;
    constexpr std::string_view kBlocked = "[goal:blocked:";
    if (l.starts_with(kBlocked) && l.ends_with("]") && l.size() >= kBlocked.size() + 1) {
      // For "[goal:blocked:no key]" the length is 21, the prefix 14 and the closing bracket 1,
      // which leaves the 6 characters of "no key".
      std::string_view reason = l.substr(kBlocked.size(), l.size() - kBlocked.size() - 1);
      if (reason.empty()) continue;
      kept.push_back(fmt::format("⚠️ Blocked: {}", reason));
      continue;
    }
    kept.emplace_back(line);
  }
  return std::string(text::TrimSpace(text::Join(kept, "\n")));
}

std::string StripAutoResearchEvidenceBlocks(std::string_view text) {
  constexpr std::string_view kOpen = "<autoresearch-evidence>";
  constexpr std::string_view kClose = "</autoresearch-evidence>";
  std::string out;
  while (true) {
    size_t at = text.find(kOpen);
    if (at == std::string_view::npos) {
      out += text;
      break;
    }
    out += text.substr(0, at);
    size_t end = text.find(kClose, at + kOpen.size());
    // An evidence block with no closing tag hides the rest of the text, as happens when the output
    // stops inside it.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + kClose.size());
  }
  return std::string(text::TrimSpace(out));
}

std::string DisplayAssistantText(std::string_view text) {
  // Evidence goes first, because a marker on the same line as an evidence block stands alone only
  // once that block is gone.
  return StripGoalMarkers(StripAutoResearchEvidenceBlocks(text));
}

// The length is in bytes and includes one line ending. "[Pasted text #3 · 40 lines]" with a
// newline gives 29, because the middle dot takes two bytes in UTF-8.
size_t PastedTextMarkerLength(std::string_view text) {
  size_t n = leadingMatch(pastedTextMarkerRE(), text);
  return n == std::string_view::npos ? 0 : n;
}

std::string WorkspaceBlock(std::string_view root) {
  if (root.empty()) return "";
  return "<workspace>\nCurrent workspace: " + text::Quote(root) +
         ". Shell commands start there and every tool resolves relative paths from it.\n</workspace>";
}

std::string WithWorkspace(std::string_view text, std::string_view root) {
  std::string block = WorkspaceBlock(root);
  // An empty root yields no block, and text that already leads with a closed workspace block keeps
  // it, even if it names another root.
  if (block.empty() || hasLeadingInjectedBlock(text, "workspace")) return std::string(text);
  return block + "\n\n" + std::string(text);
}

Context WithRawUserInput(const Context& ctx, std::string input) {
  return WithValue(ctx, rawUserInputKey, std::move(input));
}

std::string RawUserInput(const Context& ctx, std::string_view fallback) {
  const std::string* v = ctx.Value(rawUserInputKey);
  // The fallback is used only when no value was stored; a stored empty string is returned as it
  // is.
  return v ? *v : std::string(fallback);
}

Context WithVisionRouting(const Context& ctx, std::string_view model, ReadsImages reads) {
  std::string_view m = text::TrimSpace(model);
  // A blank model leaves the context as it was, including any routing set earlier.
  if (m.empty()) return ctx;
  return WithValue(ctx, visionRoutingKey, visionRouting{std::string(m), std::move(reads)});
}

Context WithSubagentImageCandidates(const Context& ctx, std::vector<std::string> images) {
  return WithValue(ctx, imageCandidatesKey, std::move(images));
}

std::vector<std::string> SubagentImageCandidates(const Context& ctx) {
  const auto* images = ctx.Value(imageCandidatesKey);
  return images ? *images : std::vector<std::string>{};
}

Context WithUserImages(const Context& ctx, std::vector<std::string> images) {
  return WithValue(ctx, userImagesKey, std::move(images));
}

std::vector<std::string> UserImages(const Context& ctx) {
  const auto* images = ctx.Value(userImagesKey);
  return images ? *images : std::vector<std::string>{};
}

// Keeps the requested model unless there are candidate images, a routing model is set, and the
// requested model is not known to read images. Only the sub-agent candidates count here; images
// stored by WithUserImages have no effect.
std::string visionRefFor(const Context& ctx, std::string_view model_ref) {
  const auto* images = ctx.Value(imageCandidatesKey);
  if (!images || images->empty()) return std::string(model_ref);
  const visionRouting* r = ctx.Value(visionRoutingKey);
  if (!r || r->model.empty()) return std::string(model_ref);
  if (r->reads && r->reads(model_ref)) return std::string(model_ref);
  return r->model;
}

// The returned text ends with a blank line, so it can be put directly before a prompt, and it is
// empty when there are no candidates.
std::string subagentImageNote(const Context& ctx) {
  const auto* images = ctx.Value(imageCandidatesKey);
  size_t n = images ? images->size() : 0;
  if (n == 0) return "";
  return fmt::format(
      "<attached-images>\nThe {} image(s) this task is about are attached to this message. Look at them "
      "directly.\nNever call read_file on an image and never hexdump one: read_file reads text and will "
      "refuse.\nIf you cannot see them at all, say so plainly instead of guessing what they show.\n"
      "</attached-images>\n\n",
      n);
}

}  // namespace qm::turntext
