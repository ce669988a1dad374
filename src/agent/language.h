// The agent's names for the response and reasoning language preferences,
// which live in turntext so that the session store can classify messages too.
#pragma once

#include "turntext/language.h"

namespace qm::agent {

using turntext::NormalizeResponseLanguage;
using turntext::NormalizeReasoningLanguage;
using turntext::ResolveReasoningLanguage;
using turntext::InferReasoningLanguageFromText;
using turntext::reasoningLanguageBlockForSource;
using turntext::WithResponseLanguage;
using turntext::WithReasoningLanguageForSource;
using turntext::hasLeadingInjectedBlock;
using turntext::trimLeadingTransientBlock;
using turntext::WithResponseLanguagePreference;
using turntext::WithReasoningLanguagePreference;
using turntext::ResponseLanguageFromContext;
using turntext::ReasoningLanguageFromContext;
using turntext::kResponseLanguageBlockEN;
using turntext::kResponseLanguageBlockZH;
using turntext::kReasoningLanguageBlockEN;
using turntext::kReasoningLanguageBlockZH;
using turntext::tokenIsCode;
using turntext::reasoningLanguageSourceText;

}  // namespace qm::agent
