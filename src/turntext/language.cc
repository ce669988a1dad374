/*
 * Works out the response and reasoning language and puts the matching instruction block in front
 * of a message. A setting is first normalised to auto, zh or en. For reasoning, auto is then
 * resolved from the user's own words, after injected blocks, referenced context and code-like
 * tokens are taken out; for responses, auto simply means no block. Before a block is added, the
 * leading blocks are walked so that one of the same kind is not added twice. The context functions
 * carry normalised settings to later callers.
 */
#include "turntext/language.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "text/strings.h"
#include "text/utf8.h"
#include "turntext/transient_blocks.h"

namespace qm::turntext {

// The tag names in these blocks must stay equal to the kind strings given to
// hasLeadingInjectedBlock below and to the entries of the transient tag list. Otherwise a second
// block would be added, and stripping would leave the block in the user's text.
const std::string_view kResponseLanguageBlockEN =
    "<response-language>\nFinal answer language preference: use English for user-facing replies unless the user "
    "explicitly asks for another language. Keep code, identifiers, file paths, shell commands, and untranslated "
    "technical terms in their original form.\n</response-language>";
const std::string_view kResponseLanguageBlockZH =
    "<response-language>\nFinal answer language preference: use Simplified Chinese for user-facing replies unless "
    "the user explicitly asks for another language. Keep code, identifiers, file paths, shell commands, and "
    "untranslated technical terms in their original form.\n</response-language>";
const std::string_view kReasoningLanguageBlockEN =
    "<reasoning-language>\nVisible reasoning/thinking text preference: use English when the provider exposes "
    "reasoning text. Keep code, identifiers, file paths, shell commands, and untranslated technical terms in their "
    "original form. This preference does not override an explicit user request for the final answer "
    "language.\n</reasoning-language>";
const std::string_view kReasoningLanguageBlockZH =
    "<reasoning-language>\n必须使用简体中文书写全部可见思考/"
    "推理文本：从第一个字开始就用中文，并在整轮内保持中文，即使系统提示词、"
    "工具说明、工具输出或引用的代码是英文。代码、标识符、文件路径、shell "
    "命令和未翻译的技术术语保持原文。此要求只约束可见思考文本，不覆盖用户对最终回答语言的明确要求。\n</"
    "reasoning-language>";

namespace {

const ContextKey<std::string> responseLanguageContextKey{"agent.response_language"};
const ContextKey<std::string> reasoningLanguageContextKey{"agent.reasoning_language"};

// Blank or unknown values become auto, so callers need to handle just three results. For example,
// " Chinese " gives zh, while "french" gives auto.
std::string normalizeLanguage(std::string_view value) {
  std::string v = text::ToLower(text::TrimSpace(value));
  if (v == "cn" || v == "zh" || v == "中文" || v == "chinese") return "zh";
  if (v == "en" || v == "english") return "en";
  return "auto";
}

bool isHan(char32_t r) {
  UErrorCode err = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(r), &err) == USCRIPT_HAN && U_SUCCESS(err);
}

bool isASCIILetter(char32_t r) { return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z'); }

std::string_view trimLeftBlanks(std::string_view s) {
  size_t i = s.find_first_not_of(" \t\r\n");
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

bool beginsWithOpenTag(std::string_view text, std::string_view kind) {
  // The size test leaves room for the bracket, the kind and one more character, which makes the
  // read of next valid. That character must end the name, so a longer tag that merely starts with
  // kind is not taken for it.
  if (text.size() < kind.size() + 2 || text[0] != '<' || text.substr(1, kind.size()) != kind) return false;
  char next = text[kind.size() + 1];
  return next == '>' || next == ' ';
}

struct scriptCounts {
  int64_t han = 0;
  int64_t words = 0;
};

// A word is a run of ASCII letters, while each Han character counts by itself, since Chinese has
// no spaces between words. "用Go写" gives han 2 and words 1. A token that looks like code is skipped
// whole, together with any Han characters attached to it.
scriptCounts proseScriptCounts(std::string_view source) {
  scriptCounts c;
  for (std::string_view token : text::Fields(source)) {
    if (tokenIsCode(token)) continue;
    bool in_word = false;
    for (size_t i = 0; i < token.size();) {
      auto [r, n] = text::DecodeRune(token.substr(i));
      i += n;
      if (isASCIILetter(r)) {
        if (!in_word) ++c.words;
        in_word = true;
        continue;
      }
      in_word = false;
      if (isHan(r)) ++c.han;
    }
  }
  return c;
}

// Only the CJK punctuation count is used.
int64_t reasoningLanguageScriptCounts(std::string_view source) {
  int64_t punct = 0;
  for (size_t i = 0; i < source.size();) {
    auto [r, n] = text::DecodeRune(source.substr(i));
    i += n;
    // Some characters inside the first range, such as 々 and 〇, have the Han script, so they must
    // be passed over before the range test.
    if (isHan(r)) continue;
    if ((r >= 0x3000 && r <= 0x303F) || (r >= 0xFF00 && r <= 0xFFEF)) ++punct;
  }
  return punct;
}

}  // namespace

std::string NormalizeResponseLanguage(std::string_view value) { return normalizeLanguage(value); }
std::string NormalizeReasoningLanguage(std::string_view value) { return normalizeLanguage(value); }

// Looks for path separators, a backquote, an underscore after a letter, a dot after a letter or
// digit, or a capital right after a lowercase letter. So "main.go" and "parseToml" are code, while
// "HTTPServer" and ".gitignore" are not. Han characters are neither upper nor lower case and do
// not set letter.
bool tokenIsCode(std::string_view token) {
  bool letter = false;
  bool digit = false;
  bool camel = false;
  bool prev_lower = false;
  for (size_t i = 0; i < token.size();) {
    auto [r, n] = text::DecodeRune(token.substr(i));
    i += n;
    if (r == '/' || r == '\\' || r == '`') return true;
    if (r == '_' && letter) return true;
    if (r == '.' && (letter || digit)) return true;
    int8_t type = u_charType(static_cast<UChar32>(r));
    bool upper = type == U_UPPERCASE_LETTER;
    bool lower = type == U_LOWERCASE_LETTER;
    if (upper && prev_lower) camel = true;
    if (upper || lower) letter = true;
    if (r >= '0' && r <= '9') digit = true;
    prev_lower = lower;
  }
  return camel;
}

std::string reasoningLanguageSourceText(std::string_view text) {
  std::string stripped(text::TrimSpace(StripTransientUserBlocks(text)));
  constexpr std::string_view kPrefix = "Referenced context:";
  if (!std::string_view(stripped).starts_with(kPrefix)) return stripped;
  std::string_view rest = text::TrimSpace(std::string_view(stripped).substr(kPrefix.size()));
  // Steps over the referenced items one by one, each up to its first closing tag. An unknown tag
  // or an unclosed item ends the walk, and what is left from there counts as the user's words.
  while (!rest.empty() && rest[0] == '<') {
    size_t end = rest.find_first_of(" >\t\r\n");
    if (end == std::string_view::npos || end < 2) break;
    std::string_view name = rest.substr(1, end - 1);
    if (name != "file" && name != "dir" && name != "image" && name != "resource") break;
    std::string close = "</" + std::string(name) + ">";
    size_t at = rest.find(close);
    if (at == std::string_view::npos) break;
    rest = text::TrimSpace(rest.substr(at + close.size()));
  }
  // rest is a view into the local string stripped, so it has to be copied before returning.
  return std::string(rest);
}

std::string InferReasoningLanguageFromText(std::string_view text) {
  std::string source = reasoningLanguageSourceText(text);
  if (source.empty()) return "auto";
  scriptCounts c = proseScriptCounts(source);
  int64_t punct = reasoningLanguageScriptCounts(source);
  // Chinese wins when Han characters outnumber English words, or when at least two Han characters
  // come with CJK punctuation. "修复 the login page bug。" has han 2, words 4 and punct 1, so the
  // second test gives zh. With neither script present, 0 < 0 is false and the result is auto.
  if (c.words < c.han || (c.han >= 2 && punct >= 1)) return "zh";
  return "auto";
}

std::string ResolveReasoningLanguage(std::string_view setting, std::string_view text) {
  std::string lang = NormalizeReasoningLanguage(setting);
  if (lang != "auto") return lang;
  return InferReasoningLanguageFromText(text);
}

// Inference yields zh or auto but not en, so the English block appears only when the setting
// itself asks for English.
std::string reasoningLanguageBlockForSource(std::string_view setting, std::string_view source) {
  std::string lang = NormalizeReasoningLanguage(ResolveReasoningLanguage(setting, source));
  if (lang == "en") return std::string(kReasoningLanguageBlockEN);
  if (lang == "zh") return std::string(kReasoningLanguageBlockZH);
  return "";
}

std::string WithResponseLanguage(std::string_view text, std::string_view language) {
  std::string lang = NormalizeResponseLanguage(language);
  std::string_view block;
  if (lang == "en") block = kResponseLanguageBlockEN;
  if (lang == "zh") block = kResponseLanguageBlockZH;
  // An auto setting leaves block empty and the text unchanged. The second test makes repeated
  // calls harmless: text that already leads with a closed block keeps that one, even if its
  // language differs.
  if (block.empty() || hasLeadingInjectedBlock(text, "response-language")) return std::string(text);
  return std::string(block) + "\n\n" + std::string(text);
}

// The language is judged from source but the block goes before text, so a caller can pass the
// user's plain words as source and an already decorated message as text.
std::string WithReasoningLanguageForSource(std::string_view text, std::string_view setting, std::string_view source) {
  std::string block = reasoningLanguageBlockForSource(setting, source);
  if (block.empty() || hasLeadingInjectedBlock(text, "reasoning-language")) return std::string(text);
  return block + "\n\n" + std::string(text);
}

// Skips closed blocks of the other transient kinds until it meets kind or ordinary text, so the
// order in which blocks were added does not matter. A workspace block followed by a
// response-language block still answers true for response-language. Each round removes at least a
// closing tag, which ends the loop.
bool hasLeadingInjectedBlock(std::string_view text, std::string_view kind) {
  std::string_view rest = trimLeftBlanks(text);
  while (true) {
    if (beginsWithOpenTag(rest, kind)) {
      return rest.substr(kind.size() + 1).find("</" + std::string(kind) + ">") != std::string_view::npos;
    }
    std::string_view other;
    for (std::string_view tag : transientUserBlockTags()) {
      if (tag == kind) continue;
      if (beginsWithOpenTag(rest, tag)) {
        other = tag;
        break;
      }
    }
    if (other.empty()) return false;
    auto [after, found] = trimLeadingTransientBlock(rest, other);
    if (!found) return false;
    rest = after;
  }
}

// Does not check that text opens with kind; callers test that first. Otherwise ordinary text
// before a later closing tag would be cut off too.
std::pair<std::string_view, bool> trimLeadingTransientBlock(std::string_view text, std::string_view kind) {
  std::string close = "</" + std::string(kind) + ">";
  size_t at = text.find(close);
  if (at == std::string_view::npos) return {text, false};
  return {trimLeftBlanks(text.substr(at + close.size())), true};
}

Context WithResponseLanguagePreference(const Context& ctx, std::string_view language) {
  return WithValue(ctx, responseLanguageContextKey, NormalizeResponseLanguage(language));
}
Context WithReasoningLanguagePreference(const Context& ctx, std::string_view language) {
  return WithValue(ctx, reasoningLanguageContextKey, NormalizeReasoningLanguage(language));
}
std::string ResponseLanguageFromContext(const Context& ctx) {
  const std::string* v = ctx.Value(responseLanguageContextKey);
  // A context without the value reads as auto, the same as an unset preference.
  return v ? NormalizeResponseLanguage(*v) : "auto";
}
std::string ReasoningLanguageFromContext(const Context& ctx) {
  const std::string* v = ctx.Value(reasoningLanguageContextKey);
  return v ? NormalizeReasoningLanguage(*v) : "auto";
}

}  // namespace qm::turntext
