// The response and reasoning language preferences: their values, the
// inference of Chinese from a message's own words, the blocks put in front
// of a user-role message, and the context values that hand both on.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"

namespace qm::turntext {

// "auto", "zh" or "en".
std::string NormalizeResponseLanguage(std::string_view value);
std::string NormalizeReasoningLanguage(std::string_view value);

// The normalised setting, or for "auto" the language inferred from text.
std::string ResolveReasoningLanguage(std::string_view setting, std::string_view text);
// "zh" when the user's own words are clearly Chinese, else "auto".
std::string InferReasoningLanguageFromText(std::string_view text);

// The block for the resolved language, or "".
std::string reasoningLanguageBlockForSource(std::string_view setting, std::string_view source);
// block + "\n\n" + text, unless there is no block or text already leads with one of its kind.
std::string WithResponseLanguage(std::string_view text, std::string_view language);
std::string WithReasoningLanguageForSource(std::string_view text, std::string_view setting, std::string_view source);

// Whether text leads (after blocks of other transient kinds) with a closed block of kind.
bool hasLeadingInjectedBlock(std::string_view text, std::string_view kind);
// The text after the first "</kind>", left-trimmed, and true; (text, false) without one.
std::pair<std::string_view, bool> trimLeadingTransientBlock(std::string_view text, std::string_view kind);

Context WithResponseLanguagePreference(const Context& ctx, std::string_view language);
Context WithReasoningLanguagePreference(const Context& ctx, std::string_view language);
std::string ResponseLanguageFromContext(const Context& ctx);
std::string ReasoningLanguageFromContext(const Context& ctx);

// The four block texts.
extern const std::string_view kResponseLanguageBlockEN;
extern const std::string_view kResponseLanguageBlockZH;
extern const std::string_view kReasoningLanguageBlockEN;
extern const std::string_view kReasoningLanguageBlockZH;

// Pieces of the inference, for tests.
bool tokenIsCode(std::string_view token);
std::string reasoningLanguageSourceText(std::string_view text);

}  // namespace qm::turntext
