// The agent's names for the response and reasoning language preferences,
// which live in turntext so that the session store can classify messages too.
#pragma once

#include "turntext/language.h"

namespace qm::agent {

using turntext::hasLeadingInjectedBlock;
using turntext::InferReasoningLanguageFromText;
using turntext::kReasoningLanguageBlockEN;
using turntext::kReasoningLanguageBlockZH;
using turntext::kResponseLanguageBlockEN;
using turntext::kResponseLanguageBlockZH;
using turntext::NormalizeReasoningLanguage;
using turntext::NormalizeResponseLanguage;
using turntext::reasoningLanguageBlockForSource;
using turntext::ReasoningLanguageFromContext;
using turntext::reasoningLanguageSourceText;
using turntext::ResolveReasoningLanguage;
using turntext::ResponseLanguageFromContext;
using turntext::tokenIsCode;
using turntext::trimLeadingTransientBlock;
using turntext::WithReasoningLanguageForSource;
using turntext::WithReasoningLanguagePreference;
using turntext::WithResponseLanguage;
using turntext::WithResponseLanguagePreference;

}  // namespace qm::agent
